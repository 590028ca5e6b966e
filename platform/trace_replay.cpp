// Serving the seam from a trace: its lines read as JSON (nlohmann-json),
// the checks of what they hold, the match of each call against the record,
// and the end of the run.
//
// A trace is input from outside (a file a user sends): the reader takes
// regular files of at most TRACE_MAX_BYTES, lines of at most
// TRACE_MAX_LINE_BYTES, nested at most JSON_MAX_DEPTH deep, numbers that
// are integers of 64 bits, strings of characters up to U+00FF (bytes), and
// refuses anything else with the line that is wrong. The checks of what a
// line means (the header, the exit status, a call) are apart from the JSON
// reading, in the check_* functions, and results are checked where they are used
// (trace_out and its kin: counts against the room given, handles against
// TRACE_MAX_HANDLE, every number against its type).
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/regular_file.h"
#include "platform/trace.h"
#include "platform/trace_call.h"

namespace {

// Nesting deeper than any trace line is refused: a line of brackets would
// otherwise be held as millions of values.
constexpr int JSON_MAX_DEPTH = 8;

// One line as an object, read by the library without exceptions; anything
// else (not JSON, not an object, too deep) is false.
bool json_parse_line(std::string_view line, trace_json* v)
{
    bool too_deep = false;
    const trace_json::parser_callback_t deep = [&too_deep](int depth, trace_json::parse_event_t event, trace_json&) {
        if ((event == trace_json::parse_event_t::object_start || event == trace_json::parse_event_t::array_start) &&
            depth > JSON_MAX_DEPTH)
            too_deep = true;
        return !too_deep;
    };
    *v = trace_json::parse(line.begin(), line.end(), deep, false);
    return !too_deep && v->is_object();
}

// A number the trace writes: an integer that fits 64 bits signed. A
// fraction, an exponent or anything wider (which the library holds as a
// double, or as unsigned) is not one.
bool json_integer(const trace_json* v, std::int64_t* out)
{
    if (!v)
        return false;
    if (const auto* n = v->get_ptr<const trace_json::number_integer_t*>()) {
        *out = *n;
        return true;
    }
    if (const auto* n = v->get_ptr<const trace_json::number_unsigned_t*>()) {
        if (*n > static_cast<std::uint64_t>(INT64_MAX))
            return false;
        *out = static_cast<std::int64_t>(*n);
        return true;
    }
    return false;
}

const trace_json* member(const trace_json& object, const char* key)
{
    const auto it = object.find(key);
    return it != object.end() ? &*it : nullptr;
}

}  // namespace

// A recorded call: its line, its name, and its "in" and "out" objects as
// compact text (the "in" to compare with the call asked, the "out" read
// again when the call comes: a trace of 256 MiB is not held as values).
struct trace_recorded {
    std::size_t line;
    std::string name;
    std::string in;
    std::string out;
};

