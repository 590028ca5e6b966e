// One rule for every restart, on every transport, after an upgrade and with
// -R: the run succeeds only when the controller left the bus and came back
// running its firmware. Each case runs in this process on virtual time; a
// controller left in its bootloader must be recovered by the next -n run.
#ifndef _WIN32

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sim/sim_bus.h"
#include "sim/sim_controller.h"
#include "support.h"
#include "support_inprocess.h"

namespace {

const std::string DID_NOT_RESTART = "\nERROR: Device did not restart.\n";
const std::string IN_UPGRADE_MODE = "\nERROR: Device restarted in upgrade mode.\n";

const std::vector<unsigned char>& image()
{
    static const std::vector<unsigned char> bytes = read_file(BUILTIN_IMAGE_FILE);
    return bytes;
}

// Left in its bootloader: the next `flash-tool -n` writes its firmware.
void expect_next_run_recovers(sim_controller& c)
{
    EXPECT_EQ(c.mode, SIM_MODE_DFU);
    const inprocess_run again = run_in_process({"-n"});
    EXPECT_EQ(again.status, 0) << again.text;
    EXPECT_EQ(c.firmware, image());
    EXPECT_EQ(c.mode, SIM_MODE_RUNTIME);
    EXPECT_EQ(sim_bus_open_objects(), 0);
}

// A run with these faults that fails and leaves nothing open, then the
// next `flash-tool -n`, which must write the firmware: the first run's text.
std::string failed_run_then_recovery(const char* kind, const char* faults, const std::vector<std::string>& args)
{
    sim_controller controller;
    put_on_fresh_bus(controller, kind, faults);
    const inprocess_run r = run_in_process(args);
    EXPECT_EQ(r.status, 1) << r.text;
    EXPECT_EQ(sim_bus_open_objects(), 0);
    expect_next_run_recovers(controller);
    sim_bus_reset();
    return r.text;
}

struct transport {
    const char* kind;  // the simulated controller
    std::vector<std::string> args;
    const char* back;  // the line that shows it back with its firmware
    // How the run ends when the controller left and never came back: after
    // an upgrade, and with -R.
    std::string gone_upgrade;
    std::string gone_reset;
};

enum expected { RESTARTED, NEVER_LEFT, IN_DFU_MODE, GONE };

struct restart_case {
    const char* what;
    const char* faults;
    expected upgrade;  // after an upgrade
    expected reset;    // with -R
    std::uint64_t at_least_us = 0;  // the run lasts at least this long: it saw the controller leave
    // The DFU run's faults where they differ: a DFU run that starts in its
    // bootloader has the restart for its only departure.
    const char* dfu_faults = nullptr;
};

// 300 ms: how long the controller stays off the bus when it restarts.
constexpr std::uint64_t BACK_US = 300'000;
// The whole wait: the pause, then 601 probes 100 ms apart.
constexpr std::uint64_t WHOLE_WAIT_US = 500'000 + 601 * 100'000;

const restart_case CASES[] = {
    {"leaves at once", "", RESTARTED, RESTARTED},
    {"lingers 0.5 s after answering", "restart-linger=500", RESTARTED, RESTARTED, 500'000 + BACK_US},
    {"lingers 1 s after answering", "restart-linger=1000", RESTARTED, RESTARTED, 1'000'000 + BACK_US},
    {"lingers 3 s after answering", "restart-linger=3000", RESTARTED, RESTARTED, 3'000'000 + BACK_US},
    {"never leaves", "restart-never", NEVER_LEFT, NEVER_LEFT},
    // An upgrade gives it its application back; a restart alone does not.
    {"comes back in DFU mode, no application", "no-application", RESTARTED, IN_DFU_MODE},
    {"restarts before answering", "restart-early", RESTARTED, RESTARTED},
    {"never comes back", "never-back", GONE, GONE, WHOLE_WAIT_US, "start-dfu,never-back"},
};

void run_case(const transport& t, const restart_case& c, bool reset)
{
    SCOPED_TRACE(std::string(t.kind) + (reset ? " -R: " : " upgrade: ") + c.what);
    sim_controller controller;
    const bool dfu = std::string(t.kind) == "dfu";
    put_on_fresh_bus(controller, t.kind, dfu && c.dfu_faults ? c.dfu_faults : c.faults);
    const std::vector<unsigned char> factory = controller.firmware;

    std::vector<std::string> args = t.args;
    args.push_back("-n");
    if (reset)
        args.push_back("-R");
    const inprocess_run r = run_in_process(args);
    const expected want = reset ? c.reset : c.upgrade;
    if (want == RESTARTED) {
        EXPECT_EQ(r.status, 0) << r.text;
        EXPECT_NE(r.text.find(t.back + std::string(SUCCESS_BANNER)), std::string::npos) << r.text;
        EXPECT_GE(sim_bus_now_us(), c.at_least_us) << "it must have seen the controller leave";
        EXPECT_EQ(controller.mode, SIM_MODE_RUNTIME);
    } else if (want == GONE) {
        EXPECT_EQ(r.status, 1) << r.text;
        const std::string& end = reset ? t.gone_reset : t.gone_upgrade;
        EXPECT_EQ(r.text.substr(r.text.size() - std::min(r.text.size(), end.size())), end) << r.text;
        EXPECT_GE(sim_bus_now_us(), c.at_least_us) << "it must have waited the whole wait";
    } else {
        EXPECT_EQ(r.status, 1) << r.text;
        const std::string& line = want == NEVER_LEFT ? DID_NOT_RESTART : IN_UPGRADE_MODE;
        EXPECT_NE(r.text.find(line + "\n" + FAILURE_BANNER), std::string::npos) << r.text;
        EXPECT_EQ(r.text.find(SUCCESS_BANNER), std::string::npos);
    }
    EXPECT_EQ(controller.firmware, reset ? factory : image());
    EXPECT_EQ(sim_bus_open_objects(), 0);

    if (controller.mode == SIM_MODE_DFU) {
        controller.restart_never = false;  // it behaves from now on
        expect_next_run_recovers(controller);
    }
    sim_bus_reset();
}

TEST(Restart, EveryTransportCountsARestartOnlyWhenTheControllerLeftAndCameBackWithItsFirmware)
{
    const std::string wait_failed = "Waiting for Ovandrel device to appear." + std::string(601, '.') + " [FAIL]\n";
    const transport transports[] = {
        {"dfu", {}, " [OK - 3f1c:0150 v0213]\n\n",
         wait_failed + "\nERROR: Could not upgrade device.\n\n" + FAILURE_BANNER,
         wait_failed + "\nERROR: Could not get read info from device.\n\n" + FAILURE_BANNER},
        {"report", {}, " [OK - 3f1c:0150]\n\n", wait_failed + "ERROR: Could not upgrade device.\n\n" + FAILURE_BANNER,
         wait_failed + "\n" + FAILURE_BANNER},
        {"tqp", {"-f"}, "* Wait for boot  [OK - 3f1c:0150]\n", std::string("* Wait for boot  [FAIL]\n") + FAILURE_BANNER,
         std::string("* Wait for boot  [FAIL]\n") + FAILURE_BANNER},
    };
    for (const transport& t : transports)
        for (const restart_case& c : CASES)
            for (bool reset : {false, true})
                run_case(t, c, reset);
}

// A serial number with '&' in it is one Windows keeps (the bus models
// Windows): -S selects the controller, and the restart finds it again by it.
TEST(Restart, ASerialNumberWithAnAmpersandSelectsAndIsKnownAgainAfterTheRestart)
{
    for (const char* kind : {"dfu", "report", "tqp"}) {
        SCOPED_TRACE(kind);
        sim_controller controller;
        controller.serial = "OV&2C7F";
        put_on_fresh_bus(controller, kind, "");
        std::vector<std::string> args = {"-n", "-S", "OV&2C7F"};
        if (std::string(kind) == "tqp")
            args.push_back("-f");
        const inprocess_run r = run_in_process(args);
        EXPECT_EQ(r.status, 0) << r.text;
        EXPECT_EQ(controller.firmware, image());
        EXPECT_LT(sim_bus_now_us(), 30'000'000u) << "it must not have waited out the restart";
        sim_bus_reset();
    }
}

// A DFU-mode detach that the controller stalls counts as sent (devices
// that reset at once answer it so), but this one stays in its bootloader:
// a dot per probe while only the DFU-mode device is seen, then the failure.
TEST(Restart, AStalledDetachBackToTheFirmwareIsNoRestart)
{
    for (bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "-R" : "upgrade");
        const std::string text = failed_run_then_recovery(
            "dfu", "detach-stall@2", reset ? std::vector<std::string>{"-n", "-R"} : std::vector<std::string>{"-n"});
        EXPECT_NE(text.find("Detaching DFU device\nWaiting for Ovandrel device to appear." + std::string(601, '.') +
                            DID_NOT_RESTART + "\n" + FAILURE_BANNER),
                  std::string::npos)
            << text;
    }
}

// A manifestation poll that failed: the controller may still be writing its
// flash, so the run does not detach it; the next run waits out what is left
// and writes the whole image.
TEST(Restart, NoDetachAfterAFailedManifestationPollAndTheNextRunRecovers)
{
    const std::string text = failed_run_then_recovery("dfu", "manifest-status-fail@2,manifest-polls=20", {"-n"});
    EXPECT_EQ(text.find("Detaching DFU device"), std::string::npos) << text;
}

// An upgrade whose flash step failed after it erased the application: the
// restart brings the controller back in its bootloader.
TEST(Restart, AReportUpgradeThatLeavesNoApplicationEndsInUpgradeMode)
{
    const std::string text = failed_run_then_recovery("report", "no-application,flash-result=-2", {"-n"});
    EXPECT_NE(text.find("Waiting for Ovandrel device to appear." + std::string(601, '.') + IN_UPGRADE_MODE + "\n" +
                        FAILURE_BANNER),
              std::string::npos)
        << text;
}

}  // namespace

#endif
