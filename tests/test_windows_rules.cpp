// Windows as the virtual bus models it for a touch controller, and the
// program against it: the collections Windows holds, WinUSB's one handle,
// feature report rules, what a departed device answers, the device tree;
// then the refusals a run reports (held, without its driver), serial
// numbers as instance IDs keep them, and the station runs on controllers
// whose bootloader takes 1.5 s to arrive.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "sim/sim_bus.h"
#include "sim/sim_controller.h"
#include "support.h"
#include "usb/usb_device_win.h"
#include "usb/usb_wait.h"
#include "usb/usbhid_device_win.h"

namespace {

constexpr std::uint32_t RW = PLAT_GENERIC_READ | PLAT_GENERIC_WRITE;
constexpr std::uint32_t SHARED = PLAT_FILE_SHARE_READ | PLAT_FILE_SHARE_WRITE;
const std::string PORT_1 = "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(1)";

// The names of the bus that contain `part`, in list order.
std::vector<std::string> names_with(const std::string& part)
{
    std::vector<std::string> out;
    for (const std::string& n : sim_bus_names())
        if (n.find(part) != std::string::npos)
            out.push_back(n);
    return out;
}

std::string path_of(const std::string& name) { return "\\\\?\\" + name; }

std::string property(const std::string& name, bool usb_device, plat_devnode_property p)
{
    char text[512];
    return plat_get_devnode_property(name.c_str(), usb_device, p, text, sizeof text) ? text : "";
}

class WindowsRules : public bus_test {
protected:
    std::unique_ptr<sim_controller> owned = std::make_unique<sim_controller>();
    // A new controller of this kind alone on a fresh bus, with these faults.
    sim_controller& put(const char* kind, const char* faults = "", const char* serial = nullptr)
    {
        owned = std::make_unique<sim_controller>();
        if (serial)
            owned->serial = serial;
        put_on_fresh_bus(*owned, kind, faults);
        return *owned;
    }
};

}  // namespace

// A report controller's HID interface: its touchscreen (Col01), which
// Windows holds, and its vendor collection (Col02), each a HID device of
// its own; an open without access reads what any collection is.
TEST_F(WindowsRules, TouchControllerCollections)
{
    put("report");
    const std::vector<std::string> hid = names_with("HID#VID_3F1C&PID_0150&MI_00&Col");
    ASSERT_EQ(hid.size(), 2u);
    EXPECT_NE(hid[0].find("&Col01#"), std::string::npos);
    EXPECT_NE(hid[1].find("&Col02#"), std::string::npos);
    EXPECT_TRUE(names_with("USB#VID_3F1C&PID_0150&MI_00").empty()) << "HidUsb registers no interface of its own";

    const std::string touch = path_of(hid[0]), vendor = path_of(hid[1]);
    for (std::uint32_t access : {RW, PLAT_GENERIC_READ, PLAT_GENERIC_WRITE}) {
        EXPECT_EQ(plat_create_file(touch.c_str(), access, SHARED, PLAT_FILE_FLAG_OVERLAPPED), PLAT_INVALID_HANDLE);
        EXPECT_EQ(plat_get_last_error(), PLAT_ERROR_ACCESS_DENIED);
    }
    for (const std::string& path : {touch, vendor}) {
        plat_handle h = plat_create_file(path.c_str(), 0, SHARED, PLAT_FILE_FLAG_OVERLAPPED);
        ASSERT_NE(h, PLAT_INVALID_HANDLE);
        plat_preparsed parsed = nullptr;
        plat_hid_caps caps{};
        ASSERT_TRUE(plat_hidd_get_preparsed_data(h, &parsed));
        EXPECT_EQ(plat_hidp_get_caps(parsed, &caps), PLAT_HIDP_STATUS_SUCCESS);
        plat_hidd_free_preparsed_data(parsed);
        plat_close_handle(h);
        const bool is_touch = path == touch;
        EXPECT_EQ(caps.usage_page, is_touch ? 0x000D : 0xFF01);
        EXPECT_EQ(caps.usage, is_touch ? 0x0004 : 0x00F1);
    }
    plat_handle h = plat_create_file(vendor.c_str(), RW, SHARED, PLAT_FILE_FLAG_OVERLAPPED);
    EXPECT_NE(h, PLAT_INVALID_HANDLE);
    plat_close_handle(h);

    // A DFU-only controller's HID interface holds its touchscreen alone: one
    // HID device, without a collection number.
    put("dfu");
    EXPECT_EQ(names_with("HID#VID_3F1C&PID_0150&MI_00#").size(), 1u);
    EXPECT_TRUE(names_with("&Col").empty());
}

