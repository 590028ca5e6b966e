// The trace of a run's seam calls (--trace) and its replay on the virtual
// bus (flash-tool-sim --sim-replay).
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/flash_tool.h"
#include "base/sha256.h"
#include "platform/trace.h"
#include "platform/trace_call.h"
#include "tests/support.h"
#include "tests/support_inprocess.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

std::string hex(const sha256_digest& d)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (std::uint8_t b : d) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

TEST(Sha256, KnownDigests)
{
    const struct {
        std::string text;
        const char* digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        // 56 bytes: the length no longer fits the first padding block.
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(hex(sha256(reinterpret_cast<const std::uint8_t*>(c.text.data()), c.text.size())), c.digest)
            << c.text.size() << " bytes";
}

// Any bytes a device sends go into a trace and come back the same, and the
// trace's lines stay ASCII without a raw control character.
TEST(TraceText, EveryByteRoundTripsAsAnAsciiLine)
{
    std::string all;
    for (int b = 0; b < 256; ++b)
        all += static_cast<char>(b);
    const std::string line = trace_dump(trace_text(all));
    for (const char c : line)
        EXPECT_TRUE(c >= 0x20 && c < 0x7f) << "a raw byte " << static_cast<int>(static_cast<unsigned char>(c));
    std::string back;
    ASSERT_TRUE(trace_bytes(trace_json::parse(line), &back));
    EXPECT_EQ(back, all);
    EXPECT_EQ(trace_dump(trace_text("a\"b\\\x01\xe9")), "\"a\\\"b\\\\\\u0001\\u00e9\"");
    EXPECT_FALSE(trace_bytes(trace_json::parse("\"\\u0100\""), &back)) << "a character past one byte";
    EXPECT_FALSE(trace_bytes(trace_json(5), &back));
}

std::string read_text(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_text(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

void expect_same_run(const sim_run& a, const sim_run& b, const std::string& what)
{
    EXPECT_EQ(a.out, b.out) << what;
    EXPECT_EQ(a.err, b.err) << what;
    EXPECT_EQ(a.status, b.status) << what;
}

// On every transport, in success and in failure: the trace changes nothing
// the run prints, and its replay prints the same again.
TEST(Trace, ARunPrintsTheSameTracedAndReplayed)
{
    const std::vector<std::vector<std::string>> cases = {
        {"--sim-controller=dfu", "-n"},
        {"--sim-controller=report", "-n"},
        {"--sim-controller=tqp", "-f", "-n"},
        {"--sim-controller=bridge", "-n"},
        {"--sim-controller=report", "-r", "-n"},
        {"--sim-controller=tqp", "-f", "-R", "-n"},
        {"--sim-controller=dfu", "--sim-fault=control-fail@40", "-n"},  // a stall in the download
        {"--sim-controller=none", "-n"},
    };
    for (const auto& args : cases) {
        std::string what;
        for (const auto& a : args)
            what += a + " ";
        const std::string trace = temp_path("trace");
        std::vector<std::string> traced = args;
        traced.insert(traced.begin(), {"--trace", trace});
        const sim_run plain = run_sim_once(args);
        const sim_run recorded = run_sim_once(traced);
        expect_same_run(plain, recorded, what);
        const std::string text = read_text(trace);
        EXPECT_EQ(text.rfind("{\"trace\":\"flash-tool\",\"format\":1,", 0), 0u) << what;
        EXPECT_NE(text.find("{\"exit\":" + std::to_string(plain.status) + "}\n"), std::string::npos) << what;
        expect_same_run(plain, run_sim_once({"--sim-replay=" + trace}), what + "(replayed)");
        std::remove(trace.c_str());
    }
}

// The trace must not destroy what the run is to read: a trace path that
// names the image file, by any path, is refused before anything else, in
// every mode; the image stays as it was, and nothing is flashed.
TEST(Trace, ATraceOverTheImageIsRefused)
{
    const std::vector<std::uint8_t> image = dfu_file(3000);
    const std::string fw = temp_path("fw.bin");
    write_file(fw, image);
    const std::size_t slash = fw.find_last_of("/\\");
    const std::string alias = fw.substr(0, slash) + "/./" + fw.substr(slash + 1);  // the same file
    std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {fw, {"-n", "-i", fw, "--trace", fw}},
        {fw, {"--trace=" + alias, "-n", "-i", fw}},
        {fw, {"-n", "--trac", fw, "--image=" + fw, "-r"}},        // -r: the image is not even read
        {fw, {"-n", "-i", fw, "-i", "other.bin", "--trace", fw}},  // an earlier -i counts as well
    };
#ifndef _WIN32
    const std::string link = temp_path("link.bin");
    ASSERT_EQ(symlink(fw.c_str(), link.c_str()), 0);
    const std::string hard = temp_path("hard.bin");
    ASSERT_EQ(::link(fw.c_str(), hard.c_str()), 0);
    cases.push_back({fw, {"-n", "-i", fw, "--trace", link}});
    cases.push_back({hard, {"-n", "-i", hard, "--trace", fw}});
#endif
    for (const auto& [named, args] : cases) {
        std::string what;
        for (const auto& a : args)
            what += a + " ";
        std::string trace;
        for (std::size_t i = 0; i < args.size(); ++i) {
            if (args[i].rfind("--tra", 0) != 0)
                continue;
            const std::size_t eq = args[i].find('=');
            trace = eq == std::string::npos ? args[i + 1] : args[i].substr(eq + 1);
        }
        const sim_run r = run_sim_once(args);
        EXPECT_EQ(r.status, 1) << what;
        EXPECT_EQ(r.out, "") << what;
        EXPECT_EQ(r.err,
                  "flash-tool: cannot write the trace file '" + trace + "': it is the image file '" + named + "'\n")
            << what;
        EXPECT_EQ(read_file(fw), std::vector<unsigned char>(image.begin(), image.end())) << what;
        EXPECT_EQ(r.dump.at("firmware_size"), "4096") << what << ": nothing flashed";
    }
#ifndef _WIN32
    unlink(link.c_str());
    unlink(hard.c_str());
#endif
    std::remove(fw.c_str());
}

// A trace that fails to be written (a full disk) is said once, with the
// file and the reason; the run prints and ends as it would untraced.
TEST(Trace, AFailedTraceWriteIsSaidAndChangesNothingElse)
{
#ifndef _WIN32
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-n"}, {"--sim-controller=report", "-n", "-r"}, {"--sim-controller=none", "-n"}}) {
        const sim_run plain = run_sim_once(args);
        std::vector<std::string> traced = args;
        traced.insert(traced.begin(), {"--trace", "/dev/full"});
        const sim_run r = run_sim_once(traced);
        EXPECT_EQ(r.out, plain.out) << args[0];
        EXPECT_EQ(r.status, plain.status) << args[0];
        EXPECT_EQ(r.err,
                  "flash-tool: warning: the trace file '/dev/full' could not be written: No space left on device\n" +
                      plain.err)
            << args[0];
    }
#endif
}

// A trace that cannot be written stops the run before it begins.
TEST(Trace, AnUnwritableTraceIsRefused)
{
    const sim_run r = run_sim_once({"--trace", "/nonexistent-dir/t.jsonl", "-n"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("flash-tool: cannot write the trace file '/nonexistent-dir/t.jsonl'"), std::string::npos)
        << r.err;
}

class Replay : public ::testing::Test {
protected:
    void SetUp() override
    {
        trace = temp_path("trace");
        ASSERT_EQ(run_sim_once({"--trace=" + trace, "-n"}).status, 0);
        text = read_text(trace);
    }
    void TearDown() override { std::remove(trace.c_str()); }
    sim_run replay_edited(const std::string& from, const std::string& to)
    {
        std::string edited = text;
        const std::size_t at = edited.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos)
            edited.replace(at, from.size(), to);
        write_text(trace, edited);
        return run_sim_once({"--sim-replay=" + trace});
    }
    std::string trace, text;
};

// A run that ends otherwise than the recorded one is a changed behaviour,
// even when every call matched.
TEST_F(Replay, AnotherExitStatusIsADivergence)
{
    const sim_run r = replay_edited("{\"exit\":0}", "{\"exit\":1}");
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("the run ended with exit status 0; the recorded run with 1"), std::string::npos) << r.err;
}

