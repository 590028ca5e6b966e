// --wait <seconds>: a run with no controller yet waits for one to arrive,
// with the wait line of the other waits, then goes on as a plain run.
#ifndef _WIN32

#include <gtest/gtest.h>

#include <string>

#include "support.h"
#include "support_inprocess.h"

namespace {

class WaitOption : public bus_test {
protected:
    sim_controller controller;

    // The controller is plugged in `ms` after the run starts.
    void plugged_in_after(std::uint32_t ms)
    {
        sim_controller_configure(controller, "report");
        controller.attach();
        sim_bus_detach(controller.device);
        sim_bus_attach_after(controller.device, controller.identity(SIM_MODE_RUNTIME), ms);
    }
};

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST_F(WaitOption, FindsAControllerPluggedInMidWait)
{
    plugged_in_after(3000);
    const inprocess_run r = run_in_process({"-n", "--wait", "10"});
    EXPECT_EQ(r.status, 0) << r.text;
    const std::size_t at = r.text.find("Waiting for Ovandrel device to appear.");
    ASSERT_NE(at, std::string::npos) << r.text;
    EXPECT_TRUE(contains(r.text, "...... [OK - 3f1c:0150]\nflash-tool using USB HID interface\n")) << r.text;
    EXPECT_LT(at, r.text.find("flash-tool using USB HID interface"));
    EXPECT_TRUE(controller.firmware_valid);
    EXPECT_EQ(controller.firmware.size(), 857808u);
}

TEST_F(WaitOption, GivesUpAfterItsTime)
{
    plugged_in_after(3000);
    const std::uint64_t start = sim_bus_now_us();
    const inprocess_run r = run_in_process({"-n", "--wait", "1"});
    EXPECT_EQ(r.status, 1) << r.text;
    EXPECT_TRUE(contains(r.text, "Waiting for Ovandrel device to appear.")) << r.text;
    EXPECT_TRUE(contains(r.text, " [FAIL]\nNo Ovandrel device detected\n")) << r.text;
    EXPECT_LT(sim_bus_now_us() - start, 2'000'000u) << "about a second, not the usual minute";
}

// Without --wait nothing changes; with it, a controller already there is
// used at once, without a wait line.
TEST_F(WaitOption, ChangesNothingWhenTheControllerIsThereOrNotAsked)
{
    plugged_in_after(3000);
    inprocess_run r = run_in_process({"-n"});
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(contains(r.text, "Waiting for Ovandrel")) << r.text;
    EXPECT_TRUE(contains(r.text, "No Ovandrel device detected\n")) << r.text;

    sim_bus_advance_us(5'000'000);
    r = run_in_process({"-n", "-r", "--wait", "10"});
    EXPECT_EQ(r.status, 0) << r.text;
    EXPECT_FALSE(contains(r.text, "Waiting for Ovandrel device to appear.\n")) << r.text;
    EXPECT_TRUE(contains(r.text, "Get Info Mode\n=============\n\nflash-tool using USB HID interface")) << r.text;
}

// The lock of another run's controller does not end the wait of a run that
// names none: it waits for a free one.
TEST_F(WaitOption, AnUnselectedRunWaitsPastAHeldController)
{
    sim_controller other;
    sim_controller_configure(other, "report");
    other.serial = "OTHER";
    other.attach();
    sim_bus_hold_lock(sim_bus_location(other.device));
    plugged_in_after(2000);
    const inprocess_run r = run_in_process({"-n", "--wait", "10"});
    EXPECT_EQ(r.status, 0) << r.text;
    EXPECT_TRUE(contains(r.text, "[OK - 3f1c:0150]")) << r.text;
    EXPECT_EQ(controller.firmware.size(), 857808u);
    sim_bus_drop_lock(sim_bus_location(other.device));
}

}  // namespace

#endif
