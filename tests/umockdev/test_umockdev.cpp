// The Linux backend against emulated hardware: the simulated controllers sit
// behind umockdev's sysfs and device nodes, and both the seam (in this
// process) and the real flash-tool (as a child) reach them through real
// libusb and hidraw calls.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstring>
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

TEST_F(LinuxBackend, HidInterfaceIsFoundThroughHidrawAndSysfs)
{
    attach("report");
    usbhid_device* hid = usbhid_device_open(0x3F1C, 0xFFFF, nullptr);
    ASSERT_NE(hid, nullptr);
    EXPECT_EQ(hid->product_id, 0x0150);
    EXPECT_EQ(usbhid_device_feature_length(hid), 257);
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

class Station : public ::testing::Test {
protected:
    std::unique_ptr<um_bed, void (*)(um_bed*)> bed{um_bed_new()};
    std::vector<std::unique_ptr<sim_controller>> controllers;
    const std::vector<std::uint8_t> image = builtin_image();

    static std::string serial_of(int i) { return "ST" + std::to_string(1000 + i); }
    static std::string port_of(int i) { return "1-" + std::to_string(i + 1); }

    // Controllers on ports 1-1 ... 1-n. dfu_serial: what their bootloaders
    // report (null: the run-time serial number).
    void attach(int n, const char* dfu_serial)
    {
        um_bed_lock(bed.get());
        for (int i = 0; i < n; ++i) {
            auto c = std::make_unique<sim_controller>();
            sim_controller_configure(*c, "dfu");
            c->serial = serial_of(i);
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
    um_bed_sync(bed.get());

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
    EXPECT_TRUE(contains(r.out, "1-1  3f1c:0150  run-time  v0213  serial \"ST1000\"  product \"Ovandrel Touch "
                                "Controller\"  DFU on WinUSB\n"))
        << r.out;
    EXPECT_TRUE(contains(r.out, "1-2  3f1c:0150  run-time  v0213  serial \"ST1001\"")) << r.out;
}
