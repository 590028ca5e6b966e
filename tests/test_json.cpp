// flash-tool --json on the virtual bus: standard output is JSON lines only,
// each admitted by the project's schema (checked by Debian's
// python3-jsonschema, scripts/check-json-output), with the run's phases, one
// result whose reason comes from the fixed vocabulary, and the text a person
// would have read: the console text of the same run without --json.
#ifndef _WIN32

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "support.h"

namespace {

std::vector<nlohmann::json> json_lines(const std::string& out)
{
    std::vector<nlohmann::json> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        lines.push_back(nlohmann::json::parse(line, nullptr, false));
    return lines;
}

// scripts/check-json-output's verdict; its complaints in *errors.
bool schema_admits(const std::string& out, bool listing, std::string* errors)
{
    const std::string file = temp_path("json_output.jsonl");
    const std::string err_file = file + ".err";
    std::ofstream(file, std::ios::binary) << out;
    const std::string command = std::string(JSON_PYTHON) + " " + SOURCE_DIR + "/scripts/check-json-output " +
                                (listing ? "--list " : "") + file + " 2>" + err_file;
    const int status = std::system(command.c_str());
    std::ifstream in(err_file);
    *errors = std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    std::remove(file.c_str());
    std::remove(err_file.c_str());
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The phases that ended, "name:result" in order.
std::vector<std::string> ended_phases(const std::vector<nlohmann::json>& lines)
{
    std::vector<std::string> phases;
    for (const nlohmann::json& l : lines)
        if (l.value("event", "") == "phase" && l.value("state", "") == "end")
            phases.push_back(l.value("phase", "") + ":" + l.value("result", ""));
    return phases;
}

struct json_case {
    const char* name;
    std::vector<std::string> args;  // the simulator's and the program's, without --json
    int status;
    const char* reason;
    std::vector<std::string> phases;  // "name:result" as they end
};

class JsonRun : public ::testing::TestWithParam<json_case> {
protected:
    void SetUp() override
    {
        if (std::string(JSON_PYTHON).empty())
            GTEST_SKIP() << "no /usr/bin/python3 with python3-jsonschema";
    }
};

TEST_P(JsonRun, WritesSchemaLinesWithTheRunsPhasesReasonAndText)
{
    const json_case& c = GetParam();
    std::vector<std::string> args = c.args;
    args.push_back("--json");
    const sim_run r = run_sim(args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_EQ(r.err, "") << "everything a person would read is in the result";
    std::string errors;
    EXPECT_TRUE(schema_admits(r.out, false, &errors)) << errors << r.out;

    const std::vector<nlohmann::json> lines = json_lines(r.out);
    ASSERT_FALSE(lines.empty());
    const nlohmann::json& result = lines.back();
    EXPECT_EQ(result.value("reason", ""), c.reason) << r.out;
    EXPECT_EQ(result.value("exit_status", -1), c.status);
    EXPECT_EQ(ended_phases(lines), c.phases) << r.out;
    EXPECT_EQ(lines.front().value("arguments", nlohmann::json()).back(), "--json");

    // The text: what the same run prints without --json, both streams in
    // order, with no key wait (--json waits for none).
    std::vector<std::string> plain_args = c.args;
    plain_args.insert(plain_args.begin(), "-n");
    const sim_run plain = run_sim(plain_args);
    EXPECT_EQ(without_build_date(result.value("text", "")), without_build_date(plain.merged));
}

const std::vector<std::string> UPGRADE_DFU = {"wait:ok", "detach:ok", "wait:ok", "transfer:ok", "program:ok",
                                              "restart:ok"};

INSTANTIATE_TEST_SUITE_P(
    Runs, JsonRun,
    ::testing::Values(
        json_case{"dfu_upgrade", {"-n"}, 0, "ok", UPGRADE_DFU},
        json_case{"report_upgrade", {"--sim-controller=report", "-n"}, 0, "ok",
                  {"transfer:ok", "program:ok", "restart:ok"}},
        json_case{"tqp_upgrade", {"--sim-controller=tqp", "-f", "-n"}, 0, "ok",
                  {"transfer:ok", "program:ok", "restart:ok"}},
        json_case{"no_key_wait", {"--sim-controller=report", "-r"}, 0, "ok", {}},
        json_case{"help", {"-h"}, 0, "ok", {}},
        json_case{"bad_option", {"--bogus", "-n"}, 1, "bad_arguments", {}},
        json_case{"bad_wait", {"--wait", "soon", "-n"}, 1, "bad_arguments", {}},
        json_case{"no_image", {"-i", "/nonexistent/image.dfu", "-n"}, 1, "image_unreadable", {}},
        json_case{"no_controller", {"--sim-controller=none", "-n"}, 1, "no_controller", {}},
        json_case{"busy", {"--sim-held", "-n"}, 1, "busy", {}},
        json_case{"download_stalls", {"--sim-fault=dnload-stall@2", "-n"}, 1, "transfer_failed",
                  {"wait:ok", "detach:ok", "wait:ok", "transfer:transfer_failed", "restart:ok"}},
        json_case{"image_refused", {"--sim-fault=manifest-error", "-n"}, 1, "refused",
                  {"wait:ok", "detach:ok", "wait:ok", "transfer:ok", "program:refused", "restart:ok"}},
        json_case{"report_image_refused", {"--sim-controller=report", "--sim-fault=flash-result=0xFD", "-n"}, 1,
                  "refused", {"transfer:ok", "program:ok", "restart:ok"}},
        json_case{"did_not_restart", {"--sim-fault=restart-never", "-n"}, 1, "did_not_restart",
                  {"wait:ok", "detach:ok", "wait:ok", "transfer:ok", "program:ok", "restart:did_not_restart"}},
        json_case{"never_back", {"--sim-fault=never-back", "-n"}, 1, "lost",
                  {"wait:ok", "detach:ok", "wait:lost"}},
        json_case{"waited_for", {"--sim-controller=none", "--wait", "2", "-n"}, 1, "no_controller",
                  {"wait:no_controller"}}),
    [](const auto& info) { return std::string(info.param.name); });

// -l --json: one object per controller attached, with no transport.
TEST(JsonList, OneObjectPerControllerThenTheResult)
{
    if (std::string(JSON_PYTHON).empty())
        GTEST_SKIP() << "no /usr/bin/python3 with python3-jsonschema";
    const sim_run r = run_sim({"--sim-controller=report", "--sim-serial=TC-7", "-l", "--json"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::string errors;
    EXPECT_TRUE(schema_admits(r.out, true, &errors)) << errors << r.out;
    const std::vector<nlohmann::json> lines = json_lines(r.out);
    ASSERT_EQ(lines.size(), 3u) << r.out;
    EXPECT_EQ(lines[1].value("event", ""), "controller");
    EXPECT_EQ(lines[1].value("serial", ""), "TC-7");
    EXPECT_EQ(lines[1].value("personality", ""), "run-time");
    EXPECT_EQ(lines[1].value("interfaces", nlohmann::json()), nlohmann::json({"DFU on WinUSB", "vendor HID"}));
    EXPECT_TRUE(lines[1].value("transport", nlohmann::json(0)).is_null());

    const sim_run none = run_sim({"--sim-controller=none", "-l", "--json"});
    EXPECT_EQ(none.status, 1);
    EXPECT_TRUE(schema_admits(none.out, true, &errors)) << errors << none.out;
    EXPECT_EQ(json_lines(none.out).back().value("reason", ""), "no_controller");
}

}  // namespace

#endif
