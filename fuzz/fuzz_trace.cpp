// The trace reader and the replay: a trace is a file a user sends. Whatever
// it holds, the reader refuses it with a message or takes it; a trace it
// takes drives a whole run of the program, as flash-tool-sim --sim-replay
// runs it (the recorded command line without the options that write a
// file), through the match of every call, to the run's end or to where the
// run leaves the trace, after which it winds down on the empty bus. Nothing
// reads past what the trace holds, and the run always returns.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/flash_tool.h"
#include "platform/trace.h"
#include "sim/sim_bus.h"
#include "usb/usb_device_win.h"

namespace {

// The kept traces (the seeds) name their image "small.dfu" in the directory
// they ran in: the same 16 bytes (a DFU suffix alone), in a file of our own.
std::string g_image_path;
char g_image_dir[] = "/tmp/fuzz_trace_XXXXXX";

void remove_small_image()
{
    std::remove(g_image_path.c_str());
    rmdir(g_image_dir);
}

void write_small_image()
{
    if (!mkdtemp(g_image_dir))
        return;
    g_image_path = std::string(g_image_dir) + "/small.dfu";
    std::atexit(remove_small_image);
    const unsigned char image[16] = {0xFF, 0xFF, 0xFF, 0xFF, 0x1C, 0x3F, 0x00, 0x01,
                                     'U',  'F',  'D',  0x10, 0xE8, 0x4C, 0x39, 0x49};
    if (std::FILE* f = std::fopen(g_image_path.c_str(), "wb")) {
        std::fwrite(image, 1, sizeof image, f);
        std::fclose(f);
    }
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // A run without -n waits for a key: at the end of its input it goes on.
    if (!std::freopen("/dev/null", "r", stdin))
        std::fclose(stdin);
    write_small_image();
    return 0;
}

// The program asks for a 1 MiB device-name list; this build for a smaller
// one (usb/usb_device_win.h). A trace the program wrote is made to ask as
// this build does, so that the seeds replay past their first probe.
std::string as_this_build_asks(std::string text)
{
    const std::string program = "\"call\":\"query_dos_device\",\"in\":{\"size\":1048576}";
    const std::string here =
        "\"call\":\"query_dos_device\",\"in\":{\"size\":" + std::to_string(USB_NAME_LIST_SIZE) + "}";
    for (std::size_t at = 0; (at = text.find(program, at)) != std::string::npos; at += here.size())
        text.replace(at, program.size(), here);
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text = as_this_build_asks(std::string(reinterpret_cast<const char*>(data), size));
    std::string error;
    if (!trace_replay_load(text, "fuzz.jsonl", &error))
        return 0;
    std::vector<std::string> words = trace_replay_argv();
    if (words.empty())
        words.push_back("flash-tool");
    words = flash_tool_replay_words(words);
    for (std::string& w : words)
        if (w == "small.dfu" && !g_image_path.empty())
            w = g_image_path;
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    sim_bus_reset();
    const int status = flash_tool_main(static_cast<int>(words.size()), argv.data());
    // The replay's verdict: the recorded status, or 2 where the run left
    // the trace; either way it returns, and the next input starts afresh.
    (void)trace_replay_stop(status);
    return 0;
}