// WinUSB admits one handle to an interface from its CreateFile to its
// CloseHandle, whichever of the node's names it came through.
TEST_F(WindowsRules, WinUsbHoldsTheInterfaceFromCreateFileToCloseHandle)
{
    put("dfu", "start-dfu");
    const std::vector<std::string> names = names_with("USB#VID_3F1C&PID_0004#");
    ASSERT_EQ(names.size(), 2u);  // the USB device's own, and WinUSB's under the INF's class
    const std::string a = path_of(names[0]), b = path_of(names[1]);
    plat_handle first = plat_create_file(b.c_str(), RW, PLAT_FILE_SHARE_READ, PLAT_FILE_FLAG_OVERLAPPED);
    ASSERT_NE(first, PLAT_INVALID_HANDLE);
    for (const std::string& path : {a, b}) {
        EXPECT_EQ(plat_create_file(path.c_str(), RW, PLAT_FILE_SHARE_READ, PLAT_FILE_FLAG_OVERLAPPED),
                  PLAT_INVALID_HANDLE);
        EXPECT_EQ(plat_get_last_error(), PLAT_ERROR_ACCESS_DENIED);
    }
    plat_winusb winusb = nullptr;
    ASSERT_TRUE(plat_winusb_initialize(first, &winusb));
    plat_winusb_free(winusb);
    EXPECT_EQ(plat_create_file(a.c_str(), RW, PLAT_FILE_SHARE_READ, PLAT_FILE_FLAG_OVERLAPPED), PLAT_INVALID_HANDLE)
        << "held until the file handle is closed";
    plat_close_handle(first);
    plat_handle again = plat_create_file(a.c_str(), RW, PLAT_FILE_SHARE_READ, PLAT_FILE_FLAG_OVERLAPPED);
    EXPECT_NE(again, PLAT_INVALID_HANDLE);
    plat_close_handle(again);
}

// HidD_GetFeature and HidD_SetFeature take exactly the collection's
// FeatureReportByteLength, and a report ID the collection has.
TEST_F(WindowsRules, FeatureReportsOfTheExactLengthAndAKnownReportId)
{
    put("report");
    const std::string vendor = path_of(names_with("&Col02#")[0]);
    plat_handle h = plat_create_file(vendor.c_str(), RW, SHARED, PLAT_FILE_FLAG_OVERLAPPED);
    ASSERT_NE(h, PLAT_INVALID_HANDLE);
    const struct {
        std::uint32_t length;
        std::uint8_t id;
        bool ok;
    } rows[] = {{257, 0xFF, true}, {258, 0xFF, false}, {256, 0xFF, false}, {257, 0x02, false}, {257, 0x00, false}};
    for (const auto& r : rows) {
        std::vector<std::uint8_t> report(r.length, 0);
        report[0] = r.id;
        EXPECT_EQ(plat_hidd_get_feature(h, report.data(), r.length), r.ok) << r.length << " " << int(r.id);
        if (!r.ok) {
            EXPECT_EQ(plat_get_last_error(), PLAT_ERROR_INVALID_PARAMETER);
        }
        report.assign(r.length, 0);
        report[0] = r.id;
        EXPECT_EQ(plat_hidd_set_feature(h, report.data(), r.length), r.ok) << r.length << " " << int(r.id);
    }
    plat_close_handle(h);
}

