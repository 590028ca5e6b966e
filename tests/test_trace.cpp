// The trace of a run's seam calls (--trace) and its replay on the virtual
// bus (flash-tool-sim --sim-replay).
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/sha256.h"
#include "tests/support.h"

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
        const char* message;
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

}  // namespace
