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

#include <string>
#include <vector>

// Starts writing the trace to path (created or truncated). False, with the
// reason, when the file cannot be written.
bool trace_start(const char* path, const char* version, int argc, char** argv, std::string* error);
// Ends the trace with the run's exit status and closes it.
void trace_stop(int status);

// Replay: every seam call from here on must be the trace's next call with
// the same inputs and gets the recorded results; the first one that is not
// ends the process with status 2 and a message on standard error.
bool trace_replay_start(const char* path, std::string* error);
// The same for a trace already read; path only names it in messages.
bool trace_replay_load(const std::string& text, const char* path, std::string* error);
// The recorded command line, without its --trace option.
std::vector<std::string> trace_replay_argv();
// After the run: status, or 2 with a message when the run stopped before
// the trace did or ended with another status than the recorded one.
int trace_replay_stop(int status);

// The trace's options on a command line: --trace FILE or --trace=FILE.
// Both words are dropped by trace_strip_option.
std::vector<std::string> trace_strip_option(const std::vector<std::string>& argv);
