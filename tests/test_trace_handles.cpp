// A process that writes more than one trace (in-process runs) numbers each
// trace's handles from 1, so the same run writes the same calls every time.
// POSIX only: the runs are caught in a memory file.
#ifndef _WIN32

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "support.h"
#include "support_inprocess.h"

namespace {

// The trace's call lines, without its header (date, command line).
std::vector<std::string> traced_upgrade_calls(const std::string& path)
{
    fresh_bus();
    sim_controller c;
    c.attach();
    const inprocess_run run = run_in_process({"--trace", path, "-n"});
    EXPECT_EQ(run.status, 0) << run.text;
    std::ifstream in(path);
    std::string line;
    std::vector<std::string> calls;
    std::getline(in, line);
    while (std::getline(in, line))
        calls.push_back(line);
    return calls;
}

TEST(TraceHandles, EachTraceOfAProcessNumbersItsHandlesFromOne)
{
    const std::string path = temp_path("trace");
    const std::vector<std::string> first = traced_upgrade_calls(path);
    const std::vector<std::string> second = traced_upgrade_calls(path);
    std::remove(path.c_str());
    ASSERT_GT(first.size(), 100u);
    ASSERT_EQ(first.size(), second.size());
    for (std::size_t i = 0; i < first.size(); ++i)
        ASSERT_EQ(first[i], second[i]) << "line " << i + 2;
}

}  // namespace

#endif
