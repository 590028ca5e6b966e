// Whole runs of flash-tool-sim against controllers as real bootloaders are:
// restart detaches that leave the controller in its bootloader, the strict
// generic bootloader, programming times against the fixed manifestation
// poll, states left by an earlier run, and single-bank flash interrupted on
// each transport and finished by a second run that starts from the state
// file.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support.h"

namespace {

const std::vector<unsigned char>& builtin()
{
    static const std::vector<unsigned char> image = read_file(BUILTIN_IMAGE_FILE);
    return image;
}

bool holds_builtin(const sim_run& r)
{
    return r.dump.at("firmware_hash") == hash_hex(builtin()) && r.dump.at("firmware_valid") == "1";
}

bool failed(const sim_run& r)
{
    return r.status == 1 && r.out.find(FAILURE_BANNER) != std::string::npos &&
           r.out.find(SUCCESS_BANNER) == std::string::npos;
}

// Every wait gives up after 601 probes 100 ms apart; a run that fails ends
// well inside a few of them.
constexpr long BOUND_MS = 3 * 61000;

long clock_ms(const sim_run& r) { return std::stol(r.dump.at("clock_ms")); }

}  // namespace

// A restart detach that the DFU-mode controller stalls (error 31 counts as
// sent) leaves it in its bootloader: the run must not report success.
TEST(DfuRecovery, RestartDetachThatLeavesTheBootloaderFails)
{
    for (const std::vector<std::string>& args : {std::vector<std::string>{"-n", "--sim-fault=detach-stall@2"},
                                                 std::vector<std::string>{"-R", "-n", "--sim-fault=detach-stall@2"}}) {
        SCOPED_TRACE(args[0]);
        const sim_run r = run_sim(args);
        EXPECT_TRUE(failed(r)) << r.out;
        EXPECT_NE(r.err, "");
        EXPECT_EQ(r.dump.at("mode"), "dfu");
        EXPECT_LT(clock_ms(r), BOUND_MS);
    }
}