// What a handle to a controller that left answers is a setting: each of the
// codes Windows versions give, and no other.
TEST_F(WindowsRules, ADepartedDeviceAnswersTheRemovalErrorSet)
{
    for (std::uint32_t error : {22u, 31u, 433u, 1167u}) {
        const sim_controller& c = put("dfu", ("removal-error=" + std::to_string(error)).c_str());
        usb_device* dev = usb_device_open(0x3F1C, 0x0150, 1, nullptr);
        ASSERT_NE(dev, nullptr);
        sim_bus_detach(c.device);
        std::uint8_t buffer[64];
        std::uint32_t n = 0;
        EXPECT_FALSE(plat_winusb_get_descriptor(dev->winusb_handle, 3, 0, 0, buffer, sizeof buffer, &n));
        EXPECT_EQ(plat_get_last_error(), error);
        std::uint32_t got = 0;
        EXPECT_EQ(usb_device_class_in(dev, 3, 0, buffer, 6, &got), -1);
        EXPECT_EQ(usb_device_last_error(dev), error == 31 ? USB_ERROR_STALLED : USB_ERROR_GONE) << error;
        usb_device_close(dev);
    }
    std::string message;
    sim_controller c;
    EXPECT_FALSE(sim_controller_faults(c, "removal-error=5", &message));
}

// A HID collection's node lies under its USB interface's node, which lies
// under the USB device; device nodes keep serial numbers upper-case.
TEST_F(WindowsRules, TheDeviceTreeHasThreeLevels)
{
    put("report", "", "tc-0042");
    const std::string vendor = names_with("&Col02#")[0];
    EXPECT_EQ(property(vendor, false, PLAT_DEVNODE_INSTANCE_ID).rfind("HID\\VID_3F1C&PID_0150&MI_00&COL02\\", 0), 0u);
    EXPECT_EQ(property(vendor, true, PLAT_DEVNODE_INSTANCE_ID), "USB\\VID_3F1C&PID_0150\\TC-0042");
    std::string text;
    sim_node up = SIM_NODE_NAMED;
    ASSERT_TRUE(sim_bus_node_parent(vendor, SIM_NODE_NAMED, &up));
    EXPECT_EQ(up, SIM_NODE_INTERFACE);
    EXPECT_EQ(sim_bus_node_property(vendor, up, PLAT_DEVNODE_INSTANCE_ID, &text), 0u);
    EXPECT_EQ(text.rfind("USB\\VID_3F1C&PID_0150&MI_00\\", 0), 0u);
    EXPECT_EQ(sim_bus_node_property(vendor, up, PLAT_DEVNODE_SERVICE, &text), 0u);
    EXPECT_EQ(text, "HidUsb");
    ASSERT_TRUE(sim_bus_node_parent(vendor, up, &up));
    EXPECT_EQ(up, SIM_NODE_USB_DEVICE);
    EXPECT_FALSE(sim_bus_node_parent(vendor, up, &up));
    EXPECT_EQ(property(vendor, true, PLAT_DEVNODE_SERVICE), "usbccgp");
}

// --- what a run reports --------------------------------------------------------