namespace {

struct replay_state {
    bool running = false;
    bool stopped = false;  // left the trace, or met a result it cannot use
    std::string path;
    std::vector<std::string> argv;
    std::vector<trace_recorded> calls;
    std::size_t next = 0;
    trace_json out;  // the results of the call under way
    const trace_recorded* out_of = nullptr;
    bool ended = false;  // the trace has the run's end
    int exit_status = 0;
};

replay_state g_replay;
void (*g_stop_hook)() = nullptr;

std::string describe(const std::string& name, const std::string& in) { return name + " " + in; }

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
std::string check_header(const trace_json& header, std::vector<std::string>* argv)
{
    const trace_json* format = member(header, "format");
    const trace_json* words = member(header, "argv");
    std::int64_t version = 0;
    if (!member(header, "trace") || !format || !format->is_number() || !words || !words->is_array())
        return "is not a trace header";
    if (!json_integer(format, &version) || version != 1)
        return "has a trace format this program does not read";
    for (const trace_json& w : *words) {
        std::string word;
        if (!trace_bytes(w, &word))
            return "has a command line that is not a list of words";
        argv->push_back(std::move(word));
    }
    return "";
}

// The run's end: a process exit status, 0 to 255. A wider number would
// compare as another status (4294967296 as 0).
constexpr std::int64_t TRACE_MAX_EXIT_STATUS = 255;

std::string check_exit_status(const trace_json& status, int* out)
{
    std::int64_t n = 0;
    if (!status.is_number())
        return "has an exit status that is not a number";
    if (status.is_number_float())  // 1.5, 1e3, or past 64 bits
        return "has an exit status that is not written as an integer";
    if (!json_integer(&status, &n) || n < 0 || n > TRACE_MAX_EXIT_STATUS)
        return "has an exit status out of range (0 to 255)";
    *out = static_cast<int>(n);
    return "";
}

// A call: the next number, a name, and its "in" and "out" objects.
// A seam call's name: lower case, digits and '_' (it is printed when the
// replay leaves the trace).
bool call_name(const trace_json* v)
{
    const auto* name = v ? v->get_ptr<const std::string*>() : nullptr;
    if (!name || name->empty())
        return false;
    for (const char c : *name)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'))
            return false;
    return true;
}

// A call: the next number, a name, and its "in" and "out" objects.
std::string check_call(const trace_json& v, std::size_t number)
{
    const trace_json* n = member(v, "n");
    const trace_json* in = member(v, "in");
    const trace_json* out = member(v, "out");
    std::int64_t got = 0;
    if (!n || !n->is_number() || !call_name(member(v, "call")) || !in || !in->is_object() || !out ||
        !out->is_object())
        return "is not a seam call";
    if (!json_integer(n, &got) || got != static_cast<std::int64_t>(number))
        return "is out of order";
    return "";
}

bool load(const std::string& text, const char* path, std::string* error);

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
        return load(text, path, error);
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

bool load(const std::string& text, const char* path, std::string* error)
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
        trace_json v;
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
        if (const trace_json* status = member(v, "exit")) {
            const std::string why = check_exit_status(*status, &r.exit_status);
            if (!why.empty())
                return bad(number, why);
            r.ended = true;
            continue;
        }
        const std::string why = check_call(v, r.calls.size() + 1);
        if (!why.empty())
            return bad(number, why);
        r.calls.push_back({number, v["call"].get_ref<const std::string&>(), trace_dump(v["in"]), trace_dump(v["out"])});
    }
    if (number == 0)
        return bad(1, "is not a trace header");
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
                    "\n  asked:    " + describe(c.name, trace_dump(c.in)) + "\n");
        return;
    }
    const trace_recorded& r = g_replay.calls[g_replay.next];
    const std::string asked = trace_dump(c.in);
    if (r.name != c.name || r.in != asked) {
        stop_replay("flash-tool-sim: the run left the trace at call " + std::to_string(n) + " (line " +
                    std::to_string(r.line) + " of " + g_replay.path + "):\n  recorded: " + describe(r.name, r.in) +
                    "\n  asked:    " + describe(c.name, asked) + "\n");
        return;
    }
    // Its results, read again: the whole line was read when the trace was.
    g_replay.out = trace_json{};
    g_replay.out_of = &r;
    if (!json_parse_line(r.out, &g_replay.out)) {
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

// A recorded result; none, after stopping the replay, when it is missing.
const trace_json* recorded_value(const trace_call& c, const char* key)
{
    const trace_json* v = c.recorded && c.recorded == g_replay.out_of ? member(g_replay.out, key) : nullptr;
    if (!v)
        trace_replay_bad(c, key);
    return v;
}

}  // namespace

std::int64_t trace_replay_num(const trace_call& c, const char* key)
{
    std::int64_t n = 0;
    const trace_json* v = recorded_value(c, key);
    if (v && !json_integer(v, &n))
        trace_replay_bad(c, key);
    return n;
}

bool trace_replay_bool(const trace_call& c, const char* key)
{
    const trace_json* v = recorded_value(c, key);
    if (v && !v->is_boolean())
        trace_replay_bad(c, key);
    return v && v->is_boolean() && v->get<bool>();
}

std::string trace_replay_string(const trace_call& c, const char* key)
{
    std::string bytes;
    const trace_json* v = recorded_value(c, key);
    if (v && !trace_bytes(*v, &bytes)) {
        trace_replay_bad(c, key);
        bytes.clear();
    }
    return bytes;
}

std::string trace_replay_names(const trace_call& c, const char* key)
{
    std::string names;
    const trace_json* v = recorded_value(c, key);
    if (!v)
        return "";
    if (!v->is_array()) {
        trace_replay_bad(c, key);
        return "";
    }
    for (const trace_json& item : *v) {
        std::string name;
        if (!trace_bytes(item, &name) || name.empty() || name.find('\0') != std::string::npos) {
            trace_replay_bad(c, key);
            return "";
        }
        names += name;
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
                     describe(c.name, c.in).c_str());
        return 2;
    }
    if (r.ended && status != r.exit_status) {
        std::fprintf(stderr, "flash-tool-sim: the run ended with exit status %d; the recorded run with %d (%s)\n",
                     status, r.exit_status, r.path.c_str());
        return 2;
    }
    return status;
}
