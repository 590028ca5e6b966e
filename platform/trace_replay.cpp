// Serving the seam from a trace: the JSON reader, the match of each call
// against the record, and the end of the run.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/trace.h"
#include "platform/trace_call.h"

namespace {

// A JSON value as the trace writes them: no fractions, no exponents.
struct json {
    enum kind_t { NONE, BOOL, NUM, STR, ARR, OBJ } kind = NONE;
    bool flag = false;
    std::int64_t num = 0;
    std::string str;
    std::vector<json> items;         // an array's, or an object's values
    std::vector<std::string> keys;   // an object's keys, one for each value
    std::size_t begin = 0, end = 0;  // its text in the line

    const json* get(const char* key) const
    {
        for (std::size_t i = 0; i < keys.size(); ++i)
            if (keys[i] == key)
                return &items[i];
        return nullptr;
    }
};

constexpr int JSON_MAX_DEPTH = 8;

struct json_reader {
    const std::string& text;
    std::size_t pos = 0;

    void space()
    {
        while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\r'))
            ++pos;
    }
    bool eat(char c)
    {
        space();
        if (pos < text.size() && text[pos] == c) {
            ++pos;
            return true;
        }
        return false;
    }
    bool word(const char* w)
    {
        const std::size_t n = std::strlen(w);
        if (text.compare(pos, n, w) != 0)
            return false;
        pos += n;
        return true;
    }
    bool string(std::string* out)
    {
        if (!eat('"'))
            return false;
        out->clear();
        while (pos < text.size()) {
            const char c = text[pos++];
            if (c == '"')
                return true;
            if (c != '\\') {
                *out += c;
                continue;
            }
            if (pos >= text.size())
                return false;
            const char e = text[pos++];
            switch (e) {
            case '"': case '\\': case '/': *out += e; break;
            case 'n': *out += '\n'; break;
            case 't': *out += '\t'; break;
            case 'r': *out += '\r'; break;
            case 'b': *out += '\b'; break;
            case 'f': *out += '\f'; break;
            case 'u': {
                if (pos + 4 > text.size())
                    return false;
                unsigned v = 0;
                for (int i = 0; i < 4; ++i) {
                    const char h = text[pos++];
                    v <<= 4;
                    if (h >= '0' && h <= '9') v |= h - '0';
                    else if (h >= 'a' && h <= 'f') v |= h - 'a' + 10;
                    else if (h >= 'A' && h <= 'F') v |= h - 'A' + 10;
                    else return false;
                }
                if (v > 0xff)  // the writer escapes single bytes only
                    return false;
                *out += static_cast<char>(v);
                break;
            }
            default:
                return false;
            }
        }
        return false;
    }
    bool value(json* v, int depth)
    {
        if (depth > JSON_MAX_DEPTH)
            return false;
        space();
        v->begin = pos;
        if (pos >= text.size())
            return false;
        const char c = text[pos];
        bool ok = true;
        if (c == '"') {
            v->kind = json::STR;
            ok = string(&v->str);
        } else if (c == '{') {
            v->kind = json::OBJ;
            ++pos;
            if (!eat('}')) {
                do {
                    std::string key;
                    json item;
                    if (!string(&key) || !eat(':') || !value(&item, depth + 1))
                        return false;
                    v->keys.push_back(std::move(key));
                    v->items.push_back(std::move(item));
                } while (eat(','));
                ok = eat('}');
            }
        } else if (c == '[') {
            v->kind = json::ARR;
            ++pos;
            if (!eat(']')) {
                do {
                    json item;
                    if (!value(&item, depth + 1))
                        return false;
                    v->items.push_back(std::move(item));
                } while (eat(','));
                ok = eat(']');
            }
        } else if (word("true") || word("false")) {
            v->kind = json::BOOL;
            v->flag = c == 't';
        } else if (word("null")) {
            v->kind = json::NONE;
        } else {
            v->kind = json::NUM;
            const bool negative = text[pos] == '-';
            if (negative)
                ++pos;
            const std::size_t first = pos;
            std::uint64_t n = 0;
            while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - first < 19)
                n = n * 10 + static_cast<std::uint64_t>(text[pos++] - '0');
            ok = pos > first && (pos >= text.size() || text[pos] < '0' || text[pos] > '9');
            v->num = negative ? -static_cast<std::int64_t>(n) : static_cast<std::int64_t>(n);
        }
        v->end = pos;
        return ok;
    }
};

bool json_parse_line(const std::string& line, json* v)
{
    json_reader r{line};
    return r.value(v, 0) && v->kind == json::OBJ && (r.space(), r.pos == line.size());
}

}  // namespace

struct trace_recorded {
    std::size_t line;
    std::string name;
    std::string in;  // the text of the "in" object's members
    json out;
};

namespace {

struct replay_state {
    bool running = false;
    std::string path;
    std::vector<std::string> argv;
    std::vector<trace_recorded> calls;
    std::size_t next = 0;
    bool ended = false;  // the trace has the run's end
    int exit_status = 0;
};

replay_state g_replay;

[[noreturn]] void stop_run()
{
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(2);
}

std::string describe(const std::string& name, const std::string& in) { return name + " {" + in + "}"; }

}  // namespace

bool trace_replay_start(const char* path, std::string* error)
{
    std::FILE* f = std::fopen(path, "rb");
    if (!f) {
        *error = std::string("cannot read the trace '") + path + "': " + std::strerror(errno);
        return false;
    }
    std::string text;
    char chunk[65536];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;)
        text.append(chunk, n);
    std::fclose(f);
    return trace_replay_load(text, path, error);
}

