// A run's seam calls written down as they happen (--trace), and a written
// run served back in place of a backend (flash-tool-sim --sim-replay).
//
// A trace is one JSON object a line: a header (program version, backend,
// date, command line), then one line per seam call with its inputs and its
// results ("n", "t" the milliseconds since the trace began, "call", "in",
// "out"), then {"exit":N} when the run ended. Each line is flushed as it is
// written, so a run that is killed keeps every call before it. Handles are
// small numbers in order of appearance; bytes read from a device are there
// whole, bytes sent to one as their length, SHA-256 and first 16 bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Starts writing the trace to path (created or truncated). False, with the
// reason, when the file cannot be opened. A write, flush or close that fails
// later is said once on standard error (the file and the reason); the run
// goes on as it would without a trace.
bool trace_start(const char* path, const char* version, int argc, char** argv, std::string* error);
// Ends the trace with the run's exit status and closes it.
void trace_stop(int status);

// What a trace may be, for its reader: the file, and each of its lines. A
// run of several minutes' polling is tens of megabytes; a line is at most a
// device-name list (1 MiB, escaped).
constexpr std::uint64_t TRACE_MAX_BYTES = 256u << 20;
constexpr std::size_t TRACE_MAX_LINE_BYTES = 8u << 20;

// Replay: every seam call from here on must be the trace's next call with
// the same inputs and gets the recorded results. The first one that is not,
// or whose recorded results cannot be used, stops the replay: a message on
// standard error, the stop hook, and from then on every call goes to the
// backend (for flash-tool-sim, the empty virtual bus), so the run ends
// through its own failure paths and returns.
// path: a regular file of at most TRACE_MAX_BYTES.
bool trace_replay_start(const char* path, std::string* error);
// The same for a trace already read; path only names it in messages.
bool trace_replay_load(const std::string& text, const char* path, std::string* error);
// The recorded command line, as recorded (see flash_tool_replay_words).
std::vector<std::string> trace_replay_argv();
// Called once when the replay stops, after its message: what the run
// prints from then on is not what the recorded run printed.
void trace_replay_set_stop_hook(void (*hook)());
// After the run: status, or 2 when the replay stopped, the run stopped
// before the trace did, or it ended with another status than the recorded
// one (with a message for the last two).
int trace_replay_stop(int status);