// "In use" comes only from the interface the run means to open, refusing it
// with a sharing or access error: never from a collection Windows holds, or
// an interface another driver serves, whatever they refuse.
TEST_F(WindowsRules, HeldOnlyFromTheInterfaceTheRunMeans)
{
    const usb_selection named = usb_selection_of("OV2C7F0012", nullptr);
    const struct {
        const char* what;
        const char* kind;
        const char* faults;
        usb_refusal probe;  // what the probe of a run that names the controller says
        usb_refusal hid;    // what the vendor collection's open says
    } rows[] = {
        {"a touch controller: its touchscreen refuses", "report", "", USB_REFUSAL_NONE, USB_REFUSAL_NONE},
        {"its DFU interface held", "report", "in-use", USB_REFUSAL_HELD, USB_REFUSAL_NONE},
        {"its vendor collection held", "report", "hid-in-use", USB_REFUSAL_NONE, USB_REFUSAL_HELD},
        {"a DFU controller: only its touchscreen", "dfu", "hid-in-use", USB_REFUSAL_NONE, USB_REFUSAL_NONE},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        put(r.kind, r.faults);
        usb_selection run = named;
        usb_refusal refusal = USB_REFUSAL_NONE;
        EXPECT_EQ(usb_device_probe(&run, &refusal) != 0, r.probe == USB_REFUSAL_NONE);
        EXPECT_EQ(refusal, r.probe);
        refusal = USB_REFUSAL_NONE;
        usbhid_device* hid = usbhid_device_open(0x3F1C, 0x0150, &run, &refusal);
        EXPECT_EQ(refusal, r.hid);
        usbhid_device_close(hid);
    }

    // An interface of another driver's, held: not the run's to report.
    fresh_bus();
    sim_identity id;
    id.product_id = 0x0150;
    id.serial = "OV2C7F0012";
    id.interfaces = {winusb_interface(0), winusb_interface(1)};
    id.interfaces[0].driver = SIM_DRIVER_OTHER;
    id.interfaces[0].held_elsewhere = true;
    id.interfaces[1].driver = SIM_DRIVER_NONE;
    sim_bus_add_device(id, nullptr);
    usb_selection run = named;
    usb_refusal refusal = USB_REFUSAL_NONE;
    EXPECT_EQ(usb_device_probe(&run, &refusal), 0);
    EXPECT_EQ(refusal, USB_REFUSAL_NO_DRIVER);
}

// A controller whose interfaces have no WinUSB driver is named with where
// it is; a wait goes on while it may be getting its driver.
TEST_F(WindowsRules, AControllerWithoutItsDriverIsNamedWithItsLocation)
{
    sim_controller& c = put("report", "unbound");
    usb_refusal refusal = USB_REFUSAL_NONE;
    usb_selection any = usb_selection_of(nullptr, nullptr);
    EXPECT_EQ(usb_device_probe(&any, &refusal), 0);
    EXPECT_EQ(refusal, USB_REFUSAL_NO_DRIVER);
    EXPECT_EQ(any.refused_at, PORT_1);

    usb_selection other = usb_selection_of("ANOTHER", nullptr);
    refusal = USB_REFUSAL_NONE;
    EXPECT_EQ(usb_device_probe(&other, &refusal), 0);
    EXPECT_EQ(refusal, USB_REFUSAL_NONE) << "another run's controller is not this run's to name";

    // Its driver comes 1.5 s into the wait (a re-enumeration, as an
    // install makes it): the wait takes it then.
    usb_selection run = usb_selection_of("OV2C7F0012", nullptr);
    usb_wait wait;
    wait.selection = &run;
    const std::uint64_t start = sim_bus_now_us();
    c.unbound = false;
    sim_bus_detach_after(c.device, 1500, true, c.identity(SIM_MODE_RUNTIME), 0);
    usb_wait_result seen = usb_wait_for_device(wait);
    EXPECT_TRUE(seen.found);
    EXPECT_EQ(seen.refusal, USB_REFUSAL_NONE);
    EXPECT_GE(sim_bus_now_us() - start, 1'500'000u);

    // One that never gets it: the whole wait, then refused.
    put("dfu", "unbound");
    usb_selection again = usb_selection_of(nullptr, nullptr);
    wait.selection = &again;
    seen = usb_wait_for_device(wait);
    EXPECT_FALSE(seen.found);
    EXPECT_EQ(seen.attempts, USB_WAIT_ATTEMPTS);
    EXPECT_EQ(again.refusal, USB_REFUSAL_NO_DRIVER);
    EXPECT_EQ(again.refused_at, PORT_1);
}