bool trace_replay_load(const std::string& text, const char* path, std::string* error)
{
    // A last line without its newline was being written when the run was
    // stopped: it is dropped, and the calls before it stand.
    std::vector<std::string> lines;
    for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(text.substr(at, end - at));
    replay_state r;
    r.path = path;
    auto bad = [&](std::size_t n, const char* why) {
        *error = "line " + std::to_string(n) + " of the trace '" + path + "' " + why;
        return false;
    };
    if (lines.empty())
        return bad(1, "is not a trace header");
    json header;
    const json* format = nullptr;
    const json* argv = nullptr;
    if (!json_parse_line(lines[0], &header) || !header.get("trace") || !(format = header.get("format")) ||
        format->kind != json::NUM || !(argv = header.get("argv")) || argv->kind != json::ARR)
        return bad(1, "is not a trace header");
    if (format->num != 1)
        return bad(1, "has a trace format this program does not read");
    for (const json& w : argv->items) {
        if (w.kind != json::STR)
            return bad(1, "has a command line that is not a list of words");
        r.argv.push_back(w.str);
    }
    for (std::size_t i = 1; i < lines.size(); ++i) {
        if (lines[i].empty())
            continue;
        json v;
        if (!json_parse_line(lines[i], &v))
            return bad(i + 1, "is not a JSON object");
        if (r.ended)
            return bad(i + 1, "follows the end of the run");
        if (const json* status = v.get("exit")) {
            if (status->kind != json::NUM)
                return bad(i + 1, "has an exit status that is not a number");
            r.ended = true;
            r.exit_status = static_cast<int>(status->num);
            continue;
        }
        const json* n = v.get("n");
        const json* call = v.get("call");
        const json* in = v.get("in");
        const json* out = v.get("out");
        if (!n || n->kind != json::NUM || !call || call->kind != json::STR || !in || in->kind != json::OBJ || !out ||
            out->kind != json::OBJ)
            return bad(i + 1, "is not a seam call");
        if (n->num != static_cast<std::int64_t>(r.calls.size() + 1))
            return bad(i + 1, "is out of order");
        r.calls.push_back({i + 1, call->str, lines[i].substr(in->begin + 1, in->end - in->begin - 2), *out});
    }
    r.running = true;
    g_replay = std::move(r);
    return true;
}

std::vector<std::string> trace_replay_argv() { return trace_strip_option(g_replay.argv); }

bool trace_replay_running() { return g_replay.running; }

void trace_replay_match(trace_call& c)
{
    const std::size_t n = g_replay.next + 1;
    if (g_replay.next >= g_replay.calls.size()) {
        std::fprintf(stderr,
                     "flash-tool-sim: the run left the trace at call %zu (%s):\n"
                     "  recorded: %s\n"
                     "  asked:    %s\n",
                     n, g_replay.path.c_str(),
                     g_replay.ended ? "the end of the run" : "nothing more (the recorded run was stopped here)",
                     describe(c.name, c.in).c_str());
        stop_run();
    }
    const trace_recorded& r = g_replay.calls[g_replay.next];
    if (r.name != c.name || r.in != c.in) {
        std::fprintf(stderr,
                     "flash-tool-sim: the run left the trace at call %zu (line %zu of %s):\n"
                     "  recorded: %s\n"
                     "  asked:    %s\n",
                     n, r.line, g_replay.path.c_str(), describe(r.name, r.in).c_str(),
                     describe(c.name, c.in).c_str());
        stop_run();
    }
    ++g_replay.next;
    c.recorded = &r;
}

void trace_replay_bad(const trace_call& c, const char* what)
{
    std::fprintf(stderr, "flash-tool-sim: line %zu of %s: the result '%s' of %s is missing or unusable\n",
                 c.recorded ? c.recorded->line : 0, g_replay.path.c_str(), what, c.name);
    stop_run();
}

namespace {

const json& recorded_value(const trace_call& c, const char* key, json::kind_t kind)
{
    const json* v = c.recorded ? c.recorded->out.get(key) : nullptr;
    if (!v || v->kind != kind)
        trace_replay_bad(c, key);
    return *v;
}

}  // namespace

std::int64_t trace_replay_num(const trace_call& c, const char* key) { return recorded_value(c, key, json::NUM).num; }
bool trace_replay_bool(const trace_call& c, const char* key) { return recorded_value(c, key, json::BOOL).flag; }
std::string trace_replay_string(const trace_call& c, const char* key)
{
    return recorded_value(c, key, json::STR).str;
}

std::string trace_replay_names(const trace_call& c, const char* key)
{
    std::string names;
    for (const json& item : recorded_value(c, key, json::ARR).items) {
        if (item.kind != json::STR || item.str.empty() || item.str.find('\0') != std::string::npos)
            trace_replay_bad(c, key);
        names += item.str;
        names += '\0';
    }
    return names;
}

int trace_replay_stop(int status)
{
    if (!g_replay.running)
        return status;
    g_replay.running = false;
    std::fflush(stdout);
    if (g_replay.next < g_replay.calls.size()) {
        const trace_recorded& r = g_replay.calls[g_replay.next];
        std::fprintf(stderr,
                     "flash-tool-sim: the run ended at call %zu; the trace goes on (line %zu of %s):\n"
                     "  recorded: %s\n",
                     g_replay.next + 1, r.line, g_replay.path.c_str(), describe(r.name, r.in).c_str());
        return 2;
    }
    if (g_replay.ended && status != g_replay.exit_status) {
        std::fprintf(stderr, "flash-tool-sim: the run ended with exit status %d; the recorded run with %d (%s)\n",
                     status, g_replay.exit_status, g_replay.path.c_str());
        return 2;
    }
    return status;
}
