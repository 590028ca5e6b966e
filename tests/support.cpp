#include "support.h"

#include "base/wire.h"
#include "base/crc32.h"

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <process.h>

#include <thread>
#else
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>

const char* const BANNER =
    "*************************************************\n"
    "* Ovandrel Flash-Tool [Build Info: DATE] *\n"
    "*************************************************\n"
    "\n";
const char* const FAILURE_BANNER =
    "*********************************************************\n"
    "* Operations failed! Please retry or call tech support. *\n"
    "*********************************************************\n"
    "\n";
const char* const SUCCESS_BANNER =
    "*************************\n"
    "* Operations succeeded! *\n"
    "*************************\n"
    "\n";
const char* const KEY_WAIT = "Press any key to continue...\n";

namespace {

#ifdef _WIN32

// One argument as the C runtime's command-line parser splits it again.
std::string quote_argument(const std::string& arg)
{
    if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos)
        return arg;
    std::string q = "\"";
    std::size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        q.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
        backslashes = 0;
        q += c;
    }
    q.append(2 * backslashes, '\\');
    q += '"';
    return q;
}

void drain(HANDLE pipe, std::string* sink)
{
    char buf[65536];
    DWORD n = 0;
    while (ReadFile(pipe, buf, sizeof buf, &n, nullptr) && n > 0)
        sink->append(buf, n);
}

// The child writes its line ends in text mode; the expectations are written
// with "\n". Only the pair "\r\n" is folded, so a doubled line end still
// shows.
std::string text_mode_lines(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
            continue;
        out += text[i];
    }
    return out;
}

// Runs the program with its standard streams on pipes (stdout and stderr on
// one pipe when merge is set) and returns its exit code.
int spawn(const std::vector<std::string>& args, const std::string& input, bool merge,
          std::string* out, std::string* err, const std::string& dir = "")
{
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE in_read = nullptr, in_write = nullptr, out_read = nullptr, out_write = nullptr;
    HANDLE err_read = nullptr, err_write = nullptr;
    if (!CreatePipe(&in_read, &in_write, &inherit, 0) ||
        !CreatePipe(&out_read, &out_write, &inherit, 0) ||
        !CreatePipe(&err_read, &err_write, &inherit, 0))
        return -1;
    // The parent's ends stay out of the child, or the pipes never see EOF.
    for (HANDLE h : {in_write, out_read, err_read})
        SetHandleInformation(h, HANDLE_FLAG_INHERIT, 0);

    std::string command_line;
    for (const std::string& a : args) {
        if (!command_line.empty())
            command_line += ' ';
        command_line += quote_argument(a);
    }
    STARTUPINFOA si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in_read;
    si.hStdOutput = out_write;
    si.hStdError = merge ? out_write : err_write;
    PROCESS_INFORMATION pi{};
    const BOOL started = CreateProcessA(args[0].c_str(), command_line.data(), nullptr, nullptr, TRUE,
                                        0, nullptr, dir.empty() ? nullptr : dir.c_str(), &si, &pi);
    for (HANDLE h : {in_read, out_write, err_write})
        CloseHandle(h);
    if (!started) {
        for (HANDLE h : {in_write, out_read, err_read})
            CloseHandle(h);
        return 127;
    }
    std::string out_raw, err_raw;
    std::thread out_reader(drain, out_read, &out_raw);
    std::thread err_reader(drain, err_read, &err_raw);
    DWORD written = 0;
    if (!input.empty())
        WriteFile(in_write, input.data(), static_cast<DWORD>(input.size()), &written, nullptr);
    CloseHandle(in_write);
    out_reader.join();
    err_reader.join();
    CloseHandle(out_read);
    CloseHandle(err_read);
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    *out = text_mode_lines(out_raw);
    *err = text_mode_lines(err_raw);
    return static_cast<int>(code);
}

int process_id() { return _getpid(); }

#else

// Runs the program; out_fd/err_fd of the child go to the given pipes.
int spawn(const std::vector<std::string>& args, const std::string& input, bool merge,
          std::string* out, std::string* err, const std::string& dir = "")
{
    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (pipe(in_pipe) || pipe(out_pipe) || pipe(err_pipe))
        return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in_pipe[0], 0);
        dup2(out_pipe[1], 1);
        dup2(merge ? out_pipe[1] : err_pipe[1], 2);
        for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
            close(fd);
        if (!dir.empty() && chdir(dir.c_str()) != 0)
            _exit(127);
        std::vector<char*> argv;
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (!input.empty() && write(in_pipe[1], input.data(), input.size()) < 0)
        std::perror("write");
    close(in_pipe[1]);
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {out, err};
    int open_count = 2;
    while (open_count > 0) {
        if (poll(fds, 2, -1) < 0)
            break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP)))
                continue;
            char buf[65536];
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            } else {
                sinks[i]->append(buf, static_cast<std::size_t>(n));
            }
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int process_id() { return static_cast<int>(getpid()); }

#endif

}  // namespace