// Windows keeps a serial number upper-case in the instance ID: -S matches
// it without case there, and the product string still exactly.
TEST_F(WindowsRules, SerialNumbersFromInstanceIdsWithoutCase)
{
    put("dfu", "", "tc-0042");
    for (const char* serial : {"tc-0042", "TC-0042", "Tc-0042"}) {
        usb_selection run = usb_selection_of(serial, nullptr);
        EXPECT_EQ(usb_device_probe(&run), 0x0150) << serial;
        usb_selection_release(&run);
    }
    for (const char* serial : {"tc-004", "tc-00420", "ovandrel touch controller"}) {
        usb_selection run = usb_selection_of(serial, nullptr);
        EXPECT_EQ(usb_device_probe(&run), 0) << serial;
        usb_selection_release(&run);
    }
}

// Where a departed device answers as a stall does, the held handle's own
// claim tells: gone once its name is gone or opens again (a new attach),
// there while the claim still refuses others; a real stall stays a stall.
TEST_F(WindowsRules, AStallLikeRemovalErrorStillShowsTheDeparture)
{
    sim_controller& c = put("report", "removal-error=31");
    usb_device* held = usb_device_open(0x3F1C, 0x0150, 1, nullptr);
    ASSERT_NE(held, nullptr);
    EXPECT_FALSE(usb_device_gone(held));
    sim_bus_detach(c.device);
    EXPECT_TRUE(usb_device_gone(held)) << "the name is gone";
    sim_bus_attach_after(c.device, c.identity(SIM_MODE_RUNTIME), 0);
    EXPECT_TRUE(usb_device_gone(held)) << "back already: its name opens";
    usb_device_close(held);

    // A device without strings, which stalls the language list: there all along.
    class no_strings : public sim_peer {
    public:
        bool answers_descriptors() const override { return true; }
        bool descriptor(int, std::uint8_t type, std::uint8_t, std::uint8_t* data, std::uint32_t length,
                        std::uint32_t* done, std::uint32_t* error) override
        {
            if (type != 1 || length < 18) {
                *error = PLAT_ERROR_GEN_FAILURE;
                return false;
            }
            const std::uint8_t device[18] = {18, 1, 0, 2, 0, 0, 0, 64, 0x1C, 0x3F, 0x04, 0x00, 0x00, 0x01, 0, 0, 0, 1};
            std::memcpy(data, device, sizeof device);
            *done = sizeof device;
            return true;
        }
    } peer;
    fresh_bus();
    sim_identity id;
    id.product_id = 0x0004;
    id.interfaces = {winusb_interface(0)};
    sim_bus_add_device(id, &peer);
    held = usb_device_open(0x3F1C, 0x0004, 0, nullptr);
    ASSERT_NE(held, nullptr);
    EXPECT_FALSE(usb_device_gone(held));
    usb_device_close(held);
}

// --- whole runs ------------------------------------------------------------------

