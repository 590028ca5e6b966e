// The whole run of flash-tool: options, mode, image, probe, transport,
// driver, banner. Returns the exit status.
#pragma once

#include <string>
#include <vector>

int flash_tool_main(int argc, char** argv);

// A recorded command line (program name first) as a replay may run it:
// without the options that write a file (--trace), in every spelling the
// option parser takes, so that a replayed run writes only what the person
// replaying it asks for.
std::vector<std::string> flash_tool_replay_words(const std::vector<std::string>& recorded);
