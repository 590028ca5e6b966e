// The Linux backend against emulated hardware: the simulated controllers sit
// behind umockdev's sysfs and device nodes, and both the seam (in this
// process) and the real flash-tool (as a child) reach them through real
// libusb and hidraw calls.
#include <gtest/gtest.h>

#include <libusb-1.0/libusb.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "sim/sim_bus.h"
#include "sim/sim_controller.h"
#include "tests/umockdev/umockdev_bed.h"
#include "report/report_channel.h"
#include "usb/usb_device_win.h"
#include "usb/usbhid_device_win.h"
#include "base/wire.h"

namespace {

constexpr int RUN_LIMIT_S = 40;

std::vector<std::string> name_list()
{
    std::vector<char> buffer(1 << 20);
    const std::uint32_t n = plat_query_dos_device(buffer.data(), static_cast<std::uint32_t>(buffer.size()));
    std::vector<std::string> names;
    for (std::uint32_t pos = 0; pos < n;) {
        names.emplace_back(buffer.data() + pos);
        pos += static_cast<std::uint32_t>(names.back().size() + 1);
    }
    return names;
}

std::vector<std::uint8_t> builtin_image()
{
    std::ifstream in(BUILTIN_IMAGE_FILE, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Output with the banner's build date cut out.
std::string without_date(std::string text)
{
    const std::string key = "[Build Info: ";
    const std::size_t at = text.find(key);
    if (at != std::string::npos) {
        const std::size_t end = text.find(']', at);
        text.replace(at + key.size(), end - at - key.size(), "DATE");
    }
    return text;
}

std::string read_text(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A --json run's output as the schema has it (scripts/check-json-output,
// Debian's python3-jsonschema).
bool json_output_valid(const std::string& out, bool listing = false)
{
    // Named for this process: the suite's other half checks its own at the same time.
    const std::string file = ::testing::TempDir() + "um_json_output." + std::to_string(getpid()) + ".jsonl";
    std::ofstream(file, std::ios::binary) << out;
    const std::string check = std::string("/usr/bin/python3 ") + SOURCE_DIR + "/scripts/check-json-output " +
                              (listing ? "--list " : "") + file;
    const int status = std::system(check.c_str());
    std::remove(file.c_str());
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class LinuxBackend : public ::testing::Test {
protected:
    std::unique_ptr<um_bed, void (*)(um_bed*)> bed{um_bed_new()};
    sim_controller controller;

    void attach(const char* kind, const char* faults = "")
    {
        um_bed_lock(bed.get());
        ASSERT_TRUE(sim_controller_configure(controller, kind));
        std::string error;
        ASSERT_TRUE(sim_controller_faults(controller, faults, &error)) << error;
        controller.attach();
        um_bed_unlock(bed.get());
        um_bed_sync(bed.get());
    }
    um_run run(std::vector<std::string> args)
    {
        args.insert(args.begin(), FLASH_TOOL);
        return um_bed_run(bed.get(), args, RUN_LIMIT_S);
    }
    std::string sim_transcript(const char* kind, const std::string& options)
    {
        const std::string command = std::string(FLASH_TOOL_SIM) + " --sim-controller=" + kind + " " + options;
        std::string out;
        if (FILE* p = popen(command.c_str(), "r")) {
            char buf[4096];
            std::size_t n;
            while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
                out.append(buf, n);
            pclose(p);
        }
        return without_date(out);
    }
};

// --- the seam, in this process ----------------------------------------------

TEST_F(LinuxBackend, NamesHaveTheWindowsShapePerInterface)
{
    EXPECT_TRUE(name_list().empty());
    attach("dfu");
    const std::vector<std::string> names = name_list();
    ASSERT_EQ(names.size(), 3u);  // device node, MI_00, MI_01
    EXPECT_EQ(names[0].rfind("USB#VID_3F1C&PID_0150#", 0), 0u) << names[0];
    EXPECT_TRUE(contains(names[0], "{a5dcbf10-6530-11d2-901f-00c04fb951ed}"));
    EXPECT_EQ(names[1].rfind("USB#VID_3F1C&PID_0150&MI_00#", 0), 0u) << names[1];
    EXPECT_EQ(names[2].rfind("USB#VID_3F1C&PID_0150&MI_01#", 0), 0u) << names[2];
    EXPECT_TRUE(contains(names[2], "{dee824ef-729b-4a0e-9c14-b7117d33a817}"));

    // Only the interface no kernel driver holds is served; the HID one (usbhid) and
    // the device node are not.
    for (std::size_t i = 0; i < names.size(); ++i) {
        plat_handle file = plat_create_file(("\\\\?\\" + names[i]).c_str(), PLAT_GENERIC_READ | PLAT_GENERIC_WRITE,
                                            PLAT_FILE_SHARE_READ, PLAT_FILE_FLAG_OVERLAPPED);
        ASSERT_NE(file, PLAT_INVALID_HANDLE) << names[i];
        plat_winusb winusb = nullptr;
        EXPECT_EQ(plat_winusb_initialize(file, &winusb), i == 2) << names[i];
        if (i != 2)
            EXPECT_EQ(plat_get_last_error(), PLAT_ERROR_BAD_COMMAND);
        else
            EXPECT_TRUE(plat_winusb_free(winusb));
        EXPECT_TRUE(plat_close_handle(file));
    }
    EXPECT_EQ(usb_device_probe(nullptr), 0x0150);

    // In DFU mode the device has one interface: one name, without MI_.
    um_bed_lock(bed.get());
    controller.leave_bus(SIM_MODE_DFU);
    um_bed_unlock(bed.get());
    um_bed_sync(bed.get());
    EXPECT_TRUE(name_list().empty());
    for (int i = 0; i < 200 && usb_device_probe(nullptr) == 0; ++i) {
        plat_sleep(10);
        um_bed_sync(bed.get());
    }
    const std::vector<std::string> dfu = name_list();
    ASSERT_EQ(dfu.size(), 1u);
    EXPECT_EQ(dfu[0].rfind("USB#VID_3F1C&PID_0004#", 0), 0u) << dfu[0];
    EXPECT_FALSE(contains(dfu[0], "MI_"));
    EXPECT_EQ(usb_device_probe(nullptr), 0x0004);
}

TEST_F(LinuxBackend, StallGivesGenFailureAndAVanishedDeviceFails)
{
    attach("dfu");
    usb_device* dev = usb_device_open(0x3F1C, 0x0150, 1, nullptr);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(usb_device_bcd_device(dev), SIM_RUNTIME_BCD);

    // A vendor request the controller does not know: it stalls.
    plat_winusb winusb = dev->winusb_handle;
    const std::uint8_t vendor_in[8] = {0xC0, 0x01, 0, 0, 0, 0, 8, 0};
    std::uint8_t buf[64];
    std::uint32_t moved = 99;
    EXPECT_FALSE(plat_winusb_control_transfer(winusb, vendor_in, buf, sizeof buf, &moved));
    EXPECT_EQ(plat_get_last_error(), PLAT_ERROR_GEN_FAILURE);
    EXPECT_EQ(moved, 0u);

    // A string descriptor travels as a real control transfer.
    std::uint32_t got = 0;
    ASSERT_TRUE(plat_winusb_get_descriptor(winusb, 3, 2, 0x0409, buf, sizeof buf, &got));
    EXPECT_EQ(got, 2 + 2 * controller.product.size());

    // The device leaves the bus: the open handle fails from then on.
    um_bed_lock(bed.get());
    sim_bus_detach(controller.device);
    um_bed_unlock(bed.get());
    um_bed_sync(bed.get());
    const std::uint8_t dfu_getstatus[8] = {0xA1, 3, 0, 0, 1, 0, 6, 0};
    EXPECT_FALSE(plat_winusb_control_transfer(winusb, dfu_getstatus, buf, sizeof buf, &moved));
    EXPECT_EQ(plat_get_last_error(), PLAT_ERROR_DEVICE_NOT_CONNECTED);
    usb_device_close(dev);
    EXPECT_EQ(usb_device_probe(nullptr), 0);
}

// The HID paths as SetupDi would list them, each with its usage page,
// usage and feature report length.
struct hid_path {
    std::string path;
    plat_hid_caps caps;
};

std::vector<hid_path> hid_paths()
{
    std::vector<hid_path> out;
    plat_devinfo list = plat_setupdi_get_hid_class_devs();
    plat_device_interface iface{};
    for (std::uint32_t i = 0; plat_setupdi_enum_device_interfaces(list, i, &iface); ++i) {
        char path[256] = {};
        if (!plat_setupdi_get_device_interface_detail(list, &iface, path, sizeof path, nullptr))
            continue;
        hid_path p{path, {}};
        plat_handle h = plat_create_file(path, PLAT_GENERIC_READ | PLAT_GENERIC_WRITE,
                                         PLAT_FILE_SHARE_READ | PLAT_FILE_SHARE_WRITE, 0);
        plat_preparsed parsed = nullptr;
        if (h != PLAT_INVALID_HANDLE && plat_hidd_get_preparsed_data(h, &parsed)) {
            plat_hidp_get_caps(parsed, &p.caps);
            plat_hidd_free_preparsed_data(parsed);
        }
        if (h != PLAT_INVALID_HANDLE)
            plat_close_handle(h);
        out.push_back(p);
    }
    plat_setupdi_destroy_device_info_list(list);
    return out;
}

TEST_F(LinuxBackend, HidInterfaceIsFoundThroughHidrawAndSysfs)
{
    attach("report");
    // A touch controller's HID interface: one hidraw node, whose report
    // descriptor holds the touchscreen collection and the vendor one.
    const std::vector<hid_path> paths = hid_paths();
    ASSERT_EQ(paths.size(), 2u);
    EXPECT_EQ(paths[0].path, "/dev/hidraw0");
    EXPECT_EQ(paths[0].caps.usage_page, 0x0D);
    EXPECT_EQ(paths[0].caps.usage, 0x04);
    EXPECT_EQ(paths[0].caps.feature_report_byte_length, 2);
    EXPECT_EQ(paths[1].path, "/dev/hidraw0&col02");
    EXPECT_EQ(paths[1].caps.usage_page, 0xFF01);
    EXPECT_EQ(paths[1].caps.usage, 0xF1);
    usbhid_device* hid = usbhid_device_open(0x3F1C, 0xFFFF, nullptr);
    ASSERT_NE(hid, nullptr);
    EXPECT_EQ(hid->product_id, 0x0150);
    EXPECT_EQ(usbhid_device_feature_length(hid), 257);
    // hidraw takes a report number and at least one byte, and passes the
    // number on: the touchscreen's feature answers, a number the device
    // does not know is stalled.
    std::uint8_t report[257] = {2};
    EXPECT_TRUE(plat_hidd_get_feature(hid->handle, report, 2));
    EXPECT_EQ(report[1], 10);  // Contact Count Maximum
    EXPECT_FALSE(plat_hidd_get_feature(hid->handle, report, 1));
    EXPECT_EQ(plat_get_last_error(), PLAT_ERROR_INVALID_PARAMETER);
    report[0] = 0x33;
    EXPECT_FALSE(plat_hidd_get_feature(hid->handle, report, sizeof report));
    usbhid_device_close(hid);

    // The serial number comes from the USB parent in sysfs.
    const usb_selection own = usb_selection_of(controller.serial.c_str(), nullptr);
    const usb_selection other = usb_selection_of("NOT-THIS-ONE", nullptr);
    hid = usbhid_device_open(0x3F1C, 0xFFFF, &own);
    EXPECT_NE(hid, nullptr);
    usbhid_device_close(hid);
    EXPECT_EQ(usbhid_device_open(0x3F1C, 0xFFFF, &other), nullptr);

    // A controller without the vendor collection is passed over.
    um_bed_lock(bed.get());
    sim_bus_detach(controller.device);
    controller.has_vendor_hid = false;
    sim_bus_attach_after(controller.device, controller.identity(SIM_MODE_RUNTIME), 0);
    um_bed_unlock(bed.get());
    um_bed_sync(bed.get());
    EXPECT_EQ(usbhid_device_open(0x3F1C, 0xFFFF, nullptr), nullptr);
}

// usbfs checks every request against the file's claims and the device's
// endpoints (drivers/usb/core/devio.c): a request to an interface another
// file holds fails; one to an interface nobody holds claims it for the
// file that sent it, which then holds it against everyone else; a request
// to the HID interface, which usbhid holds, fails. CLEAR_HALT of an
// endpoint the device does not have fails with ENOENT, of its own succeeds.
TEST_F(LinuxBackend, UsbfsChecksTheRecipientOfEveryRequest)
{
    attach("report");
    libusb_context* ctx = nullptr;
    ASSERT_EQ(libusb_init(&ctx), 0);
    libusb_device_handle* other = libusb_open_device_with_vid_pid(ctx, 0x3F1C, 0x0150);
    ASSERT_NE(other, nullptr);
    std::uint8_t buf[64];
    usb_device* dev = usb_device_open(0x3F1C, 0x0150, 1, nullptr);
    ASSERT_NE(dev, nullptr);
    EXPECT_LT(libusb_control_transfer(other, 0xA1, 3, 0, 1, buf, 6, 1000), 0);  // DFU_GETSTATUS: held
    std::uint32_t moved = 0;
    const std::uint8_t to_hid[8] = {0xA1, 0x01, 0x00, 0x03, 0, 0, 8, 0};  // GET_REPORT, interface 0
    EXPECT_FALSE(plat_winusb_control_transfer(dev->winusb_handle, to_hid, buf, sizeof buf, &moved));
    usb_device_close(dev);
    EXPECT_EQ(libusb_control_transfer(other, 0xA1, 3, 0, 1, buf, 6, 1000), 6);  // claimed on the spot
    EXPECT_EQ(usb_device_open(0x3F1C, 0x0150, 1, nullptr), nullptr);
    libusb_close(other);
    libusb_exit(ctx);

    um_bed_lock(bed.get());
    sim_bus_detach(controller.device);
    um_bed_unlock(bed.get());
    um_bed_sync(bed.get());
    sim_controller bridge;
    um_bed_lock(bed.get());
    ASSERT_TRUE(sim_controller_configure(bridge, "bridge"));
    bridge.attach();
    um_bed_unlock(bed.get());
    um_bed_sync(bed.get());
    dev = usb_device_open(0x3F1C, 0x800E, 0, nullptr);
    ASSERT_NE(dev, nullptr);
    EXPECT_TRUE(plat_winusb_reset_pipe(dev->winusb_handle, 0x81));
    EXPECT_FALSE(plat_winusb_reset_pipe(dev->winusb_handle, 0x85));
    EXPECT_EQ(plat_get_last_error(), PLAT_ERROR_FILE_NOT_FOUND);
    usb_device_close(dev);
}

TEST_F(LinuxBackend, BridgePipesComeFromTheInterfaceDescriptor)
{
    attach("bridge");
    usb_device* dev = usb_device_open(0x3F1C, 0x800E, 0, nullptr);
    ASSERT_NE(dev, nullptr);  // one interface: found by the pass without MI_
    std::uint32_t in = 0, in_size = 0, out = 0, out_size = 0;
    EXPECT_EQ(usb_device_find_bulk_pipes(dev, &in, &in_size, &out, &out_size), 1);
    EXPECT_EQ(in, 0x81u);
    EXPECT_EQ(in_size, 64u);
    EXPECT_EQ(out, 0x02u);
    EXPECT_EQ(out_size, 64u);
    // A pipe the interface does not have, or the wrong direction, is refused.
    std::uint8_t buf[8] = {};
    std::uint32_t moved = 0;
    EXPECT_FALSE(plat_winusb_write_pipe(dev->winusb_handle, 0x03, buf, sizeof buf, &moved));
    EXPECT_EQ(plat_get_last_error(), PLAT_ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(plat_winusb_read_pipe(dev->winusb_handle, 0x02, buf, sizeof buf, &moved));
    usb_device_close(dev);
}

// A bridge that takes the read request and never sends its reply: libusb
// ends the read at the bound the bridge set on its pipe, and the failure is
// the time-out WinUSB would report. A reply it refuses stalls the IN pipe,
// which the USB layer clears, so the next exchange goes through.
TEST_F(LinuxBackend, SilentBridgeReadEndsAtThePipeBoundAndAStallIsCleared)
{
    um_bed_lock(bed.get());
    std::string error;
    ASSERT_TRUE(sim_controller_configure(controller, "bridge"));
    ASSERT_TRUE(sim_controller_faults(controller, "reply-fail=info@1,reply-stall=info@2", &error)) << error;
    controller.attach();
    um_bed_unlock(bed.get());
    um_bed_sync(bed.get());
    usb_bridge* bridge = usb_bridge_open(0x3F1C, 0x800E, 0, nullptr);
    ASSERT_NE(bridge, nullptr);
    ASSERT_EQ(usb_bridge_set(bridge, 0, 0, nullptr), 0);  // INFO
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(usb_bridge_get(bridge, 0, nullptr), -1);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(usb_device_last_error(bridge->usb), USB_ERROR_TIMED_OUT);
    EXPECT_GE(waited, std::chrono::milliseconds(USB_BRIDGE_PIPE_TIMEOUT_MS));
    EXPECT_LT(waited, std::chrono::milliseconds(USB_BRIDGE_PIPE_TIMEOUT_MS + 3000));

    ASSERT_EQ(usb_bridge_set(bridge, 0, 0, nullptr), 0);
    EXPECT_EQ(usb_bridge_get(bridge, 0, nullptr), -1);
    EXPECT_EQ(usb_device_last_error(bridge->usb), USB_ERROR_STALLED);
    ASSERT_EQ(usb_bridge_set(bridge, 0, 0, nullptr), 0);
    EXPECT_GT(usb_bridge_get(bridge, 0, nullptr), 0) << "the pipe was cleared";
    usb_bridge_close(bridge);
}

// --- the real program -------------------------------------------------------------

TEST_F(LinuxBackend, NothingAttached)
{
    const um_run r = run({"-n"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.out, "No Ovandrel device detected\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "* Operations failed! Please retry or call tech support. *")) << r.out;
}

const char* const PERMISSION_REFUSED =
    "ERROR: Permission to use the Ovandrel device was refused; the flash-tool udev rule grants it "
    "(see docs/linux.md).\n";
const char* const FAILED_BANNER = "* Operations failed! Please retry or call tech support. *";

// A controller whose node the run's user may not open (no udev rule grants
// it) is named as such, never as missing or busy: its usbfs node, which
// every run's probe opens, or the hidraw node of its vendor collection.
TEST_F(LinuxBackend, ARefusedNodeIsARefusedPermissionNotAMissingOrBusyController)
{
    attach("report");
    struct row {
        const char* what;
        bool usbfs, hidraw;
        std::vector<std::string> args;
    } rows[] = {
        {"usbfs", true, false, {"-n"}},
        {"usbfs, by serial number", true, false, {"-n", "-S", "OV2C7F0012"}},
        {"hidraw", false, true, {"-n"}},
    };
    for (const row& w : rows) {
        SCOPED_TRACE(w.what);
        um_bed_refuse_access(bed.get(), controller.device, w.usbfs, w.hidraw);
        um_bed_lock(bed.get());
        sim_bus_detach(controller.device);  // published anew, under the rule
        sim_bus_attach_after(controller.device, controller.identity(SIM_MODE_RUNTIME), 0);
        um_bed_unlock(bed.get());
        um_bed_sync(bed.get());
        const um_run r = run(w.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, std::string("\n") + PERMISSION_REFUSED) << r.out;
        EXPECT_TRUE(contains(r.out, FAILED_BANNER)) << r.out;
        EXPECT_FALSE(contains(r.out, "No Ovandrel device detected")) << r.out;
        EXPECT_FALSE(contains(r.out, "flash-tool using")) << r.out;
    }
}

// udev grants the seat's user a node a moment after it appears: every
// node here refuses for 700 ms after it is published, the first one and
// those of each re-enumeration, and the runs go through as when granted.
TEST_F(LinuxBackend, AccessGrantedLateIsWaitedFor)
{
    um_bed_grant_late(bed.get(), 700);
    attach("report");
    const um_run r = run({"-n"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(without_date(r.out), sim_transcript("report", "-n"));
}

// The hidraw node comes after the usbfs node (usbhid binds after the
// enumeration): a run that starts then, right after the last one's
// restart, still finds the vendor collection and speaks its protocol.
TEST_F(LinuxBackend, AHidrawNodeThatComesAfterTheDeviceIsWaitedFor)
{
    um_bed_delay_hidraw(bed.get(), 600);
    attach("report");
    for (const char* options : {"-n -r", "-n -R", "-n -r"}) {
        SCOPED_TRACE(options);
        std::vector<std::string> args;
        for (const char* w = options; *w;) {
            const char* end = std::strchr(w, ' ');
            args.emplace_back(w, end ? end : w + std::strlen(w));
            w = end ? end + 1 : w + std::strlen(w);
        }
        const um_run r = run(args);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(without_date(r.out), sim_transcript("report", options));
    }
}

// Controllers behind a hub (location 1-3.1), with strings beyond ASCII:
// the kernel keeps them in UTF-8 in sysfs, the device sends UTF-16; a run
// selects by either and follows its controller across its restarts.
TEST_F(LinuxBackend, BehindAHubWithStringsBeyondAscii)
{
    um_bed_put_behind_hub(bed.get(), 3);
    controller.product = "\xc3\x89" "cran tactile \xce\xa9";  // "Écran tactile Ω"
    controller.serial = "\xc3\x84\xc3\x96-0012";           // "ÄÖ-0012"
    attach("report");
    um_run r = run({"-n", "-l"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "1-3.1  3f1c:0150  run-time  v0213  serial \"" + controller.serial + "\"  product \"" +
                                    controller.product + "\"  DFU on WinUSB, vendor HID\n"))
        << r.out;
    r = run({"-n", "-S", controller.serial});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "flash-tool using USB HID interface\n")) << r.out;
    r = run({"-n", "-d", "-P", "1-3.1"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    r = run({"-n", "-R"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// Each controller kind upgraded by flash-tool over libusb and hidraw, with
// the same transcript as on the virtual bus, and the image kept.
struct upgrade_case {
    const char* kind;
    std::vector<std::string> options;
    const char* interface_line;
};

class LinuxUpgrade : public LinuxBackend, public ::testing::WithParamInterface<upgrade_case> {};

TEST_P(LinuxUpgrade, UpgradesAndLeavesTheImage)
{
    const upgrade_case& c = GetParam();
    attach(c.kind);
    const um_run r = run(c.options);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, c.interface_line)) << r.out;
    EXPECT_TRUE(contains(r.out, "Operations succeeded!")) << r.out;
    std::string options;
    for (const std::string& o : c.options)
        options += o + " ";
    EXPECT_EQ(without_date(r.out), sim_transcript(c.kind, options));
    um_bed_lock(bed.get());
    const std::vector<std::uint8_t> image = builtin_image();
    EXPECT_EQ(controller.firmware.size(), image.size());
    EXPECT_TRUE(controller.firmware == image);
    um_bed_unlock(bed.get());
}

// A run with --trace prints what the run without it prints, and its fresh
// trace, served back by flash-tool-sim, prints it again and ends alike.
TEST_F(LinuxBackend, TracedRunPrintsAsUntracedAndItsTraceReplays)
{
    attach("dfu");
    const std::string trace = ::testing::TempDir() + "um_traced_run.jsonl";
    const um_run r = run({"--trace", trace, "-n"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(without_date(r.out), sim_transcript("dfu", "-n"));

    const std::string err_file = trace + ".err";
    const std::string command = std::string(FLASH_TOOL_SIM) + " --sim-replay=" + trace + " 2>" + err_file;
    std::string out;
    int status = -1;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        const int w = pclose(p);
        status = WIFEXITED(w) ? WEXITSTATUS(w) : -1;
    }
    EXPECT_EQ(status, r.status);
    EXPECT_EQ(without_date(out), without_date(r.out));
    EXPECT_EQ(read_text(err_file), r.err);
    std::remove(err_file.c_str());
    std::remove(trace.c_str());
}

// --- the controller lock on Linux ------------------------------------------------

// The lock directory and its files as the backend takes them: a lock is one
// holder's at a time (a second open in this process too); a planted link,
// FIFO or a directory others may write is refused, never followed; and a
// run that cannot lock its controller says so.
TEST_F(LinuxBackend, LocksRefuseWhatCouldBePlanted)
{
    // This process takes its locks where the variable says. umockdev's
    // thread is idle here (no program runs on the bed), so changing the
    // environment cannot pull it from under that thread's getenv(3).
    const std::string dir = ::testing::TempDir() + "um_locks";
    std::filesystem::remove_all(dir);
    setenv("FLASH_TOOL_LOCK_DIR", dir.c_str(), 1);

    plat_handle lock = plat_lock_take("1-9");  // the directory is made, mode 0700
    ASSERT_NE(lock, PLAT_INVALID_HANDLE);
    EXPECT_EQ(std::filesystem::status(dir).permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_all);
    EXPECT_TRUE(std::filesystem::is_regular_file(dir + "/" + plat_lock_name("1-9")));
    EXPECT_EQ(plat_lock_take("1-9"), PLAT_INVALID_HANDLE);
    EXPECT_EQ(plat_get_last_error(), PLAT_ERROR_BUSY);
    EXPECT_TRUE(plat_lock_release(lock));
    lock = plat_lock_take("1-9");
    EXPECT_NE(lock, PLAT_INVALID_HANDLE);
    EXPECT_TRUE(plat_lock_release(lock));

    // A link where a lock file goes: refused, and its target left alone.
    const std::string target = ::testing::TempDir() + "um_lock_target";
    std::ofstream(target) << "keep";
    std::filesystem::create_symlink(target, dir + "/" + plat_lock_name("1-8"));
    EXPECT_EQ(plat_lock_take("1-8"), PLAT_INVALID_HANDLE);
    EXPECT_EQ(plat_get_last_error(), PLAT_ERROR_ACCESS_DENIED);
    EXPECT_EQ(read_text(target), "keep");
    // A FIFO: refused at once, not waited on.
    ASSERT_EQ(mkfifo((dir + "/" + plat_lock_name("1-7")).c_str(), 0600), 0);
    EXPECT_EQ(plat_lock_take("1-7"), PLAT_INVALID_HANDLE);
    EXPECT_EQ(plat_get_last_error(), PLAT_ERROR_ACCESS_DENIED);

    // A directory others may write, or a link to a good one: not used.
    std::filesystem::permissions(dir, std::filesystem::perms::all);
    EXPECT_EQ(plat_lock_take("1-9"), PLAT_INVALID_HANDLE);
    EXPECT_EQ(plat_get_last_error(), PLAT_ERROR_ACCESS_DENIED);
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
    const std::string link = dir + ".link";
    std::filesystem::remove(link);
    std::filesystem::create_directory_symlink(dir, link);
    setenv("FLASH_TOOL_LOCK_DIR", link.c_str(), 1);
    EXPECT_EQ(plat_lock_take("1-9"), PLAT_INVALID_HANDLE);
    EXPECT_EQ(plat_get_last_error(), PLAT_ERROR_ACCESS_DENIED);
    unsetenv("FLASH_TOOL_LOCK_DIR");

    // The real program on a controller it cannot lock.
    um_bed_use_lock_dir(bed.get(), link);
    attach("dfu");
    const um_run r = run({"-n", "--json"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "ERROR: The Ovandrel device cannot be locked for this run.")) << r.out;
    EXPECT_TRUE(contains(r.out, "\"reason\":\"no_permission\"")) << r.out;
    EXPECT_TRUE(json_output_valid(r.out)) << r.out;

    std::filesystem::remove(link);
    std::filesystem::remove_all(dir);
    std::remove(target.c_str());
}

// A controller whose serial number holds escape sequences: Linux keeps it
// whole (sysfs), and the list shows it escaped, never obeyed; --json carries
// it as a JSON string.
TEST_F(LinuxBackend, AHostileSerialNumberIsListedAsData)
{
    um_bed_lock(bed.get());
    controller.serial = "AB\x1b[2J\x1b[31mEVIL\a";
    um_bed_unlock(bed.get());
    attach("report");
    um_run r = run({"-n", "-l"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "serial \"AB\\x1b[2J\\x1b[31mEVIL\\x07\"")) << r.out;
    for (char c : r.out + r.err)
        EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 && c != '\n') << "a raw control character in:\n" << r.out;
    r = run({"-l", "--json"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "\"serial\":\"AB\\u001b[2J\\u001b[31mEVIL\\u0007\"")) << r.out;
    EXPECT_TRUE(json_output_valid(r.out, true)) << r.out;
}

// --- a generic DFU host: dfu-util from the distribution ---------------------

class DfuUtil : public LinuxBackend {
protected:
    void SetUp() override
    {
        if (std::string(DFU_UTIL).empty())
            GTEST_SKIP() << "dfu-util is not installed";
    }
    um_run dfu_util(std::vector<std::string> args)
    {
        args.insert(args.begin(), DFU_UTIL);
        return um_bed_run(bed.get(), args, RUN_LIMIT_S);
    }
};

TEST_F(DfuUtil, ListsDetachesUploadsDownloadsAndRestarts)
{
    attach("dfu");
    um_run r = dfu_util({"-l"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "Found Runtime: [3f1c:0150]")) << r.out;

    r = dfu_util({"-d", "3f1c:0150", "-e"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_TRUE(um_bed_wait_for(bed.get(), controller, 0x0004, 3000));

    r = dfu_util({"-l"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "Found DFU: [3f1c:0004]")) << r.out;

    // The whole text in one upload command: the controller answers as much
    // as is asked (wTransferSize) and ends with a short answer.
    const std::string text_file = ::testing::TempDir() + "dfu_util_upload.txt";
    std::remove(text_file.c_str());
    r = dfu_util({"-d", "3f1c:0004", "-a", "0", "-U", text_file});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const std::string text = read_text(text_file);
    EXPECT_EQ(text.rfind(controller.product + "\nSerial number: " + controller.serial + "\n", 0), 0u) << text;
    EXPECT_TRUE(contains(text, "Firmware: 4096 bytes")) << text;
    std::remove(text_file.c_str());

    // dfu-util leaves the DFU suffix out of what it sends; this controller
    // checks the suffix it receives: the image goes in a second suffix.
    const std::vector<std::uint8_t> image = builtin_image();
    const std::vector<std::uint8_t> file = um_dfu_util_file(image);
    const std::string image_file = ::testing::TempDir() + "dfu_util_image.dfu";
    {
        std::ofstream out(image_file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    }
    // Downloaded, then a USB reset: back with the new firmware.
    r = dfu_util({"-d", "3f1c:0004", "-a", "0", "-D", image_file, "-R"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::remove(image_file.c_str());
    ASSERT_TRUE(um_bed_wait_for(bed.get(), controller, SIM_RUNTIME_PRODUCT_ID, 3000));
    um_bed_lock(bed.get());
    EXPECT_EQ(controller.firmware.size(), image.size());
    EXPECT_TRUE(controller.firmware == image);
    um_bed_unlock(bed.get());
}

// A USB reset of the DFU-mode controller (USBDEVFS_RESET) brings up its
// firmware when that is valid, and the bootloader again when it is not.
TEST_F(DfuUtil, UsbResetFollowsTheFirmware)
{
    struct row {
        bool valid;
        std::uint16_t back_as;
    } rows[] = {{true, SIM_RUNTIME_PRODUCT_ID}, {false, 0x0004}};
    for (const row& w : rows) {
        SCOPED_TRACE(w.valid);
        um_bed_lock(bed.get());
        controller.mode = SIM_MODE_DFU;
        controller.firmware_valid = w.valid;
        controller.return_delay_ms = 100;
        if (controller.device < 0)
            controller.attach();
        else
            sim_bus_attach_after(controller.device, controller.identity(SIM_MODE_DFU), 0);
        um_bed_unlock(bed.get());
        ASSERT_TRUE(um_bed_wait_for(bed.get(), controller, 0x0004, 3000));
        // dfu-util -R sends DFU_DETACH, then resets the port at once.
        const um_run r = dfu_util({"-d", "3f1c:0004", "-a", "0", "-R", "-U", ::testing::TempDir() + "dfu_util_reset.txt"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        std::remove((::testing::TempDir() + "dfu_util_reset.txt").c_str());
        ASSERT_TRUE(um_bed_wait_for(bed.get(), controller, w.back_as, 3000));
    }
}

INSTANTIATE_TEST_SUITE_P(Controllers, LinuxUpgrade,
                         ::testing::Values(upgrade_case{"dfu", {"-n"}, "flash-tool using USB DFU interface\n\n"},
                                           upgrade_case{"report", {"-n"}, "flash-tool using USB HID interface\n\n"},
                                           upgrade_case{"tqp", {"-f", "-n"}, "flash-tool using USB TQP interface\n"}),
                         [](const auto& info) { return std::string(info.param.kind); });

// --- runs killed midway, and the run after -----------------------------------

// Single-bank flash: flash-tool killed while it sends the image leaves the
// controller without firmware (the DFU one in its bootloader, the others
// still running from RAM); the next `flash-tool -n` puts the whole image in.
class KilledMidDownload : public LinuxBackend, public ::testing::WithParamInterface<upgrade_case> {};

TEST_P(KilledMidDownload, TheNextRunFinishesTheJob)
{
    const upgrade_case& w = GetParam();
    um_bed_lock(bed.get());
    controller.single_bank = true;
    um_bed_unlock(bed.get());
    attach(w.kind);
    std::vector<std::string> args = w.options;
    args.insert(args.begin(), FLASH_TOOL);
    um_run r = um_bed_run(bed.get(), args, RUN_LIMIT_S, w.interface_line);  // (here: where to kill it)
    EXPECT_EQ(r.status, -1) << r.out;
    um_bed_lock(bed.get());
    EXPECT_FALSE(controller.firmware_valid);
    um_bed_unlock(bed.get());

    r = um_bed_run(bed.get(), {FLASH_TOOL, "-n"}, RUN_LIMIT_S);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    um_bed_lock(bed.get());
    EXPECT_TRUE(controller.firmware_valid);
    EXPECT_TRUE(controller.firmware == builtin_image());
    um_bed_unlock(bed.get());
}

INSTANTIATE_TEST_SUITE_P(Transports, KilledMidDownload,
                         ::testing::Values(upgrade_case{"dfu", {"-n"}, "Transfer image: ..."},
                                           upgrade_case{"report", {"-n"}, "Transfer image: ..."},
                                           upgrade_case{"tqp", {"-f", "-n"}, "LOG:* Initialize     [OK]"}),
                         [](const auto& info) { return std::string(info.param.kind); });

// A killed host does not freeze a manifestation: the controller goes on
// writing on its own and keeps the image.
TEST_F(LinuxBackend, KilledDuringManifestationTheControllerFinishesAlone)
{
    attach("dfu");
    std::string error;
    ASSERT_TRUE(sim_controller_faults(controller, "manifest-ms=1500", &error));
    const um_run r = um_bed_run(bed.get(), {FLASH_TOOL, "-n"}, RUN_LIMIT_S, "Flashing: ");
    EXPECT_EQ(r.status, -1) << r.out;
    plat_sleep(1600);
    um_bed_lock(bed.get());
    sim_controller_tick(controller);
    EXPECT_TRUE(controller.firmware == builtin_image());
    um_bed_unlock(bed.get());
}

// The run after one killed mid-manifestation finds the controller still
// writing (dfuMANIFEST); the recovery waits the manifestation out.
TEST_F(LinuxBackend, KilledDuringManifestationTheNextRunSucceeds)
{
    attach("dfu");
    std::string error;
    ASSERT_TRUE(sim_controller_faults(controller, "manifest-ms=3000", &error));
    um_run r = um_bed_run(bed.get(), {FLASH_TOOL, "-n"}, RUN_LIMIT_S, "Flashing: ");
    EXPECT_EQ(r.status, -1) << r.out;
    r = um_bed_run(bed.get(), {FLASH_TOOL, "-n"}, RUN_LIMIT_S);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    um_bed_lock(bed.get());
    EXPECT_TRUE(controller.firmware == builtin_image());
    um_bed_unlock(bed.get());
}

// The bed keeps the same state file as flash-tool-sim: the real program is
// killed mid-download here, and flash-tool-sim finishes the job from the file.
TEST_F(LinuxBackend, StateFileCarriesAKilledRunOverToTheSimulator)
{
    const std::string state = ::testing::TempDir() + "um_bed_state";
    std::remove(state.c_str());
    um_bed_lock(bed.get());
    ASSERT_TRUE(sim_controller_configure(controller, "dfu"));
    controller.single_bank = true;
    std::string error;
    ASSERT_TRUE(sim_controller_use_state(controller, state, &error)) << error;
    controller.attach();
    um_bed_unlock(bed.get());
    um_bed_sync(bed.get());
    const um_run r = um_bed_run(bed.get(), {FLASH_TOOL, "-n"}, RUN_LIMIT_S, "Transfer image: ..");
    EXPECT_EQ(r.status, -1) << r.out;

    const std::string out = sim_transcript("dfu", "-n --sim-state=" + state);
    EXPECT_TRUE(contains(out, "[OK - 3f1c:0004 v0100]\nFlash process begins.")) << out;
    EXPECT_TRUE(contains(out, "Operations succeeded!")) << out;
    std::ifstream in(state);
    std::string line;
    bool valid = false;
    while (std::getline(in, line))
        valid = valid || line == "firmware_valid=1";
    EXPECT_TRUE(valid);
    std::remove(state.c_str());
}

// The restart check on Linux: a controller that stays on the bus a second
// after its answer is waited for (dots while it is still there), and one
// that restarts before its answer can be read has restarted.
struct restart_case {
    const char* name;
    const char* kind;
    std::vector<std::string> options;
    const char* faults;
    const char* wait_line;  // up to where its dots begin
    std::size_t min_dots;
};

class LinuxRestart : public LinuxBackend, public ::testing::WithParamInterface<restart_case> {};

TEST_P(LinuxRestart, CountsOnceTheControllerHasLeft)
{
    const restart_case& c = GetParam();
    attach(c.kind, c.faults);
    const um_run r = run(c.options);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "Operations succeeded!")) << r.out;
    const std::size_t at = r.out.find(c.wait_line);
    ASSERT_NE(at, std::string::npos) << r.out;
    std::size_t dots = 0;
    for (std::size_t i = at + std::strlen(c.wait_line); i < r.out.size() && r.out[i] == '.'; ++i)
        ++dots;
    EXPECT_GE(dots, c.min_dots) << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Controllers, LinuxRestart,
    ::testing::Values(
        restart_case{"dfu_lingers", "dfu", {"-n", "-R"}, "restart-linger=1000",
                     "Detaching DFU device\nWaiting for Ovandrel device to appear.", 5},
        // Gone before the detach's status stage ends (ESHUTDOWN): detached all the same.
        restart_case{"dfu_detach_ends_gone", "dfu", {"-n", "-R"}, "detach-reset=1167",
                     "Detaching DFU device\nWaiting for Ovandrel device to appear.", 0},
        restart_case{"report_lingers", "report", {"-n", "-R"}, "restart-linger=1000",
                     "Waiting for Ovandrel device to appear.", 5},
        restart_case{"report_restarts_early", "report", {"-n", "-R"}, "restart-early",
                     "Waiting for Ovandrel device to appear. [OK - 3f1c:0150]", 0},
        restart_case{"tqp_restarts_early", "tqp", {"-f", "-n", "-R"}, "restart-early",
                     "* Wait for boot  [OK - 3f1c:0150]", 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

// --- a station: several controllers, several processes -------------------------

// Rounds of the concurrent proof; each round upgrades every controller.
constexpr int STATION_ROUNDS = 10;
constexpr int STATION_SIZE = 4;
const char* const SUCCESS = "* Operations succeeded! *";
const char* const FAILURE = "* Operations failed! Please retry or call tech support. *";

// A station as a line has it: touch controllers behind a hub, whose
// bootloader takes 1.5 s to arrive the first time, and whose every node
// refuses the run's user for a moment after it appears (udev's grant).
constexpr int STATION_HUB_PORT = 1;
constexpr int STATION_FIRST_BOOTLOADER_MS = 1500;
constexpr int STATION_GRANT_MS = 300;

class Station : public ::testing::Test {
protected:
    std::unique_ptr<um_bed, void (*)(um_bed*)> bed{um_bed_new()};
    std::vector<std::unique_ptr<sim_controller>> controllers;
    const std::vector<std::uint8_t> image = builtin_image();

    void SetUp() override
    {
        um_bed_put_behind_hub(bed.get(), STATION_HUB_PORT);
        um_bed_slow_first_arrival(bed.get(), 0x0004, STATION_FIRST_BOOTLOADER_MS);
        um_bed_grant_late(bed.get(), STATION_GRANT_MS);
    }

    static std::string serial_of(int i) { return "ST" + std::to_string(1000 + i); }
    static std::string port_of(int i) { return "1-" + std::to_string(STATION_HUB_PORT) + "." + std::to_string(i + 1); }

    // Controllers on the hub's ports 1-1.1 ... 1-1.n. dfu_serial: what their bootloaders
    // report (null: the run-time serial number).
    void attach(int n, const char* dfu_serial, const char* kind = "dfu",
                const std::vector<std::string>& serials = {})
    {
        um_bed_lock(bed.get());
        for (int i = 0; i < n; ++i) {
            auto c = std::make_unique<sim_controller>();
            sim_controller_configure(*c, kind);
            c->serial = i < static_cast<int>(serials.size()) ? serials[static_cast<std::size_t>(i)] : serial_of(i);
            if (dfu_serial) {
                c->dfu_serial_set = true;
                c->dfu_serial = dfu_serial;
            }
            c->attach();
            controllers.push_back(std::move(c));
        }
        um_bed_unlock(bed.get());
        um_bed_sync(bed.get());
    }
    void factory_firmware()
    {
        um_bed_lock(bed.get());
        for (auto& c : controllers)
            c->firmware.assign(4096, 0xA5);
        um_bed_unlock(bed.get());
    }
    bool holds_image(int i)
    {
        um_bed_lock(bed.get());
        const bool ok = controllers[static_cast<std::size_t>(i)]->firmware == image &&
                        controllers[static_cast<std::size_t>(i)]->mode == SIM_MODE_RUNTIME;
        um_bed_unlock(bed.get());
        return ok;
    }
    std::vector<um_run> run_all(const std::vector<std::vector<std::string>>& commands)
    {
        std::vector<std::vector<std::string>> full = commands;
        for (auto& c : full)
            c.insert(c.begin(), FLASH_TOOL);
        return um_bed_run_all(bed.get(), full, RUN_LIMIT_S);
    }
    // Rounds of one run per controller, all at once; every run must succeed
    // and leave its controller holding the image.
    void station_rounds(int rounds, bool by_port)
    {
        for (int round = 0; round < rounds; ++round) {
            factory_firmware();
            std::vector<std::vector<std::string>> commands;
            for (int i = 0; i < STATION_SIZE; ++i)
                commands.push_back(by_port ? std::vector<std::string>{"-n", "-P", port_of(i)}
                                           : std::vector<std::string>{"-n", "-S", serial_of(i)});
            const std::vector<um_run> runs = run_all(commands);
            for (int i = 0; i < STATION_SIZE; ++i) {
                const um_run& r = runs[static_cast<std::size_t>(i)];
                EXPECT_EQ(r.status, 0) << "round " << round << ", controller " << i << "\n" << r.out << r.err;
                EXPECT_TRUE(contains(r.out, SUCCESS)) << r.out;
                EXPECT_TRUE(holds_image(i)) << "round " << round << ", controller " << i;
            }
        }
    }
};

TEST_F(Station, ConcurrentRunsBySerialNumberEachUpgradeTheirOwnController)
{
    attach(STATION_SIZE, nullptr);
    station_rounds(STATION_ROUNDS, false);
}

// Linux holds a serial number whole, in UTF-8 (sysfs `serial`): one with
// '&', '\\', a space or a letter beyond ASCII selects its controller, and
// the run knows it again after its restart.
TEST_F(Station, SerialNumbersAreTakenWholeAsSysfsHoldsThem)
{
    const std::vector<std::string> serials = {"AB&CD-1", "AB\\CD-2", "AB CD-3", "\xC3\x84" "B\xC3\xB8" "-4"};
    attach(4, nullptr, "report", serials);
    std::vector<std::vector<std::string>> commands;
    for (const std::string& serial : serials)
        commands.push_back({"-n", "-S", serial});
    const std::vector<um_run> runs = run_all(commands);
    for (std::size_t i = 0; i < serials.size(); ++i) {
        EXPECT_EQ(runs[i].status, 0) << serials[i] << "\n" << runs[i].out << runs[i].err;
        EXPECT_TRUE(holds_image(static_cast<int>(i))) << serials[i];
    }
}

// Bootloaders that enumerate without the run-time serial number, or with
// another one: each run follows its controller by its port.
TEST_F(Station, BootloadersWithoutOrWithAnotherSerialAreFollowedByPort)
{
    attach(STATION_SIZE, "");
    station_rounds(2, false);
    um_bed_lock(bed.get());
    for (auto& c : controllers)
        c->dfu_serial = "BOOTLOADER";
    um_bed_unlock(bed.get());
    station_rounds(2, false);
}

TEST_F(Station, ConcurrentRunsByPort)
{
    attach(STATION_SIZE, "");
    station_rounds(3, true);
}

TEST_F(Station, TwoRunsOnOneControllerExactlyOneSucceeds)
{
    attach(1, nullptr);
    for (int round = 0; round < 3; ++round) {
        factory_firmware();
        const std::vector<um_run> runs = run_all({{"-n", "-S", serial_of(0)}, {"-n", "-S", serial_of(0)}});
        const int succeeded = (runs[0].status == 0) + (runs[1].status == 0);
        EXPECT_EQ(succeeded, 1) << runs[0].out << runs[0].err << runs[1].out << runs[1].err;
        const um_run& failed = runs[0].status == 0 ? runs[1] : runs[0];
        EXPECT_EQ(failed.status, 1);
        EXPECT_TRUE(contains(failed.out, FAILURE)) << failed.out;
        EXPECT_TRUE(holds_image(0));
    }
}

// A controller left in its bootloader without a serial number: -S cannot
// name it, the port can.
TEST_F(Station, PortRecoversAControllerLeftInItsBootloader)
{
    um_bed_lock(bed.get());
    controllers.push_back(std::make_unique<sim_controller>());
    sim_controller& c = *controllers.back();
    c.serial = serial_of(0);
    c.dfu_serial_set = true;
    c.mode = SIM_MODE_DFU;
    c.attach();
    um_bed_unlock(bed.get());
    ASSERT_TRUE(um_bed_wait_for(bed.get(), c, 0x0004, STATION_FIRST_BOOTLOADER_MS + 1000));

    um_run r = run_all({{"-n", "-S", serial_of(0)}}).front();
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.out, "No Ovandrel device detected\n")) << r.out;

    r = run_all({{"-n", "-P", port_of(0)}}).front();
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(holds_image(0));
}

// An interface another process (here: this one) has claimed is busy: the
// run says so at once instead of reporting no device, and a released claim
// frees it again.
TEST_F(Station, AClaimedControllerIsBusyNotAbsent)
{
    attach(1, nullptr);
    usb_device* held = usb_device_open(0x3F1C, 0x0150, 1, nullptr);
    ASSERT_NE(held, nullptr);
    um_run r = run_all({{"-n", "-d", "-S", serial_of(0)}}).front();
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "ERROR: The Ovandrel device is in use by another program.\n")) << r.out << r.err;
    EXPECT_FALSE(contains(r.out, "No Ovandrel device detected")) << r.out;
    EXPECT_TRUE(contains(r.out, FAILURE)) << r.out;
    usb_device_close(held);

    r = run_all({{"-n", "-S", serial_of(0)}}).front();
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(holds_image(0));
}

// A run killed midway gives up its claims the moment the bed reaps it, and
// only its own: this process's claim on the other controller stays. The run
// after it starts at once and finds that controller busy, the killed run's
// free.
TEST_F(Station, AKilledRunsClaimsGoWhenItIsReapedAndNoOneElses)
{
    attach(2, nullptr);
    const usb_selection first = usb_selection_of(serial_of(0).c_str(), nullptr);
    usb_device* held = usb_device_open(0x3F1C, 0x0150, 1, &first);
    ASSERT_NE(held, nullptr);
    um_run r = um_bed_run_all(bed.get(), {{FLASH_TOOL, "-n", "-S", serial_of(1)}}, RUN_LIMIT_S,
                              "Transfer image: ...").front();
    EXPECT_EQ(r.status, -1) << r.out;

    const auto start = std::chrono::steady_clock::now();
    r = run_all({{"-n", "-d", "-S", serial_of(0)}}).front();
    // A run that fails at once is over at once: the bed waits for nothing.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "ERROR: The Ovandrel device is in use by another program.\n")) << r.out << r.err;
    usb_device_close(held);

    r = run_all({{"-n", "-S", serial_of(1)}}).front();
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(holds_image(1));
}

// The list reads what the device nodes and the HID collections say, and
// claims nothing: it works while a run holds a controller.
TEST_F(Station, ListShowsEveryControllerWhileOneIsHeld)
{
    attach(2, "");
    usb_device* held = usb_device_open(0x3F1C, 0x0150, 1, nullptr);
    ASSERT_NE(held, nullptr);
    const um_run r = run_all({{"-n", "-l"}}).front();
    usb_device_close(held);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // DFU-only controllers: their HID interface holds a touchscreen collection alone.
    EXPECT_TRUE(contains(r.out, "1-1.1  3f1c:0150  run-time  v0213  serial \"ST1000\"  product \"Ovandrel Touch "
                                "Controller\"  DFU on WinUSB\n"))
        << r.out;
    EXPECT_TRUE(contains(r.out, "1-1.2  3f1c:0150  run-time  v0213  serial \"ST1001\"")) << r.out;
}

// Runs without -S or -P, all at once, as a new user starts them: each takes
// the first controller no other run holds, and every controller is upgraded
// exactly once, on every transport. The report protocol's and TQP's HID
// collections are shared, so only the lock keeps two runs off one controller.
namespace {

void unselected_rounds(int rounds, const std::vector<std::string>& options,
                       std::vector<std::unique_ptr<sim_controller>>& controllers, um_bed* bed,
                       const std::vector<std::uint8_t>& image)
{
    for (int round = 0; round < rounds; ++round) {
        std::vector<std::uint32_t> before;
        um_bed_lock(bed);
        for (auto& c : controllers) {
            c->firmware.assign(4096, 0xA5);
            before.push_back(c->firmware_revision);
        }
        um_bed_unlock(bed);
        std::vector<std::string> command{FLASH_TOOL, "-n"};
        command.insert(command.end(), options.begin(), options.end());
        const std::vector<um_run> runs =
            um_bed_run_all(bed, std::vector<std::vector<std::string>>(controllers.size(), command), RUN_LIMIT_S);
        for (std::size_t i = 0; i < runs.size(); ++i) {
            EXPECT_EQ(runs[i].status, 0) << "round " << round << ", run " << i << "\n" << runs[i].out << runs[i].err;
            EXPECT_TRUE(contains(runs[i].out, SUCCESS)) << runs[i].out;
        }
        um_bed_lock(bed);
        for (std::size_t i = 0; i < controllers.size(); ++i) {
            EXPECT_TRUE(controllers[i]->firmware == image) << "round " << round << ", controller " << i;
            EXPECT_EQ(controllers[i]->firmware_revision, before[i] + 1) << "round " << round << ", controller " << i;
            EXPECT_EQ(controllers[i]->mode, SIM_MODE_RUNTIME);
        }
        um_bed_unlock(bed);
    }
}

}  // namespace

// In the suite's other half (not Station.*), which the station's own runs
// would otherwise outlast.
class StationUnselected : public Station {};

TEST_F(StationUnselected, ConcurrentRunsUpgradeEachDfuControllerOnce)
{
    attach(STATION_SIZE, nullptr, "dfu");
    unselected_rounds(1, {}, controllers, bed.get(), image);
}

TEST_F(StationUnselected, ConcurrentRunsUpgradeEachReportControllerOnce)
{
    attach(STATION_SIZE, nullptr, "report");
    unselected_rounds(1, {}, controllers, bed.get(), image);
}

TEST_F(StationUnselected, ConcurrentRunsUpgradeEachTqpControllerOnce)
{
    attach(STATION_SIZE, nullptr, "tqp");
    unselected_rounds(1, {"-f"}, controllers, bed.get(), image);
}

// The station example (docs/station.md, scripts/station.py): it lists the
// four controllers, starts one run per controller by its port, reads their
// JSON lines, and every controller ends with the image.
TEST_F(Station, TheStationScriptUpgradesEveryControllerByPort)
{
    attach(STATION_SIZE, "", "report");
    factory_firmware();
    const std::string root = SOURCE_DIR;
    const std::string logs = ::testing::TempDir() + "station_logs";
    std::filesystem::remove_all(logs);
    std::filesystem::create_directories(logs);
    const um_run r = um_bed_run(bed.get(),
                                {"/usr/bin/python3", root + "/scripts/station.py", "--flash-tool",
                                 root + "/tests/umockdev/spaced-flash-tool " + FLASH_TOOL, "--log-dir", logs},
                                RUN_LIMIT_S);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    for (int i = 0; i < STATION_SIZE; ++i) {
        EXPECT_TRUE(contains(r.out, "station: " + port_of(i) + "  run-time  serial \"" + serial_of(i) + "\"\n")) << r.out;
        EXPECT_TRUE(contains(r.out, "station: " + port_of(i) + "  transfer 100%\n")) << r.out;
        EXPECT_TRUE(contains(r.out, "station: " + port_of(i) + "  ok\n")) << r.out;
        EXPECT_TRUE(holds_image(i)) << "controller " << i;
    }
    EXPECT_TRUE(contains(r.out, "station: 4 of 4 controllers upgraded\n")) << r.out;
    // Every run's JSON lines, as the schema has them (Debian's python3-jsonschema).
    for (int i = 0; i < STATION_SIZE; ++i)
        EXPECT_TRUE(json_output_valid(read_text(logs + "/" + port_of(i) + ".jsonl"))) << port_of(i);
    EXPECT_TRUE(json_output_valid(read_text(logs + "/list.jsonl"), true));
    std::filesystem::remove_all(logs);
}