// A recorded answer must fit the room the program gave: a trace is input
// from outside, and must not make the program read past its buffer.
TEST_F(Replay, ACountPastTheBufferIsRefused)
{
    const struct {
        const char* from;
        const char* to;
        const char* key;
    } cases[] = {
        {"\"transferred\":18,\"data\":\"12010002000000401c3f5001130201020301\"",
         "\"transferred\":100000,\"data\":\"12010002000000401c3f5001130201020301\"", "transferred"},
        {"\"transferred\":18,\"data\":\"12010002000000401c3f5001130201020301\"",
         "\"transferred\":18,\"data\":\"1201\"", "data"},
        // 2^32 + 18 would read as 18 if cut to the count's 32 bits.
        {"\"transferred\":18,\"data\":\"12010002000000401c3f5001130201020301\"",
         "\"transferred\":4294967314,\"data\":\"12010002000000401c3f5001130201020301\"", "transferred"},
    };
    for (const auto& c : cases) {
        const sim_run r = replay_edited(c.from, c.to);
        EXPECT_EQ(r.status, 2) << c.key;
        EXPECT_NE(r.err.find(std::string("the result '") + c.key + "' of winusb_get_descriptor"), std::string::npos)
            << r.err;
    }
}

// A recorded answer the program asks for differently, a different program
// name or options: the replay names the call and stops with 2.
TEST_F(Replay, OtherOptionsLeaveTheTraceAtTheirFirstCall)
{
    const sim_run r = run_sim_once({"--sim-replay=" + trace, "-r", "-n"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("the run left the trace at call"), std::string::npos) << r.err;
}

// Traces that are not traces: a clear message and status 2, no crash.
TEST_F(Replay, AnUnreadableTraceIsRefused)
{
    const std::string first_line = text.substr(0, text.find('\n') + 1);
    const struct {
        const char* what;
        std::string content;
        std::string message;
    } cases[] = {
        {"empty", "", "line 1 of the trace"},
        {"not JSON", "hello\n", "is not a trace header"},
        {"later format", "{\"trace\":\"flash-tool\",\"format\":2,\"argv\":[]}\n", "trace format this program does not read"},
        {"call out of order", first_line + "{\"n\":2,\"t\":0,\"call\":\"sleep\",\"in\":{},\"out\":{}}\n", "line 2 of"},
        {"deep nesting", first_line + std::string(64, '[') + "\n", "line 2 of"},
        {"result of the wrong type",
         first_line + "{\"n\":1,\"t\":0,\"call\":\"get_std_input_handle\",\"in\":{},\"out\":{\"return\":\"x\"}}\n",
         "the result 'return' of get_std_input_handle is missing or unusable"},
        {"handle number out of range",
         first_line + "{\"n\":1,\"t\":0,\"call\":\"get_std_input_handle\",\"in\":{},\"out\":{\"return\":1152921504606842880}}\n",
         "the result 'return' of get_std_input_handle is missing or unusable"},
        // Every number is checked against its range: an exit status of 2^32
        // would compare as 0; the smallest 64-bit integer is no status (and
        // is read without overflow); one past 64 bits is no number here.
        {"exit status of 2^32", first_line + "{\"exit\":4294967296}\n", "line 2 of the trace '" + trace +
         "' has an exit status out of range (0 to 255)"},
        {"exit status of -2^63", first_line + "{\"exit\":-9223372036854775808}\n", "exit status out of range"},
        {"number past 64 bits", first_line + "{\"exit\":9223372036854775808}\n", "line 2 of"},
        {"number past any integer", first_line + "{\"exit\":1e400}\n", "line 2 of"},
        {"exit status with a fraction", first_line + "{\"exit\":0.5}\n", "not written as an integer"},
        {"nesting past its bound, closed",
         first_line + "{\"n\":1,\"t\":0,\"call\":\"sleep\",\"in\":{\"a\":" + std::string(8, '[') + std::string(8, ']') +
             "},\"out\":{}}\n",
         "line 2 of the trace '" + trace + "' is not a JSON object"},
        {"a word past U+00FF", "{\"trace\":\"flash-tool\",\"format\":1,\"argv\":[\"flash-tool\",\"\\u20ac\"]}\n",
         "has a command line that is not a list of words"},
        {"a call name that is not a name",
         first_line + "{\"n\":1,\"t\":0,\"call\":\"\\u001b[2J\",\"in\":{},\"out\":{}}\n", "is not a seam call"},
        {"a text past U+00FF",
         first_line + "{\"n\":1,\"t\":0,\"call\":\"get_std_input_handle\",\"in\":{},\"out\":{\"return\":\"\\u20ac\"}}\n",
         "the result 'return' of get_std_input_handle is missing or unusable"},
        {"line past its bound", first_line + "{\"n\":1,\"pad\":\"" + std::string(TRACE_MAX_LINE_BYTES, 'x') + "\"}\n",
         "line 2 of the trace '" + trace + "' is longer than 8 MiB"},
    };
    for (const auto& c : cases) {
        write_text(trace, c.content);
        const sim_run r = run_sim_once({"--sim-replay=" + trace});
        EXPECT_EQ(r.status, 2) << c.what;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << ": " << r.err;
    }
    const sim_run missing = run_sim_once({"--sim-replay=/nonexistent-dir/t.jsonl"});
    EXPECT_EQ(missing.status, 2);
    EXPECT_NE(missing.err.find("cannot read the trace"), std::string::npos) << missing.err;
}

// Only a regular file of at most 256 MiB is read as a trace: a device would
// be read for ever (or until memory runs out), a FIFO would block.
TEST(ReplayFile, WhatIsNotARegularFileOrIsTooLargeIsRefused)
{
#ifndef _WIN32
    const std::string dir = temp_path("dir");
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    const std::string fifo = temp_path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string huge = temp_path("huge.jsonl");
    write_text(huge, "");
    ASSERT_EQ(truncate(huge.c_str(), static_cast<off_t>(TRACE_MAX_BYTES) + 1), 0);  // sparse
    const struct {
        std::string path;
        std::string why;
    } cases[] = {
        {"/dev/zero", "it is not a regular file"},
        {fifo, "it is not a regular file"},
        {dir, "it is a directory"},
        {huge, "it is larger than 256 MiB, more than any trace"},
    };
    for (const auto& c : cases) {
        const sim_run r = run_sim_once({"--sim-replay=" + c.path});
        EXPECT_EQ(r.status, 2) << c.path;
        EXPECT_EQ(r.out, "") << c.path;
        EXPECT_EQ(r.err, "flash-tool-sim: cannot read the trace '" + c.path + "': " + c.why + "\n");
    }
    rmdir(dir.c_str());
    unlink(fifo.c_str());
    unlink(huge.c_str());
#endif
}

// A replay writes nothing the person replaying did not ask for: the
// recorded command line loses its --trace in every spelling the option
// parser takes, so a trace cannot make its replay overwrite a file.
TEST_F(Replay, TheRecordedTraceOptionIsLeftOutInEverySpelling)
{
    const std::string victim = temp_path("victim");
    const std::string recorded = trace_dump(trace_text("--trace=" + trace));
    ASSERT_NE(text.find(recorded), std::string::npos);
    const sim_run plain = run_sim_once({"-n"});
    const std::vector<std::vector<std::string>> spellings = {
        {"--trace", victim}, {"--trace=" + victim}, {"--trac=" + victim}, {"--tra", victim},
        {"--t=" + victim},   {"--t", victim},       {"--tr=" + victim, "--trace", victim + "2"},
    };
    for (const auto& words : spellings) {
        std::string json;
        for (const std::string& w : words)
            json += (json.empty() ? "" : ",") + trace_dump(trace_text(w));
        const sim_run r = replay_edited(recorded, json);
        EXPECT_EQ(r.status, 0) << json << "\n" << r.err;
        EXPECT_EQ(r.out, plain.out) << json;
        EXPECT_FALSE(std::ifstream(victim).good()) << json << ": the replay wrote the file";
        EXPECT_FALSE(std::ifstream(victim + "2").good()) << json << ": the replay wrote the file";
        write_text(trace, text);
    }
}

// The parser decides which words --trace took, as in the run: an option's
// argument that looks like it is not one, nor a word after "--".
TEST(ReplayWords, OnlyTheWordsTheTraceOptionTookAreLeftOut)
{
    using words = std::vector<std::string>;
    const struct {
        words recorded;
        words replayed;
    } cases[] = {
        {{"flash-tool", "--trace", "t", "-n"}, {"flash-tool", "-n"}},
        {{"flash-tool", "-n", "--tr=t"}, {"flash-tool", "-n"}},
        {{"flash-tool", "stray", "--t", "t", "more", "-r"}, {"flash-tool", "stray", "more", "-r"}},
        {{"flash-tool", "--t", "t", "--trace=u", "-r"}, {"flash-tool", "-r"}},
        {{"flash-tool", "-i", "--trace", "-n"}, {"flash-tool", "-i", "--trace", "-n"}},  // an image so named
        {{"flash-tool", "-ni", "--trace"}, {"flash-tool", "-ni", "--trace"}},
        {{"flash-tool", "-S--trace=t"}, {"flash-tool", "-S--trace=t"}},
        {{"flash-tool", "--", "--trace", "t"}, {"flash-tool", "--", "--trace", "t"}},
        {{"flash-tool", "-n", "--trace"}, {"flash-tool", "-n", "--trace"}},  // no file: a parser error
        {{"flash-tool"}, {"flash-tool"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(flash_tool_replay_words(c.recorded), c.replayed) << c.recorded.back();
}

#ifndef _WIN32
// The replay's stop returns: the run goes on against the empty bus, ends
// through its own failure path and releases what it opened, and the
// verdict is 2. So one process can replay trace after trace (the fuzzer).
TEST_F(Replay, AStoppedReplayReturnsAndLeavesNothingOpen)
{
    const std::string first_dnload = text.substr(text.find("\"setup\":\"2101"), 40);
    std::string other_block = first_dnload;
    other_block[12] = '7';
    const std::string cut = text.substr(0, text.size() / 2);
    const struct {
        const char* what;
        std::string trace;
        const char* message;
    } cases[] = {
        {"a call that differs", std::string(text).replace(text.find(first_dnload), first_dnload.size(), other_block),
         "the run left the trace at call"},
        {"a result it cannot use",
         std::string(text).replace(text.find("\"transferred\":18,"), 17, "\"transferred\":4294967314,"),
         "the result 'transferred' of winusb_get_descriptor is missing or unusable"},
        {"a trace cut short", cut, "nothing more (the recorded run was stopped here)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fresh_bus();
        std::string error;
        ASSERT_TRUE(trace_replay_load(c.trace, "edited.jsonl", &error)) << error;
        const std::vector<std::string> words = flash_tool_replay_words(trace_replay_argv());
        const inprocess_run r = run_in_process(std::vector<std::string>(words.begin() + 1, words.end()));
        EXPECT_EQ(trace_replay_stop(r.status), 2);
        EXPECT_NE(r.text.find(c.message), std::string::npos) << r.text;
        EXPECT_EQ(r.status, 1) << "the run failed as with a controller gone";
        EXPECT_EQ(sim_bus_open_objects(), 0);
    }
}
#endif

}  // namespace
