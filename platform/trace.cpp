#include "platform/trace.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>

#include "base/sha256.h"
#include "platform/backend.h"
#include "platform/trace_call.h"

namespace {

// The trace being written, and the small number each handle goes by: while
// recording, the number given to the backend's pointer when a call returned
// it; in a replay, the recorded number of the stand-in pointer handed out.
struct trace_state {
    std::FILE* out = nullptr;
    std::string path;
    bool failed = false;  // a write failed: said once, nothing more written
    std::uint64_t calls = 0;
    std::uint64_t start_ms = 0;
    std::map<const void*, std::int64_t> numbers;
    std::int64_t next_number = 1;
};

trace_state g_trace;

const char HEX[] = "0123456789abcdef";

std::string hex(const void* bytes, std::size_t size)
{
    std::string s;
    s.reserve(size * 2);
    const auto* p = static_cast<const std::uint8_t*>(bytes);
    for (std::size_t i = 0; i < size; ++i) {
        s += HEX[p[i] >> 4];
        s += HEX[p[i] & 15];
    }
    return s;
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Each handle a call returns gets the next number, also when the backend
// hands out an address it used before: the same run writes the same numbers
// whatever the allocator does.
std::int64_t new_handle_number(const void* handle)
{
    if (handle == nullptr)
        return 0;
    if (handle == PLAT_INVALID_HANDLE)
        return -1;
    const std::int64_t n = g_trace.next_number++;
    g_trace.numbers[handle] = n;
    return n;
}

// A handle the program passes in: the number it was returned under (one it
// never got from a call, which only a changed program passes, gets a new one).
std::int64_t handle_number(const void* handle)
{
    auto it = g_trace.numbers.find(handle);
    return it != g_trace.numbers.end() ? it->second : new_handle_number(handle);
}

// The largest handle number a replay takes: far above any run's count.
constexpr std::int64_t TRACE_MAX_HANDLE = 0xFFFFFF;

// A replay's handle for a recorded number: a distinct address that is never
// dereferenced, since every call on it comes back here.
void* handle_for_number(std::int64_t n)
{
    if (n == 0)
        return nullptr;
    if (n < 0)
        return PLAT_INVALID_HANDLE;
    void* h = reinterpret_cast<void*>(static_cast<std::uintptr_t>(0x10000 + 16 * n));
    g_trace.numbers[h] = n;
    return h;
}

// The trace cannot be written (a full disk, a device that takes nothing):
// the user is told once; the run goes on and ends as it would untraced.
void trace_write_failed(int error)
{
    if (g_trace.failed)
        return;
    g_trace.failed = true;
    std::fflush(stdout);
    std::fprintf(stderr, "flash-tool: warning: the trace file '%s' could not be written: %s\n", g_trace.path.c_str(),
                 std::strerror(error));
}

void write_line(const std::string& line)
{
    if (!g_trace.out || g_trace.failed)
        return;
    if (std::fputs(line.c_str(), g_trace.out) < 0 || std::fputc('\n', g_trace.out) == EOF ||
        std::fflush(g_trace.out) != 0)
        trace_write_failed(errno);
}

std::string date_now()
{
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    if (const std::tm* t = std::gmtime(&now))  // one thread: the static result is ours
        utc = *t;
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

}  // namespace

trace_json trace_text(const std::string& bytes)
{
    // Latin-1 to UTF-8: the library's strings are UTF-8, a device's bytes need not be.
    std::string utf8;
    utf8.reserve(bytes.size());
    for (const char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x80) {
            utf8 += ch;
        } else {
            utf8 += static_cast<char>(0xC0 | c >> 6);
            utf8 += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return utf8;
}

bool trace_bytes(const trace_json& value, std::string* bytes)
{
    // U+0080 to U+00FF are 0xC2 or 0xC3 and one continuation byte; any
    // other lead byte is a character past U+00FF.
    const auto* utf8 = value.get_ptr<const std::string*>();
    if (!utf8)
        return false;
    bytes->clear();
    for (std::size_t i = 0; i < utf8->size(); ++i) {
        const auto c = static_cast<unsigned char>((*utf8)[i]);
        if (c < 0x80) {
            *bytes += static_cast<char>(c);
        } else if ((c == 0xC2 || c == 0xC3) && i + 1 < utf8->size() &&
                   (static_cast<unsigned char>((*utf8)[i + 1]) & 0xC0) == 0x80) {
            *bytes += static_cast<char>((c & 0x03) << 6 | (static_cast<unsigned char>((*utf8)[++i]) & 0x3F));
        } else {
            return false;
        }
    }
    return true;
}

std::string trace_dump(const trace_json& value)
{
    // ASCII only: every byte past 0x7F is written \u00XX, as a control character is.
    return value.dump(-1, ' ', true, trace_json::error_handler_t::replace);
}

bool trace_start(const char* path, const char* version, int argc, char** argv, std::string* error)
{
    // Binary: the same bytes on every platform, one LF a line, not CR LF on Windows.
    std::FILE* f = std::fopen(path, "wb");
    if (!f) {
        *error = std::string("cannot write the trace file '") + path + "': " + std::strerror(errno);
        return false;
    }
    g_trace.out = f;
    g_trace.path = path;
    g_trace.failed = false;
    g_trace.calls = 0;
    // Each trace numbers its handles from 1, also the second one a process writes.
    g_trace.numbers.clear();
    g_trace.next_number = 1;
    g_trace.start_ms = backend_tick_count_ms();
    trace_json words = trace_json::array();
    for (int i = 0; i < argc; ++i)
        words.push_back(trace_text(argv[i]));
    const trace_json header = {{"trace", "flash-tool"},
                               {"format", 1},
                               {"version", trace_text(version)},
                               {"backend", trace_replay_running() ? "replay" : backend_name()},
                               {"date", date_now()},
                               {"argv", std::move(words)}};
    write_line(trace_dump(header));
    return true;
}

void trace_stop(int status)
{
    if (!g_trace.out)
        return;
    write_line(trace_dump(trace_json{{"exit", status}}));
    if (std::fclose(g_trace.out) != 0)
        trace_write_failed(errno);
    g_trace.out = nullptr;
}

bool trace_active() { return g_trace.out != nullptr || trace_replay_running(); }

trace_call trace_begin(const char* name)
{
    trace_call c;
    c.name = name;
    ++g_trace.calls;
    if (g_trace.out)
        c.t = backend_tick_count_ms() - g_trace.start_ms;
    return c;
}

void trace_in_num(trace_call& c, const char* key, std::int64_t value) { c.in[key] = value; }

void trace_in_handle(trace_call& c, const char* key, const void* handle) { c.in[key] = handle_number(handle); }

void trace_in_text(trace_call& c, const char* key, const char* text)
{
    c.in[key] = text ? trace_text(text) : trace_json(nullptr);
}

void trace_in_hex(trace_call& c, const char* key, const void* bytes, std::size_t size) { c.in[key] = hex(bytes, size); }

void trace_in_data(trace_call& c, const std::uint8_t* bytes, std::size_t size)
{
    const sha256_digest digest = sha256(bytes, size);
    c.in["length"] = size;
    c.in["sha256"] = hex(digest.data(), digest.size());
    c.in["head"] = hex(bytes, size < 16 ? size : 16);
}

bool trace_live(trace_call& c)
{
    if (!trace_replay_running() || trace_replay_stopped())
        return true;
    trace_replay_match(c);
    return c.recorded == nullptr;  // it left the trace here: the backend answers
}

void trace_out_num(trace_call& c, const char* key, std::int64_t* value)
{
    if (c.recorded)
        *value = trace_replay_num(c, key);
    if (g_trace.out)
        c.out[key] = *value;
}

void trace_out_bool(trace_call& c, const char* key, bool* value)
{
    if (c.recorded)
        *value = trace_replay_bool(c, key);
    if (g_trace.out)
        c.out[key] = *value;
}

void trace_out_handle(trace_call& c, const char* key, void** handle)
{
    if (c.recorded) {
        std::int64_t n = trace_replay_num(c, key);
        if (n < -1 || n > TRACE_MAX_HANDLE) {
            trace_replay_bad(c, key);
            n = 0;
        }
        *handle = handle_for_number(n);
        if (g_trace.out)
            c.out[key] = n;
        return;
    }
    c.out[key] = new_handle_number(*handle);
}

std::size_t trace_out_hex(trace_call& c, const char* key, void* buffer, std::size_t size, std::size_t capacity)
{
    if (c.recorded) {
        const std::string text = trace_replay_string(c, key);
        auto* p = static_cast<std::uint8_t*>(buffer);
        bool usable = text.size() % 2 == 0 && text.size() / 2 <= capacity;
        for (std::size_t i = 0; usable && i < text.size() / 2; ++i) {
            const int hi = hex_digit(text[2 * i]), lo = hex_digit(text[2 * i + 1]);
            usable = hi >= 0 && lo >= 0;
            if (usable)
                p[i] = static_cast<std::uint8_t>(hi << 4 | lo);
        }
        size = usable ? text.size() / 2 : 0;
        if (!usable) {
            trace_replay_bad(c, key);
            std::memset(buffer, 0, capacity);
        }
    }
    if (g_trace.out)
        c.out[key] = hex(buffer, size);
    return size;
}

void trace_out_text(trace_call& c, const char* key, char* buffer, std::size_t capacity)
{
    if (c.recorded) {
        const std::string text = trace_replay_string(c, key);
        if (text.size() < capacity && text.find('\0') == std::string::npos) {
            std::memcpy(buffer, text.c_str(), text.size() + 1);
        } else {
            trace_replay_bad(c, key);
            if (capacity)
                buffer[0] = '\0';
        }
    }
    if (g_trace.out)
        c.out[key] = trace_text(std::string(buffer, strnlen(buffer, capacity)));
}

void trace_out_names(trace_call& c, const char* key, char* buffer, std::size_t count, std::size_t capacity)
{
    if (c.recorded) {
        const std::string names = trace_replay_names(c, key);
        if (names.size() <= count && count <= capacity) {
            std::memcpy(buffer, names.data(), names.size());
            std::memset(buffer + names.size(), 0, count - names.size());
        } else {
            trace_replay_bad(c, key);
            std::memset(buffer, 0, count < capacity ? count : capacity);  // no names
            count = 0;
        }
    }
    if (!g_trace.out)
        return;  // a replay that writes no trace of its own
    trace_json list = trace_json::array();
    for (std::size_t i = 0; i < count;) {
        const std::size_t n = strnlen(buffer + i, count - i);
        if (n == 0)
            break;
        list.push_back(trace_text(std::string(buffer + i, n)));
        i += n + 1;
    }
    c.out[key] = std::move(list);
}

void trace_end(trace_call& c)
{
    if (!g_trace.out)
        return;
    // The trace's own writing must not change what the program reads next.
    const std::uint32_t error = backend_get_last_error();
    trace_json line = trace_json::object();
    line["n"] = g_trace.calls;
    line["t"] = c.t;
    line["call"] = c.name;
    line["in"] = std::move(c.in);  // moved, not copied: a call's data can be kilobytes
    line["out"] = std::move(c.out);
    write_line(trace_dump(line));
    backend_set_last_error(error);
}