// Without restart the controller is expected to stay in DFU mode: nothing changes.
TEST(DfuRecovery, SkipResetStillEndsInDfuModeWithSuccess)
{
    const sim_run r = run_sim({"-n", "-s"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.dump.at("mode"), "dfu");
    EXPECT_TRUE(holds_builtin(r));
}

// A generic DFU 1.1 bootloader refuses blocks sent back to back: the run
// fails in bounded time, and the controller keeps its firmware.
TEST(DfuRecovery, StrictBootloaderFailsTheUpgradeWithTheBanner)
{
    for (const char* reset : {"-n", "-s"}) {
        SCOPED_TRACE(reset);
        const sim_run r = run_sim({"-n", reset, "--sim-fault=strict"});
        EXPECT_TRUE(failed(r)) << r.out;
        EXPECT_NE(r.out.find("[ERROR: Communication error (4)]"), std::string::npos);
        EXPECT_EQ(r.dump.at("firmware_size"), "4096");
        EXPECT_LT(clock_ms(r), BOUND_MS);
    }
}

// The strict bootloader stalls DFU_DETACH in DFU mode, so an information or
// restart run leaves it in its bootloader.
TEST(DfuRecovery, StrictBootloaderInformationRunFails)
{
    for (const char* mode : {"-r", "-R"}) {
        SCOPED_TRACE(mode);
        const sim_run r = run_sim({"-n", mode, "--sim-fault=strict"});
        EXPECT_TRUE(failed(r)) << r.out;
        EXPECT_LT(clock_ms(r), BOUND_MS);
    }
}

// The host polls manifestation every 100 ms whatever bwPollTimeout says; a
// controller that takes the time it announced answers late, or not within
// the control time-out.
TEST(DfuRecovery, ManifestationPollAgainstProgrammingTimes)
{
    struct row {
        const char* faults;
        int polls;  // dots after "Flashing: "
        bool success;
    } rows[] = {
        {"manifest-ms=50", 1, true},
        {"manifest-ms=50,poll-timeout=50,poll-naks", 1, true},
        {"manifest-ms=3000,poll-timeout=3000,poll-naks", 2, true},
        {"manifest-ms=30000", 300, true},
        // The second poll waits past the 5 s control time-out.
        {"manifest-ms=8000,poll-timeout=8000,poll-naks", 1, false},
    };
    for (const row& w : rows) {
        SCOPED_TRACE(w.faults);
        const sim_run r = run_sim({"-n", std::string("--sim-fault=") + w.faults});
        EXPECT_NE(r.out.find("Flashing: " + std::string(static_cast<std::size_t>(w.polls), '.') + "\n"),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(r.status, w.success ? 0 : 1);
        if (w.success) {
            EXPECT_TRUE(holds_builtin(r));
        } else {
            EXPECT_TRUE(failed(r));
            EXPECT_NE(r.out.find("[ERROR: Communication error (5)]"), std::string::npos);
        }
        EXPECT_LT(clock_ms(r), BOUND_MS);
    }
}

// An earlier run may leave the bootloader in any DFU 1.1 state; these the
// recovery brings back to dfuIDLE today.
TEST(DfuRecovery, UpgradeFromTheStatesTheRecoveryHandles)
{
    for (const char* state : {"idle", "dnload-idle", "upload-idle", "error"}) {
        SCOPED_TRACE(state);
        const sim_run r = run_sim({"-n", std::string("--sim-fault=start-dfu,start-state=") + state});
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(holds_builtin(r));
    }
}

// The others: a download left waiting for its status, a block being
// written, a manifestation under way.
TEST(DfuRecovery, UpgradeFromEveryOtherState)
{
    for (const char* state : {"dnload-sync", "dnbusy", "manifest-sync", "manifest"}) {
        SCOPED_TRACE(state);
        const sim_run r =
            run_sim({"-n", std::string("--sim-fault=start-dfu,manifest-ms=2000,start-state=") + state});
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(holds_builtin(r));
    }
}

// Single-bank flash, the controller unplugged for good in each phase of the
// first run: that run fails with the banner in bounded time, the controller
// is left without firmware (so it boots in DFU mode), and a second run from
// the state file puts the whole image in.
TEST(DfuRecovery, InterruptedSingleBankFlashIsFinishedByASecondRun)
{
    struct row {
        const char* what;
        std::vector<std::string> args;
        const char* unplug_at;  // virtual ms into the first run
    } rows[] = {
        {"DFU, download", {"--sim-controller=dfu"}, "1000"},
        {"DFU, manifestation", {"--sim-controller=dfu", "--sim-fault=manifest-ms=2000"}, "2500"},
        {"report protocol, image transfer", {"--sim-controller=report"}, "700"},
        {"report protocol, flashing", {"--sim-controller=report"}, "1600"},
        {"TQP, image transfer", {"--sim-controller=tqp", "-f"}, "1500"},
    };
    for (const row& w : rows) {
        SCOPED_TRACE(w.what);
        const std::string state = temp_path("interrupted_state");
        std::remove(state.c_str());
        std::vector<std::string> first = w.args;
        first.insert(first.end(), {"-n", "--sim-state=" + state,
                                   std::string("--sim-fault=single-bank,unplug-at=") + w.unplug_at});
        const sim_run a = run_sim_once(first);
        EXPECT_TRUE(failed(a)) << a.out;
        EXPECT_EQ(a.dump.at("firmware_valid"), "0");
        EXPECT_EQ(a.dump.at("attached"), "0");
        EXPECT_LT(clock_ms(a), BOUND_MS);

        std::vector<std::string> second = w.args;
        second.insert(second.end(), {"-n", "--sim-state=" + state});
        const sim_run b = run_sim_once(second);
        EXPECT_EQ(b.status, 0) << b.out;
        EXPECT_TRUE(holds_builtin(b));
        EXPECT_EQ(b.dump.at("mode"), "runtime");
        std::remove(state.c_str());
    }
}

// Report and TQP programming run on the controller's clock: a host that
// stops asking midway (a reply that never comes) fails its run, but the
// controller finishes writing and keeps the image. (DFU manifestation: the
// controller tests and the umockdev bed.)
TEST(DfuRecovery, ProgrammingGoesOnWhenTheHostStopsAsking)
{
    const std::vector<std::string> rows[] = {
        {"--sim-controller=report", "--sim-fault=reply-fail=flash-status@2"},
        {"--sim-controller=tqp", "-f", "--sim-fault=tqp-silent=0xE5@2"},
    };
    for (const std::vector<std::string>& args : rows) {
        SCOPED_TRACE(args[0]);
        std::vector<std::string> all = args;
        all.push_back("-n");
        const sim_run r = run_sim_once(all);
        EXPECT_TRUE(failed(r)) << r.out;
        EXPECT_TRUE(holds_builtin(r));
    }
}
