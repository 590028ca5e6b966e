// The INF that binds WinUSB on Windows: its hardware IDs are the ones the
// program looks for, so that the interface it binds is the one the DFU
// driver opens, in both personalities of the controller and on the bridge;
// the names the interfaces get carry its interface GUID.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <string>

#include "sim/sim_bus.h"
#include "sim/sim_controller.h"
#include "usb/ids.h"
#include "usb/usb_device_win.h"

namespace {

std::string trim(std::string s)
{
    const std::size_t a = s.find_first_not_of(" \t\r");
    const std::size_t b = s.find_last_not_of(" \t\r");
    return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

struct inf_file {
    bool found = false;
    // The hardware IDs of each models section ([Devices.NTamd64], ...).
    std::vector<std::set<std::string>> models;
    std::string interface_guids;
    std::set<std::string> includes;
};

inf_file read_inf()
{
    std::string path = __FILE__;
    path = path.substr(0, path.find_last_of("/\\") + 1) + "../platform/win32/flash-tool.inf";
    std::ifstream in(path);
    inf_file inf;
    inf.found = in.good();
    std::string line, section;
    while (std::getline(in, line)) {
        line = trim(line.substr(0, line.find(';')));
        if (line.empty())
            continue;
        if (line.front() == '[') {
            section = line.substr(1, line.find(']') - 1);
            if (section.rfind("Devices.NT", 0) == 0)
                inf.models.emplace_back();
            continue;
        }
        if (section.rfind("Devices.NT", 0) == 0)
            inf.models.back().insert(trim(line.substr(line.rfind(',') + 1)));
        else if (line.rfind("HKR,,DeviceInterfaceGUIDs", 0) == 0)
            inf.interface_guids = line;
        else if (line.rfind("Include", 0) == 0)
            inf.includes.insert(trim(line.substr(line.find('=') + 1)));
    }
    return inf;
}

std::string hardware_id(std::uint16_t product_id, int interface_number)
{
    char id[64];
    if (interface_number < 0)
        std::snprintf(id, sizeof id, "USB\\VID_%.4X&PID_%.4X", DEVICE_VENDOR_ID, product_id);
    else
        std::snprintf(id, sizeof id, "USB\\VID_%.4X&PID_%.4X&MI_%.2d", DEVICE_VENDOR_ID, product_id,
                      interface_number);
    return id;
}

const char* const INF_INTERFACE_GUID = "{a15db00d-b7f5-4de0-97e7-cb9acbcc0005}";

TEST(WindowsInf, BindsWinUsbToTheDfuInterfaceOfBothPersonalitiesAndTheBridge)
{
    const inf_file inf = read_inf();
    ASSERT_TRUE(inf.found);
    // The DFU run-time interface (number 1) in run-time mode, the DFU-mode
    // device, whose single interface carries no MI_ part, and both of the
    // bridge's interfaces: its bulk interface and its DFU run-time interface.
    const std::set<std::string> wanted = {hardware_id(SIM_RUNTIME_PRODUCT_ID, 1), hardware_id(DFU_MODE_PRODUCT_ID, -1),
                                          hardware_id(BRIDGE_PRODUCT_ID, 0), hardware_id(BRIDGE_PRODUCT_ID, 1)};
    ASSERT_EQ(inf.models.size(), 3u);  // amd64, x86, arm64
    for (const std::set<std::string>& ids : inf.models)
        EXPECT_EQ(ids, wanted);
    EXPECT_EQ(inf.includes, std::set<std::string>{"winusb.inf"});
    EXPECT_NE(inf.interface_guids.find(INF_INTERFACE_GUID), std::string::npos);
}

TEST(WindowsInf, TheProgramsSearchFindsTheBoundInterfaces)
{
    // The names Windows gives the bound interfaces carry the hardware ID and
    // the INF's interface GUID; the DFU driver's own search, given the IDs,
    // opens a DFU interface (class 0xFE, subclass 1) in each personality.
    for (const sim_mode mode : {SIM_MODE_RUNTIME, SIM_MODE_DFU}) {
        sim_bus_reset();
        sim_controller c;
        ASSERT_TRUE(sim_controller_configure(c, "dfu"));
        c.mode = mode;
        c.attach();
        const bool runtime = mode == SIM_MODE_RUNTIME;
        const std::uint16_t pid = runtime ? SIM_RUNTIME_PRODUCT_ID : DFU_MODE_PRODUCT_ID;
        const std::string id = hardware_id(pid, runtime ? 1 : -1).substr(4);
        bool named = false;
        for (const std::string& name : sim_bus_names())
            named = named || (name.find(id + "#") != std::string::npos &&
                              name.find(INF_INTERFACE_GUID) != std::string::npos);
        EXPECT_TRUE(named) << id;
        usb_device* dev = usb_device_open(DEVICE_VENDOR_ID, pid, runtime ? 1 : 0, nullptr);
        ASSERT_NE(dev, nullptr) << id;
        plat_interface_descriptor d{};
        ASSERT_TRUE(plat_winusb_query_interface_settings(dev->winusb_handle, 0, &d));
        EXPECT_EQ(d.interface_class, 0xFE);
        EXPECT_EQ(d.interface_subclass, 1);
        usb_device_close(dev);
    }
}

}  // namespace
