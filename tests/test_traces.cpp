// Runs recorded in the field or on the umockdev bed (tests/traces/, one
// directory a case), served back on the virtual bus: the program of today
// must print what the recorded run printed and end as it ended. A case is
// trace.jsonl, the recorded stdout.txt, stderr.txt and status, the image
// the run read, and optionally `args`: the command line to replay with, one
// word a line, where the recorded one named the image by another path.
#include "support.h"

#ifndef _WIN32
#include <sys/wait.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const fs::path TRACES = fs::path(SOURCE_DIR) / "tests" / "traces";
const char* const TRACE_FILE = "trace.jsonl";

std::string text_of(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_text(const fs::path& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary);
    out << text;
}

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::vector<std::string> case_names()
{
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(TRACES, ec))
        if (fs::exists(entry.path() / TRACE_FILE))
            names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

sim_run replay(const fs::path& dir)
{
    std::vector<std::string> args{std::string("--sim-replay=") + TRACE_FILE};
    if (fs::exists(dir / "args"))
        for (const std::string& word : lines_of(text_of(dir / "args")))
            args.push_back(word);
    return run_sim_in(dir.string(), args);
}

// The replay of the case in dir against what the recorded run printed.
void expect_replays_as_recorded(const fs::path& dir)
{
    const sim_run r = replay(dir);
    EXPECT_EQ(without_build_date(r.out), without_build_date(text_of(dir / "stdout.txt")));
    EXPECT_EQ(without_build_date(r.err), without_build_date(text_of(dir / "stderr.txt")));
    EXPECT_EQ(r.status, std::atoi(text_of(dir / "status").c_str()));
}

class RecordedRun : public ::testing::TestWithParam<std::string> {};

TEST_P(RecordedRun, ReplaysAsRecorded) { expect_replays_as_recorded(TRACES / GetParam()); }

INSTANTIATE_TEST_SUITE_P(Traces, RecordedRun, ::testing::ValuesIn(case_names()), [](const auto& info) {
    std::string name = info.param;
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return name;
});

// A recorded case copied to a scratch directory, there to be spoilt or
// made over.
class TraceScratch : public ::testing::Test {
protected:
    fs::path dir = temp_path("trace-case");
    std::vector<std::string> lines;  // the trace's, without their line ends

