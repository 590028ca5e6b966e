// Serving the seam from a trace: the JSON reader, the checks of what it
// read, the match of each call against the record, and the end of the run.
//
// A trace is input from outside (a file a user sends): the reader takes
// regular files of at most TRACE_MAX_BYTES, lines of at most
// TRACE_MAX_LINE_BYTES, integers that fit 64 bits, and refuses anything
// else with the line that is wrong. The checks of what a line means (the
// header, the exit status, a call) are apart from the JSON reading, in the
// check_* functions, and results are checked where they are used
// (trace_out and its kin: counts against the room given, handles against
// TRACE_MAX_HANDLE, every number against its type).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/regular_file.h"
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

// A JSON reader for one line. Numbers are integers that fit 64 bits;
// anything else is not JSON here.
struct json_reader {
    std::string_view text;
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
    // An integer from -2^63 to 2^63 - 1; a longer one is refused, never
    // wrapped (the magnitude is built unsigned, and negated unsigned).
    bool integer(std::int64_t* out)
    {
        const bool negative = pos < text.size() && text[pos] == '-';
        if (negative)
            ++pos;
        const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
        const std::size_t first = pos;
        std::uint64_t n = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            const auto digit = static_cast<std::uint64_t>(text[pos++] - '0');
            if (n > (limit - digit) / 10)
                return false;
            n = n * 10 + digit;
        }
        if (pos == first)
            return false;
        *out = static_cast<std::int64_t>(negative ? 0 - n : n);
        return true;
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
            ok = integer(&v->num);
        }
        v->end = pos;
        return ok;
    }
};

bool json_parse_line(std::string_view line, json* v)
{
    json_reader r{line};
    return r.value(v, 0) && v->kind == json::OBJ && (r.space(), r.pos == line.size());
}

}  // namespace

// A recorded call: where its line and its "in" and "out" objects are in the
// trace's text. The "out" object is read again when the call comes.
struct trace_recorded {
    std::size_t line;
    std::string name;
    std::size_t in_at, in_size;    // the "in" object's members
    std::size_t out_at, out_size;  // the "out" object, braces included
};

namespace {

struct replay_state {
    bool running = false;
    bool stopped = false;  // left the trace, or met a result it cannot use
    std::string path;
    std::string text;  // the whole trace
    std::vector<std::string> argv;
    std::vector<trace_recorded> calls;
    std::size_t next = 0;
    json out;  // the results of the call under way
    const trace_recorded* out_of = nullptr;
    bool ended = false;  // the trace has the run's end
    int exit_status = 0;
};

replay_state g_replay;
void (*g_stop_hook)() = nullptr;

std::string describe(const std::string& name, std::string_view in) { return name + " {" + std::string(in) + "}"; }

std::string_view recorded_in(const trace_recorded& r)
{
    return std::string_view(g_replay.text).substr(r.in_at, r.in_size);
}

// The replay stops here, once: the message, then the hook. Every call from
// here on goes to the backend.
void stop_replay(const std::string& message)
{
    if (g_replay.stopped)
        return;
    g_replay.stopped = true;
    std::fflush(stdout);
    std::fputs(message.c_str(), stderr);
    std::fflush(stderr);
    if (g_stop_hook)
        g_stop_hook();
}

// --- what a line means --------------------------------------------------
// Each: empty when the line is what it must be, else what is wrong with it.

// The header: a trace of a format this program reads, and its command line.
std::string check_header(const json& header, std::vector<std::string>* argv)
{
    const json* format = header.get("format");
    const json* words = header.get("argv");
    if (!header.get("trace") || !format || format->kind != json::NUM || !words || words->kind != json::ARR)
        return "is not a trace header";
    if (format->num != 1)
        return "has a trace format this program does not read";
    for (const json& w : words->items) {
        if (w.kind != json::STR)
            return "has a command line that is not a list of words";
        argv->push_back(w.str);
    }
    return "";
}

// The run's end: a process exit status, 0 to 255. A wider number would
// compare as another status (4294967296 as 0).
constexpr std::int64_t TRACE_MAX_EXIT_STATUS = 255;

std::string check_exit_status(const json& status, int* out)
{
    if (status.kind != json::NUM)
        return "has an exit status that is not a number";
    if (status.num < 0 || status.num > TRACE_MAX_EXIT_STATUS)
        return "has an exit status out of range (0 to 255)";
    *out = static_cast<int>(status.num);
    return "";
}

// A call: the next number, a name, and its "in" and "out" objects.
std::string check_call(const json& v, std::size_t number)
{
    const json* n = v.get("n");
    const json* call = v.get("call");
    const json* in = v.get("in");
    const json* out = v.get("out");
    if (!n || n->kind != json::NUM || !call || call->kind != json::STR || !in || in->kind != json::OBJ || !out ||
        out->kind != json::OBJ)
        return "is not a seam call";
    if (n->num != static_cast<std::int64_t>(number))
        return "is out of order";
    return "";
}

bool load(std::string text, const char* path, std::string* error);

}  // namespace

