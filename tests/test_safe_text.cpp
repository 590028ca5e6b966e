// What a controller sends is data, not terminal control: its texts reach the
// console with every control character shown escaped, and well-behaved
// texts print as they are.
#include <gtest/gtest.h>

#include <string>

#include "base/safe_text.h"
#include "support.h"

namespace {

struct text_case {
    const char* name;
    std::string in;
    bool multi_line;
    std::string console;
};

class SafeText : public ::testing::TestWithParam<text_case> {};

TEST_P(SafeText, ShowsControlCharactersEscaped)
{
    EXPECT_EQ(safe_text_console(GetParam().in, GetParam().multi_line), GetParam().console);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, SafeText,
    ::testing::Values(
        text_case{"plain", "OV2C7F0012", false, "OV2C7F0012"},
        text_case{"escape_sequences", "AB\x1b[2J\x1b[31mEVIL\a", false, "AB\\x1b[2J\\x1b[31mEVIL\\x07"},
        text_case{"line_ends_kept", "line 1\nline 2\r\nend\n", true, "line 1\nline 2\r\nend\n"},
        text_case{"line_ends_of_one_line", "a\nb", false, "a\\x0ab"},
        text_case{"lone_return", "100%\rspoofed", true, "100%\\x0dspoofed"},
        text_case{"tab_nul_del", std::string("a\tb\0c\x7f", 6), true, "a\\x09b\\x00c\\x7f"},
        text_case{"utf8_kept", "Kalibrierung \xc3\xa4 \xe2\x9c\x93", false, "Kalibrierung \xc3\xa4 \xe2\x9c\x93"},
        text_case{"c1_in_utf8", "x\xc2\x9b" "31m", false, "x\\xc2\\x9b31m"},
        text_case{"c1_raw_byte", "x\x9b" "31m\xe9", false, "x\\x9b31m\xe9"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SafeTextUtf8, KeepsUtf8AndReadsOtherBytesAsLatin1)
{
    EXPECT_EQ(safe_text_utf8("caf\xc3\xa9"), "caf\xc3\xa9");
    EXPECT_EQ(safe_text_utf8("caf\xe9"), "caf\xc3\xa9");
    EXPECT_EQ(safe_text_utf8("\x1b[2J"), "\x1b[2J");  // JSON escapes it
}

#ifndef _WIN32
// A controller whose serial number holds escape sequences: no run, on any
// transport, lets a control character of it reach the terminal; --json
// carries it as a JSON string.
TEST(HostileController, ItsTextsReachTheConsoleEscaped)
{
    const std::string serial = "AB\x1b[2J\x1b[31mEVIL\a";
    struct hostile_run {
        std::vector<std::string> args;
        bool shows_serial;  // the DFU bootloader's information text
    };
    // (The virtual bus keeps no such serial number in the instance ID, as
    // Windows keeps none: the list shows it on Linux, LinuxBackend's test.)
    const std::vector<hostile_run> runs = {
        {{"--sim-controller=report", "-l"}, false},
        {{"--sim-controller=dfu", "-r", "-n"}, true},
        {{"--sim-controller=dfu", "-n"}, false},
        {{"--sim-controller=report", "-r", "-n"}, false},
        {{"--sim-controller=tqp", "-f", "-r", "-n"}, false},
    };
    for (hostile_run run : runs) {
        std::vector<std::string> args = run.args;
        args.push_back("--sim-serial=" + serial);
        const sim_run r = run_sim(args);
        SCOPED_TRACE(args[0] + " " + args[1]);
        if (run.shows_serial) {
            EXPECT_NE(r.merged.find("AB\\x1b[2J\\x1b[31mEVIL\\x07"), std::string::npos) << r.merged;
        }
        for (char c : r.merged)
            EXPECT_FALSE((static_cast<unsigned char>(c) < 0x20 && c != '\n') || c == 0x7f)
                << "a raw control character " << static_cast<int>(c) << " in:\n" << r.merged;
    }
}
#endif

}  // namespace