    void copy_case(const char* name)
    {
        fs::create_directories(dir);
        for (const auto& entry : fs::directory_iterator(TRACES / name))
            fs::copy_file(entry.path(), dir / entry.path().filename());
        lines = lines_of(text_of(dir / TRACE_FILE));
        ASSERT_GT(lines.size(), 2u);
    }
    void TearDown() override
    {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    // The call number of a trace line ("n").
    static std::string call_number(const std::string& line)
    {
        const std::size_t at = line.find("\"n\":") + 4;
        return line.substr(at, line.find(',', at) - at);
    }
    void expect_stdout_is_a_beginning(const sim_run& r)
    {
        const std::string recorded = without_build_date(text_of(dir / "stdout.txt"));
        const std::string replayed = without_build_date(r.out);
        EXPECT_EQ(recorded.compare(0, replayed.size(), replayed), 0) << replayed;
    }
};

// One byte of the first DNLOAD setup packet changed: the replay stops at
// that call, names it and its line, and shows both packets.
TEST_F(TraceScratch, AChangedSetupPacketStopsTheReplayAtItsCall)
{
    copy_case("dfu_upgrade");
    const std::string dnload = "\"setup\":\"2101";
    const auto it = std::find_if(lines.begin(), lines.end(),
                                 [&](const std::string& l) { return l.find(dnload) != std::string::npos; });
    ASSERT_NE(it, lines.end());
    const std::size_t line_number = static_cast<std::size_t>(it - lines.begin()) + 1;
    const std::size_t at = it->find(dnload) + dnload.size();
    const std::string asked = it->substr(at - dnload.size(), dnload.size() + 12);
    (*it)[at + 1] = (*it)[at + 1] == '7' ? '8' : '7';  // wValue, the block number
    const std::string recorded = it->substr(at - dnload.size(), dnload.size() + 12);
    std::string text;
    for (const std::string& l : lines)
        text += l + "\n";
    write_text(dir / TRACE_FILE, text);

    const sim_run r = replay(dir);
    EXPECT_EQ(r.status, 2);
    const std::vector<std::string> err = lines_of(r.err);
    ASSERT_EQ(err.size(), 3u) << r.err;
    EXPECT_EQ(err[0], "flash-tool-sim: the run left the trace at call " + call_number(*it) + " (line " +
                          std::to_string(line_number) + " of trace.jsonl):");
    EXPECT_EQ(err[1].rfind("  recorded: winusb_control_transfer {", 0), 0u) << err[1];
    EXPECT_NE(err[1].find(recorded), std::string::npos) << err[1];
    EXPECT_EQ(err[2].rfind("  asked:    winusb_control_transfer {", 0), 0u) << err[2];
    EXPECT_NE(err[2].find(asked), std::string::npos) << err[2];
    expect_stdout_is_a_beginning(r);
}

// A run killed while its trace was being written leaves half a line: the
// replay goes up to it, and the call it was writing is where it stops.
TEST_F(TraceScratch, ATraceCutMidLineReplaysToTheCutThenStops)
{
    copy_case("tqp_upgrade");
    const std::size_t cut = lines.size() / 2;  // 0-based: the line cut short
    std::string text;
    for (std::size_t i = 0; i < cut; ++i)
        text += lines[i] + "\n";
    text += lines[cut].substr(0, lines[cut].size() / 2);
    write_text(dir / TRACE_FILE, text);

    const sim_run r = replay(dir);
    EXPECT_EQ(r.status, 2);
    const std::vector<std::string> err = lines_of(r.err);
    ASSERT_EQ(err.size(), 3u) << r.err;
    EXPECT_EQ(err[0], "flash-tool-sim: the run left the trace at call " + call_number(lines[cut]) + " (trace.jsonl):");
    EXPECT_EQ(err[1], "  recorded: nothing more (the recorded run was stopped here)");
    EXPECT_EQ(err[2].rfind("  asked:    ", 0), 0u) << err[2];
    expect_stdout_is_a_beginning(r);
}

#ifndef _WIN32
// A technician's trace from Windows names the image by its full path there,
// and the console text comes with CRLF line ends: the script keeps the
// image by its base name, replays with a command line naming that, and
// expects the "Read file" line to say so.
TEST_F(TraceScratch, TraceToTestMakesACaseOfAUsersTrace)
{
    copy_case("report_upgrade");
    std::string header = lines[0];
    const std::string image_word = "\"small.dfu\"";
    ASSERT_NE(header.find(image_word), std::string::npos) << header;
    header.replace(header.find(image_word), image_word.size(), "\"C:\\\\Firmware\\\\small.dfu\"");
    std::string trace = header + "\n";
    for (std::size_t i = 1; i < lines.size(); ++i)
        trace += lines[i] + "\n";
    write_text(dir / "user.jsonl", trace);
    std::string console;
    for (std::string line : lines_of(text_of(dir / "stdout.txt"))) {
        if (line.rfind("Read file: <small.dfu>", 0) == 0)
            line.replace(0, 22, "Read file: <C:\\Firmware\\small.dfu>");
        console += line + "\r\n";
    }
    write_text(dir / "console.txt", console);

    const fs::path cases = dir / "cases";
    const std::string command = std::string(SOURCE_DIR) + "/scripts/trace-to-test " + (dir / "user.jsonl").string() +
                                " --image " + (dir / "small.dfu").string() + " --stdout " +
                                (dir / "console.txt").string() + " --into " + cases.string() +
                                " --sim " FLASH_TOOL_SIM " >" + (dir / "log").string() + " 2>&1";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text_of(dir / "log");

    const fs::path made = cases / "user";
    EXPECT_EQ(text_of(made / "args"), "-i\nsmall.dfu\n-n\n");
    EXPECT_EQ(text_of(made / "small.dfu"), text_of(dir / "small.dfu"));
    EXPECT_EQ(text_of(made / "stdout.txt"), text_of(dir / "stdout.txt"));
    EXPECT_EQ(text_of(made / "status"), "0\n");
    expect_replays_as_recorded(made);
}
#endif

}  // namespace
