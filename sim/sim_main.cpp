// flash-tool-sim: the flash-tool front end on the virtual bus, with one
// simulated controller attached. Its own options begin with --sim- and are
// taken off the command line before flash-tool sees it.
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#ifdef _WIN32
#include <io.h>
#define NULL_DEVICE "NUL"
#else
#include <unistd.h>
#define NULL_DEVICE "/dev/null"
#endif

#include "app/flash_tool.h"
#include "platform/trace.h"
#include "sim/sim_bus.h"
#include "sim/sim_controller.h"

namespace {

const char* const SIM_USAGE =
    "flash-tool-sim options (all others go to flash-tool):\n"
    "  --sim-controller=dfu|report|tqp|bridge|none   the attached controller (default dfu)\n"
    "  --sim-realtime        real sleeps, so the progress shows as on hardware\n"
    "  --sim-serial=TEXT     the controller's serial number\n"
    "  --sim-port=N          the USB port it is plugged into (its location)\n"
    "  --sim-held            another process's run holds the controller's lock\n"
    "  --sim-fault=LIST      faults, comma-separated NAME[=VALUE][@N[-|*T]] (docs/simulator.md)\n"
    "  --sim-dump=FILE       write the controller's state after the run\n"
    "  --sim-state=FILE      the controller's state across runs: loaded at start, kept current\n"
    "  --sim-replay=FILE     serve the run from a trace (--trace) instead of a controller; with\n"
    "                        no other options, the recorded command line; status 2 when the\n"
    "                        run leaves the trace\n"
    "  --sim-help            this text\n";

bool take(const char* arg, const char* name, std::string* value)
{
    const std::size_t n = std::strlen(name);
    if (std::strncmp(arg, name, n) != 0 || arg[n] != '=')
        return false;
    *value = arg + n + 1;
    return true;
}

// Standard output and error while a stopped replay's run winds down: what
// it prints after it left the trace is not what the recorded run printed.
int g_saved_out = -1, g_saved_err = -1;

void mute_output()
{
    std::fflush(stdout);
    std::fflush(stderr);
    const int null_fd = open(NULL_DEVICE, O_WRONLY);
    if (null_fd < 0)
        return;
    g_saved_out = dup(1);
    g_saved_err = dup(2);
    dup2(null_fd, 1);
    dup2(null_fd, 2);
    close(null_fd);
}

void unmute_output()
{
    std::fflush(stdout);
    std::fflush(stderr);
    if (g_saved_out >= 0) {
        dup2(g_saved_out, 1);
        close(g_saved_out);
    }
    if (g_saved_err >= 0) {
        dup2(g_saved_err, 2);
        close(g_saved_err);
    }
    g_saved_out = g_saved_err = -1;
}

// The run served from a trace: the recorded command line unless others are
// given, and the recorded program name, so that it prints what was printed.
// The recorded command line loses what would write a file (--trace): a
// replay writes only what its own options ask for.
int run_replay(const std::string& path, const std::vector<char*>& given)
{
    std::string error;
    if (!trace_replay_start(path.c_str(), &error)) {
        std::fprintf(stderr, "flash-tool-sim: %s\n", error.c_str());
        return 2;
    }
    std::vector<std::string> words = trace_replay_argv();
    if (words.empty())
        words.push_back("flash-tool");
    words = flash_tool_replay_words(words);
    if (given.size() > 1) {
        words.resize(1);
        words.insert(words.end(), given.begin() + 1, given.end());
    }
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    sim_bus_reset();
    trace_replay_set_stop_hook(mute_output);
    const int status = flash_tool_main(static_cast<int>(words.size()), argv.data());
    unmute_output();
    return trace_replay_stop(status);
}

// The state file is rewritten through a temporary file renamed over it: a
// directory (or a device) there would be removed or replaced. Only a
// regular file, or a name not yet taken, is one.
bool usable_state_path(const std::string& path, std::string* error)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || (st.st_mode & S_IFMT) == S_IFREG)
        return true;
    *error = "the state file '" + path + "' is not a regular file";
    return false;
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<char*> rest{argv[0]};
    std::string kind = "dfu", serial, dump, state, replay, value;
    std::vector<std::string> faults;
    bool realtime = false, serial_given = false, held = false;
    int port = 0;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (std::strncmp(a, "--sim-", 6) != 0) {
            rest.push_back(argv[i]);
        } else if (take(a, "--sim-controller", &value)) {
            kind = value;
        } else if (std::strcmp(a, "--sim-realtime") == 0) {
            realtime = true;
        } else if (std::strcmp(a, "--sim-held") == 0) {
            held = true;
        } else if (take(a, "--sim-serial", &value)) {
            serial = value;
            serial_given = true;
        } else if (take(a, "--sim-port", &value)) {
            port = std::atoi(value.c_str());
            if (port < 1 || port > 255) {
                std::fprintf(stderr, "flash-tool-sim: bad port '%s'\n", value.c_str());
                return 2;
            }
        } else if (take(a, "--sim-fault", &value)) {
            faults.push_back(value);
        } else if (take(a, "--sim-dump", &value)) {
            dump = value;
        } else if (take(a, "--sim-state", &value) && !value.empty()) {
            state = value;
        } else if (take(a, "--sim-replay", &value)) {
            replay = value;
        } else if (std::strcmp(a, "--sim-help") == 0) {
            std::fputs(SIM_USAGE, stdout);
            return 0;
        } else {
            std::fprintf(stderr, "flash-tool-sim: unknown option '%s'\n%s", a, SIM_USAGE);
            return 2;
        }
    }
    if (!replay.empty())
        return run_replay(replay, rest);
    rest.push_back(nullptr);

    sim_bus_reset();
    sim_bus_set_realtime(realtime);
    // Names of the sort every Windows machine lists, around the controller.
    sim_bus_add_name("C:");
    sim_bus_add_name("Volume{6f2a81c0-0000-0000-0000-100000000000}");
    sim_bus_add_name("COM3");

    sim_controller controller;
    const bool attached = kind != "none";
    if (attached && !sim_controller_configure(controller, kind)) {
        std::fprintf(stderr, "flash-tool-sim: unknown controller '%s'\n", kind.c_str());
        return 2;
    }
    if (serial_given)
        controller.serial = serial;
    for (const std::string& f : faults) {
        std::string error;
        if (!sim_controller_faults(controller, f, &error)) {
            std::fprintf(stderr, "flash-tool-sim: %s\n", error.c_str());
            return 2;
        }
    }
    if (!state.empty()) {
        std::string error;
        if (!usable_state_path(state, &error) || !sim_controller_use_state(controller, state, &error)) {
            std::fprintf(stderr, "flash-tool-sim: %s\n", error.c_str());
            return 2;
        }
    }
    // A controller that was unplugged stays off the bus.
    if (attached && !controller.unplugged) {
        controller.attach();
        if (port)
            sim_bus_set_port(controller.device, port);
        if (held)
            sim_bus_hold_lock(sim_bus_location(controller.device));
    }
    sim_bus_add_name("HID#VID_046D&PID_C077#6&1a2b3c4d&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}");

    const int status = flash_tool_main(static_cast<int>(rest.size()) - 1, rest.data());
    std::fflush(stdout);

    sim_controller_tick(controller);
    if (!dump.empty()) {
        if (std::FILE* out = std::fopen(dump.c_str(), "w")) {
            sim_controller_dump(controller, out);
            std::fclose(out);
        }
    }
    return status;
}