bool trace_replay_start(const char* path, std::string* error)
{
    regular_file file = regular_file_open(path, TRACE_MAX_BYTES);
    std::string text;
    if (file.error == REGULAR_FILE_OK) {
        text.resize(static_cast<std::size_t>(file.size));
        regular_file_read_all(&file, text.data());
        regular_file_close(&file);
    }
    const std::string cannot = std::string("cannot read the trace '") + path + "': ";
    switch (file.error) {
    case REGULAR_FILE_OK:
        return load(std::move(text), path, error);
    case REGULAR_FILE_CANNOT_OPEN:
    case REGULAR_FILE_READ_FAILED:
        *error = cannot + std::strerror(file.os_error);
        break;
    case REGULAR_FILE_DIRECTORY:
        *error = cannot + "it is a directory";
        break;
    case REGULAR_FILE_NOT_REGULAR:
        *error = cannot + "it is not a regular file";
        break;
    case REGULAR_FILE_TOO_LARGE:
        *error = cannot + "it is larger than " + std::to_string(TRACE_MAX_BYTES >> 20) + " MiB, more than any trace";
        break;
    case REGULAR_FILE_CHANGED:
        *error = cannot + "it changed while it was read";
        break;
    }
    return false;
}

bool trace_replay_load(const std::string& text, const char* path, std::string* error)
{
    return load(text, path, error);
}

namespace {

bool load(std::string text, const char* path, std::string* error)
{
    replay_state r;
    r.path = path;
    auto bad = [&](std::size_t n, const std::string& why) {
        *error = "line " + std::to_string(n) + " of the trace '" + path + "' " + why;
        return false;
    };
    if (text.size() > TRACE_MAX_BYTES) {
        *error = "the trace '" + r.path + "' is larger than " + std::to_string(TRACE_MAX_BYTES >> 20) +
                 " MiB, more than any trace";
        return false;
    }
    // A last line without its newline was being written when the run was
    // stopped: it is dropped, and the calls before it stand.
    const std::string_view all(text);
    std::size_t number = 0;
    for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
        ++number;
        const std::string_view line = all.substr(at, end - at);
        if (line.size() > TRACE_MAX_LINE_BYTES)
            return bad(number, "is longer than " + std::to_string(TRACE_MAX_LINE_BYTES >> 20) + " MiB");
        json v;
        if (number == 1) {
            if (!json_parse_line(line, &v))
                return bad(1, "is not a trace header");
            const std::string why = check_header(v, &r.argv);
            if (!why.empty())
                return bad(1, why);
            continue;
        }
        if (line.empty())
            continue;
        if (!json_parse_line(line, &v))
            return bad(number, "is not a JSON object");
        if (r.ended)
            return bad(number, "follows the end of the run");
        if (const json* status = v.get("exit")) {
            const std::string why = check_exit_status(*status, &r.exit_status);
            if (!why.empty())
                return bad(number, why);
            r.ended = true;
            continue;
        }
        const std::string why = check_call(v, r.calls.size() + 1);
        if (!why.empty())
            return bad(number, why);
        const json& in = *v.get("in");
        const json& out = *v.get("out");
        r.calls.push_back(
            {number, v.get("call")->str, at + in.begin + 1, in.end - in.begin - 2, at + out.begin,
             out.end - out.begin});
    }
    if (number == 0)
        return bad(1, "is not a trace header");
    r.text = std::move(text);
    r.running = true;
    g_replay = std::move(r);
    return true;
}

}  // namespace