namespace {

const std::string HELD = "\nERROR: The Ovandrel device is in use by another program.\n";
const std::string NO_DRIVER_AT_PORT_1 =
    "\nERROR: The Ovandrel device found at PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(1) cannot be used: its DFU "
    "interface needs the WinUSB driver from flash-tool.inf (see docs/windows.md).\n";
// A bootloader whose first arrival takes 1.5 s, as one does while Windows
// installs its driver.
const std::string SLOW_LOADER = "bootloader-arrival=1500";

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

// The station's runs on touch controllers (Windows holds their touchscreen
// collection) whose bootloader takes 1.5 s to arrive: by serial number (in
// either case), by port, a bootloader without a serial number, a controller
// held by another program, one without its driver.
TEST(WindowsStation, RunsOnTouchControllersWithASlowBootloader)
{
    const struct {
        const char* what;
        std::vector<std::string> args;
        int status;
        std::string err;
    } rows[] = {
        {"serial", {"--sim-fault=" + SLOW_LOADER, "-n", "-S", "OV2C7F0012"}, 0, ""},
        {"serial, another case", {"--sim-serial=tc-0042", "--sim-fault=" + SLOW_LOADER, "-n", "-S", "tc-0042"}, 0, ""},
        {"port", {"--sim-port=2", "--sim-fault=" + SLOW_LOADER, "-n", "-P", "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)"},
         0, ""},
        {"bootloader without serial", {"--sim-fault=" + SLOW_LOADER + ",dfu-serial", "-n", "-S", "OV2C7F0012"}, 0, ""},
        {"report protocol, serial", {"--sim-controller=report", "--sim-fault=" + SLOW_LOADER, "-n", "-S", "OV2C7F0012"},
         0, ""},
        {"DFU interface held", {"--sim-fault=" + SLOW_LOADER + ",in-use", "-n", "-S", "OV2C7F0012"}, 1, HELD},
        {"vendor collection held",
         {"--sim-controller=report", "--sim-fault=hid-in-use", "-n", "-S", "OV2C7F0012"}, 1, HELD},
        {"without its driver", {"--sim-fault=unbound", "-n"}, 1, NO_DRIVER_AT_PORT_1},
        {"without its driver, named", {"--sim-fault=unbound", "-n", "-S", "OV2C7F0012"}, 1, NO_DRIVER_AT_PORT_1},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        const sim_run run = run_sim(r.args);
        EXPECT_EQ(run.status, r.status) << run.out << run.err;
        EXPECT_EQ(run.err, r.err);
        if (r.status == 0) {
            EXPECT_TRUE(has(run.out, SUCCESS_BANNER)) << run.out;
            EXPECT_EQ(run.dump.at("mode"), "runtime");
            EXPECT_EQ(run.dump.at("firmware_size"), "857808");
        } else {
            EXPECT_TRUE(has(run.out, FAILURE_BANNER)) << run.out;
            EXPECT_FALSE(has(run.out, "No Ovandrel device detected")) << run.out;
            EXPECT_EQ(run.dump.at("mode"), "runtime") << "nothing was done to it";
        }
    }
    // The refusals' whole transcript: the heading, the empty line after the
    // error, the banner.
    const sim_run unbound = run_sim({"--sim-fault=unbound", "-n"});
    EXPECT_EQ(unbound.out, BANNER + BUILTIN_HEADING + "\n" + FAILURE_BANNER);
}

// The restart and unplug cases under each removal error: the same run,
// the same text, the same end.
TEST(WindowsStation, RestartsAndUnplugsUnderEachRemovalError)
{
    const std::vector<std::vector<std::string>> cases = {
        {"--sim-controller=report", "-R", "-n"},
        {"--sim-controller=tqp", "-f", "-R", "-n"},
        {"--sim-controller=dfu", "-n"},
        {"--sim-controller=dfu", "-n", "--sim-fault=unplug-at=1000"},
        {"--sim-controller=report", "-n", "--sim-fault=unplug-at=700"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        const sim_run usual = run_sim(args);
        const bool unplugged = args.back().find("unplug") != std::string::npos;
        EXPECT_EQ(usual.status, unplugged ? 1 : 0) << usual.out;
        for (const char* error : {"22", "31", "433"}) {
            std::vector<std::string> with = args;
            with.push_back(std::string("--sim-fault=removal-error=") + error);
            const sim_run r = run_sim(with);
            EXPECT_EQ(r.status, usual.status) << error << "\n" << r.out;
            EXPECT_EQ(r.out, usual.out) << error;
            EXPECT_EQ(r.err, usual.err) << error;
            EXPECT_EQ(r.dump.at("mode"), usual.dump.at("mode")) << error;
        }
    }
}