namespace {

sim_run run_sim_times(const std::vector<std::string>& args, const std::string& input, bool twice)
{
    sim_run r;
    const std::string dump = temp_path("dump");
    std::vector<std::string> argv{FLASH_TOOL_SIM, "--sim-dump=" + dump};
    argv.insert(argv.end(), args.begin(), args.end());
    r.status = spawn(argv, input, false, &r.out, &r.err);
    std::string ignored;
    if (twice)
        spawn(argv, input, true, &r.merged, &ignored);
    std::ifstream in(dump);
    r.dump = parse_dump(in);
    std::remove(dump.c_str());
    r.out = without_build_date(r.out);
    r.merged = without_build_date(r.merged);
    return r;
}

}  // namespace

sim_run run_sim(const std::vector<std::string>& args, const std::string& input)
{
    return run_sim_times(args, input, true);
}

sim_run run_sim_once(const std::vector<std::string>& args) { return run_sim_times(args, "", false); }

sim_run run_sim_in(const std::string& dir, const std::vector<std::string>& args)
{
    sim_run r;
    std::vector<std::string> argv{FLASH_TOOL_SIM};
    argv.insert(argv.end(), args.begin(), args.end());
    r.status = spawn(argv, "", false, &r.out, &r.err, dir);
    return r;
}

std::string without_build_date(const std::string& text)
{
    static const std::regex date(R"(\[Build Info: [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{4}\])");
    return std::regex_replace(text, date, "[Build Info: DATE]");
}

std::vector<unsigned char> read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

std::string temp_path(const std::string& name)
{
    static int counter = 0;
#ifdef _WIN32
    const char* dir = std::getenv("TEMP");
    if (!dir)
        dir = std::getenv("TMP");
#else
    const char* dir = std::getenv("TMPDIR");
#endif
    std::ostringstream s;
    s << (dir ? dir : "/tmp") << "/ft-test-" << process_id() << "-" << ++counter << "-" << name;
    return s.str();
}

void write_file(const std::string& path, const std::vector<unsigned char>& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::string crc_hex(const std::vector<unsigned char>& bytes)
{
    char text[16];
    std::snprintf(text, sizeof text, "%08x", crc32_dfu(bytes.data(), bytes.size()));
    return text;
}

void fresh_bus() { sim_bus_reset(); }

void put_on_fresh_bus(sim_controller& c, const char* kind, const char* faults)
{
    fresh_bus();
    if (kind) {
        ASSERT_TRUE(sim_controller_configure(c, kind)) << kind;
    }
    std::string error;
    ASSERT_TRUE(sim_controller_faults(c, faults, &error)) << error;
    c.attach();
}

std::map<std::string, std::string> parse_dump(std::istream& in)
{
    std::map<std::string, std::string> keys;
    std::string line;
    while (std::getline(in, line)) {
        const std::size_t eq = line.find('=');
        if (eq != std::string::npos)
            keys[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return keys;
}

std::map<std::string, std::string> controller_dump(const sim_controller& c)
{
    // A temporary file rather than open_memstream, which Windows lacks.
    std::FILE* out = std::tmpfile();
    sim_controller_dump(c, out);
    std::string all;
    std::rewind(out);
    for (int ch; (ch = std::fgetc(out)) != EOF;)
        all += static_cast<char>(ch);
    std::fclose(out);
    std::istringstream in(all);
    return parse_dump(in);
}

bool recording_peer::control(int, std::uint8_t, const std::uint8_t s[8], std::uint8_t* data,
                             std::uint32_t room, std::uint32_t* done, std::uint32_t* error)
{
    setup.assign(s, s + 8);
    length = room;
    if (fail_error) {
        *error = fail_error;
        return false;
    }
    if (s[0] & 0x80) {
        const std::uint32_t n = std::min<std::uint32_t>(room, static_cast<std::uint32_t>(reply.size()));
        std::memcpy(data, reply.data(), n);
        *done = n;
    } else {
        data_out.assign(data, data + room);
        *done = room;
    }
    return true;
}

std::vector<std::uint8_t> dfu_file(std::size_t size, std::uint32_t seed)
{
    std::vector<std::uint8_t> f(size);
    for (std::size_t i = 0; i + 16 < size; ++i) {
        seed = seed * 1103515245u + 12345u;
        f[i] = static_cast<std::uint8_t>(seed >> 16);
    }
    std::uint8_t* s = f.data() + size - 16;
    wire_put16(s, 0xFFFF);
    wire_put16(s + 2, 0xFFFF);
    wire_put16(s + 4, 0x3F1C);
    wire_put16(s + 6, 0x0100);
    s[8] = 'U';
    s[9] = 'F';
    s[10] = 'D';
    s[11] = 16;
    wire_put32(s + 12, crc32_dfu(f.data(), size - 4));
    return f;
}

sim_interface hid_interface(std::uint8_t number, std::uint16_t usage_page, std::uint16_t usage,
                            std::uint16_t feature_length)
{
    sim_interface i;
    i.number = number;
    i.iface_class = 3;
    i.driver = SIM_DRIVER_HID;
    // The maker's collections number their feature report 0xFF.
    i.collections = {sim_collection{usage_page, usage, static_cast<std::uint8_t>(feature_length ? 0xFF : 0),
                                    feature_length}};
    return i;
}

sim_interface winusb_interface(std::uint8_t number, std::vector<sim_pipe> pipes)
{
    sim_interface i;
    i.number = number;
    i.pipes = std::move(pipes);
    return i;
}