std::vector<std::string> trace_replay_argv() { return g_replay.argv; }

void trace_replay_set_stop_hook(void (*hook)()) { g_stop_hook = hook; }

bool trace_replay_running() { return g_replay.running; }

bool trace_replay_stopped() { return g_replay.stopped; }

void trace_replay_match(trace_call& c)
{
    c.recorded = nullptr;
    const std::size_t n = g_replay.next + 1;
    if (g_replay.next >= g_replay.calls.size()) {
        stop_replay("flash-tool-sim: the run left the trace at call " + std::to_string(n) + " (" + g_replay.path +
                    "):\n  recorded: " +
                    (g_replay.ended ? "the end of the run" : "nothing more (the recorded run was stopped here)") +
                    "\n  asked:    " + describe(c.name, c.in) + "\n");
        return;
    }
    const trace_recorded& r = g_replay.calls[g_replay.next];
    if (r.name != c.name || recorded_in(r) != c.in) {
        stop_replay("flash-tool-sim: the run left the trace at call " + std::to_string(n) + " (line " +
                    std::to_string(r.line) + " of " + g_replay.path + "):\n  recorded: " +
                    describe(r.name, recorded_in(r)) + "\n  asked:    " + describe(c.name, c.in) + "\n");
        return;
    }
    // Its results, read again: the whole line was read when the trace was.
    g_replay.out = json{};
    g_replay.out_of = &r;
    const std::string_view out = std::string_view(g_replay.text).substr(r.out_at, r.out_size);
    if (!json_parse_line(out, &g_replay.out)) {
        trace_replay_bad(c, "out");
        return;
    }
    ++g_replay.next;
    c.recorded = &r;
}

void trace_replay_bad(const trace_call& c, const char* what)
{
    const std::size_t line = c.recorded ? c.recorded->line : g_replay.next < g_replay.calls.size()
                                                                 ? g_replay.calls[g_replay.next].line
                                                                 : 0;
    stop_replay("flash-tool-sim: line " + std::to_string(line) + " of " + g_replay.path + ": the result '" + what +
                "' of " + c.name + " is missing or unusable\n");
}

namespace {

// A recorded result of the kind asked for; an empty one, after stopping the
// replay, when there is none.
const json& recorded_value(const trace_call& c, const char* key, json::kind_t kind)
{
    static const json none;
    const json* v = c.recorded && c.recorded == g_replay.out_of ? g_replay.out.get(key) : nullptr;
    if (!v || v->kind != kind) {
        trace_replay_bad(c, key);
        return none;
    }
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
        if (item.kind != json::STR || item.str.empty() || item.str.find('\0') != std::string::npos) {
            trace_replay_bad(c, key);
            return "";
        }
        names += item.str;
        names += '\0';
    }
    return names;
}

int trace_replay_stop(int status)
{
    if (!g_replay.running)
        return status;
    replay_state r = std::move(g_replay);
    g_replay = replay_state{};  // the trace's memory goes with it
    std::fflush(stdout);
    if (r.stopped)
        return 2;
    if (r.next < r.calls.size()) {
        const trace_recorded& c = r.calls[r.next];
        std::fprintf(stderr,
                     "flash-tool-sim: the run ended at call %zu; the trace goes on (line %zu of %s):\n"
                     "  recorded: %s\n",
                     r.next + 1, c.line, r.path.c_str(),
                     describe(c.name, std::string_view(r.text).substr(c.in_at, c.in_size)).c_str());
        return 2;
    }
    if (r.ended && status != r.exit_status) {
        std::fprintf(stderr, "flash-tool-sim: the run ended with exit status %d; the recorded run with %d (%s)\n",
                     status, r.exit_status, r.path.c_str());
        return 2;
    }
    return status;
}
