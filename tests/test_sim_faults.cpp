// The simulator's fault language, item by item across the bus, the
// controller and its protocol parts; the one rule of which occurrences an
// item picks; and the calls the beds reach the bus's devices by.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/platform.h"
#include "support.h"

namespace {

TEST(SimFaults, EveryTableTakesItsItemsAndRefusesBadValues)
{
    struct row {
        const char* item;
        const char* refusal;  // null: taken
    };
    const row rows[] = {
        // the bus
        {"names-overflow", nullptr},
        {"control-short=4@3*2", nullptr},
        {"read-fail=121@2-", nullptr},
        {"read-short=x", "bad"},
        {"open-fail=", "bad"},
        // the controller
        {"never-back", nullptr},
        {"dfu-serial", nullptr},
        {"never-back=1", "bad"},
        {"feature-length=1", "bad"},
        // DFU
        {"abort-fail=5@2", nullptr},
        {"start-state=manifest", nullptr},
        {"getstate-stall=1", "bad"},
        {"start-state", "bad"},
        // the report protocol
        {"request-fail=prepare@2", nullptr},
        {"wrong-code=info:7", nullptr},
        {"flash-result=0xFE", nullptr},
        {"request-fail", "bad"},
        {"info-magic=x", "bad"},
        {"flash-result=300", "bad"},
        // TQP
        {"tqp-status=0xE6:9@2", nullptr},
        {"tqp-reject-hello=7", nullptr},
        {"tqp-noise@3", nullptr},
        {"tqp-stale-frames", nullptr},
        {"tqp-status=0xE6", "bad"},
        {"tqp-silent=0x1FF", "bad"},
        {"tqp-reject-hello=0", "bad"},
        {"tqp-version=3", "bad"},
        {"tqp-noise=1", "bad"},  // a flag takes no value, in every table
        // no table's, or no item at all
        {"tqp-bogus", "unknown"},
        {"bogus", "unknown"},
        {"read-fail@0", "bad"},
        {"read-fail@2*0", "bad"},
        {"=5", "bad"},
    };
    for (const row& r : rows) {
        fresh_bus();
        sim_controller c;
        std::string error;
        const bool taken = sim_controller_faults(c, r.item, &error);
        if (!r.refusal) {
            EXPECT_TRUE(taken) << r.item << ": " << error;
            continue;
        }
        EXPECT_FALSE(taken) << r.item;
        EXPECT_EQ(error, std::string(r.refusal) + " fault '" + r.item + "'");
    }
}

TEST(SimFaults, OneRulePicksTheOccurrences)
{
    struct row {
        std::uint32_t nth, times, k;
        bool picked;
    };
    const row rows[] = {
        {1, 1, 1, true},   {1, 1, 2, false},          {3, 1, 2, false},  {3, 1, 3, true},
        {3, 2, 4, true},   {3, 2, 5, false},          {3, 0, 3, true},   {3, 0, 4000000000u, true},
        {3, 0, 2, false},  {5, 0xFFFFFFFFu, 4, false}, {5, 0xFFFFFFFFu, 5, true},
        {5, 0xFFFFFFFFu, 0xFFFFFFFFu, true},  // a count that runs past the last occurrence does not wrap
    };
    for (const row& r : rows)
        EXPECT_EQ(sim_occurrence_picked(r.nth, r.times, r.k), r.picked)
            << r.nth << "*" << r.times << " at " << r.k;

    // The same on the bus, through the fault language.
    fresh_bus();
    sim_bus_add_name("COM3");
    sim_controller c;
    std::string error;
    ASSERT_TRUE(sim_controller_faults(c, "names-overflow@2*4294967295", &error)) << error;
    char names[4096];
    EXPECT_NE(plat_query_dos_device(names, sizeof names), 0u);
    EXPECT_EQ(plat_query_dos_device(names, sizeof names), 0u);
    EXPECT_EQ(plat_query_dos_device(names, sizeof names), 0u);
}

// What the Windows bed does: its host lists and opens the names, and the
// bed takes a sim backend handle to the interface behind each name.
TEST(SimBus, ABedsHandleToANameIsTheSeamsAndGoesStaleWithTheAttach)
{
    fresh_bus();
    sim_bus_add_name("COM3");
    sim_controller c;
    c.attach();
    std::string dfu_name;
    for (const std::string& name : sim_bus_names())
        if (name.find("&MI_01#") != std::string::npos)
            dfu_name = name;
    ASSERT_FALSE(dfu_name.empty());
    EXPECT_EQ(sim_bus_name_device(dfu_name), c.device);
    EXPECT_EQ(sim_bus_name_device("COM3"), -1);
    EXPECT_EQ(sim_bus_open_name("COM3"), nullptr);

    plat_handle file = sim_bus_open_name(dfu_name);
    ASSERT_NE(file, nullptr);
    plat_winusb winusb = nullptr;
    ASSERT_TRUE(plat_winusb_initialize(file, &winusb));
    EXPECT_EQ(sim_bus_open_objects(), 2);
    EXPECT_TRUE(plat_winusb_free(winusb));

    const std::uint32_t generation = sim_bus_generation(c.device);
    sim_bus_detach(c.device);
    sim_bus_attach_after(c.device, c.identity(c.mode), 0);
    EXPECT_EQ(sim_bus_generation(c.device), generation + 1);
    EXPECT_FALSE(plat_winusb_initialize(file, &winusb));
    EXPECT_EQ(plat_get_last_error(), PLAT_ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_TRUE(plat_close_handle(file));
    EXPECT_EQ(sim_bus_open_objects(), 0);
}

}  // namespace
