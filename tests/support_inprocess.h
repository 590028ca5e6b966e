// Whole runs of flash-tool in this process, on the virtual bus, with their
// standard output and error caught in a memory file. Linux only
// (memfd_create).
#pragma once
#ifndef _WIN32

#include <cstdint>
#include <string>
#include <vector>

// Standard output and error of one run, into a memory file, and back.
class output_capture {
public:
    output_capture();
    ~output_capture();
    output_capture(const output_capture&) = delete;
    output_capture& operator=(const output_capture&) = delete;
    // What was written, in order; ends the capture.
    std::string text();

private:
    void restore();
    int fd_ = -1;
    int saved_out_ = -1;
    int saved_err_ = -1;
};

struct inprocess_run {
    int status = -1;
    std::string text;  // both streams, in the order written
};

// flash_tool_main with these arguments (after the program name), on the bus
// as it is.
inprocess_run run_in_process(const std::vector<std::string>& args);

#endif
