// The trace reader: a trace is a file a user sends, read whole before the
// replay begins. Whatever it holds, the reader refuses it with a message or
// takes it, and never reads past what it holds.
#include <cstdint>
#include <string>

#include "platform/trace.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string error;
    if (trace_replay_load(text, "fuzz.jsonl", &error)) {
        (void)trace_replay_argv();
        // Ends the replay: the run made no call, so a trace with calls is
        // reported as left unfinished (on stderr) and the next input starts afresh.
        (void)trace_replay_stop(0);
    }
    return 0;
}
