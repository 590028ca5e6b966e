// WinUSB access over the virtual bus: the two scan passes, the probe,
// serial selection, class-transfer setup packets and pipe discovery.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support.h"
#include "usb/usb_device_win.h"
#include "usb/usb_list.h"
#include "usb/usb_strings.h"
#include "usb/usb_wait.h"

namespace {

sim_identity device(std::uint16_t pid, std::vector<sim_interface> ifs, std::string serial = "")
{
    sim_identity id;
    id.product_id = pid;
    id.product = "Touch " + std::to_string(pid);
    id.serial = std::move(serial);
    id.interfaces = std::move(ifs);
    return id;
}

// A bridge-like device: one interface with a bulk IN and a bulk OUT pipe.
usb_device* open_bulk_device(sim_peer* peer)
{
    sim_bus_add_device(device(0x800E, {winusb_interface(0, {{0x81, PLAT_USB_PIPE_BULK, 64}, {0x02, PLAT_USB_PIPE_BULK, 64}})}),
                       peer);
    return usb_device_open(0x3F1C, 0x800E, 0, nullptr);
}

class UsbDevice : public bus_test {};

}  // namespace

TEST_F(UsbDevice, ProbeFindsACompositeDeviceThroughItsWinUsbInterface)
{
    // Interface 0 is the HID collection: its MI_00 names open but WinUSB
    // does not serve them, so the second pass finds interface 1.
    sim_bus_add_name("C:");
    sim_bus_add_device(device(0x0150, {hid_interface(0), winusb_interface(1)}), nullptr);
    EXPECT_EQ(usb_device_probe(nullptr), 0x0150);
    EXPECT_EQ(sim_bus_call_count(SIM_CALL_NAME_LIST), 2u);
    EXPECT_GT(sim_bus_call_count(SIM_CALL_WINUSB_INIT), 1u);
}

TEST_F(UsbDevice, SingleInterfaceDeviceIsFoundOnlyBySecondPass)
{
    sim_bus_add_device(device(0x0004, {winusb_interface(0)}), nullptr);
    usb_device* dev = usb_device_open(0x3F1C, ANY_ID, 0, nullptr);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(sim_bus_call_count(SIM_CALL_NAME_LIST), 2u);
    EXPECT_EQ(usb_device_vendor_id(dev), 0x3F1C);
    EXPECT_EQ(usb_device_product_id(dev), 0x0004);  // the real ID replaces ANY_ID
    EXPECT_EQ(usb_device_bcd_device(dev), 0x0100);
    EXPECT_EQ(dev->interface_number, 0);
    usb_device_close(dev);
}

TEST_F(UsbDevice, FirstPassPrefersNamesOfTheAskedInterface)
{
    // The single-interface device comes first in the list, but only the
    // composite one has an MI_00 name WinUSB serves.
    sim_bus_add_device(device(0x0004, {winusb_interface(0)}), nullptr);
    sim_bus_add_device(device(0x0200, {winusb_interface(0), winusb_interface(1)}), nullptr);
    EXPECT_EQ(usb_device_probe(nullptr), 0x0200);
    EXPECT_EQ(sim_bus_call_count(SIM_CALL_NAME_LIST), 1u);
}

TEST_F(UsbDevice, SeveralDevicesTheFirstInNameOrderWins)
{
    sim_bus_add_device(device(0x0300, {hid_interface(0), winusb_interface(1)}), nullptr);
    sim_bus_add_device(device(0x0301, {hid_interface(0), winusb_interface(1)}), nullptr);
    EXPECT_EQ(usb_device_probe(nullptr), 0x0300);
}

TEST_F(UsbDevice, ProbeSeesNothingItCannotUse)
{
    struct {
        const char* what;
        std::vector<sim_identity> devices;
        std::vector<sim_fault> faults;
    } cases[] = {
        {"no device", {}, {}},
        {"another vendor", {[] { auto d = device(0x0150, {winusb_interface(0)}); d.vendor_id = 0x1234; return d; }()}, {}},
        {"product ID 0", {device(0x0000, {winusb_interface(0)})}, {}},
        {"no WinUSB interface", {[] {
             auto d = device(0x0150, {hid_interface(0), winusb_interface(1)});
             d.interfaces[1].driver = SIM_DRIVER_OTHER;
             return d;
         }()},
         {}},
        {"name list cannot be had", {device(0x0150, {winusb_interface(0)})},
         {sim_fault{SIM_CALL_NAME_LIST, 1, 0, SIM_FAULT_FAIL, 122, 0}}},
        {"every open fails", {device(0x0150, {winusb_interface(0)})},
         {sim_fault{SIM_CALL_CREATE_FILE, 1, 0, SIM_FAULT_FAIL, 5, 0}}},
        {"WinUSB refuses", {device(0x0150, {winusb_interface(0)})},
         {sim_fault{SIM_CALL_WINUSB_INIT, 1, 0, SIM_FAULT_FAIL, 22, 0}}},
        {"descriptor unreadable", {device(0x0150, {winusb_interface(0)})},
         {sim_fault{SIM_CALL_GET_DESCRIPTOR, 1, 0, SIM_FAULT_FAIL, 31, 0}}},
    };
    for (auto& c : cases) {
        fresh_bus();
        for (auto& d : c.devices)
            sim_bus_add_device(d, nullptr);
        for (auto& f : c.faults)
            sim_bus_add_fault(f);
        EXPECT_EQ(usb_device_probe(nullptr), 0) << c.what;
        EXPECT_EQ(sim_bus_open_objects(), 0) << c.what;
    }
}

TEST_F(UsbDevice, NameListThatDoesNotFitFindsNothing)
{
    sim_bus_add_device(device(0x0150, {winusb_interface(0)}), nullptr);
    for (int i = 0; i < 5000; ++i)
        sim_bus_add_name("Volume{" + std::string(240, 'a' + i % 26) + "}");
    EXPECT_EQ(usb_device_probe(nullptr), 0);
}

TEST_F(UsbDevice, NamesLongerThanThePathBufferArePassedOver)
{
    // A name of the maker's that does not fit the path buffer comes first;
    // the device after it is still found.
    sim_bus_add_name("USB#VID_3F1C&PID_0150#" + std::string(300, 'S') + "#{a5dcbf10-6530-11d2-901f-00c04fb951ed}");
    sim_bus_add_device(device(0x0151, {winusb_interface(0)}, "SHORT"), nullptr);
    EXPECT_EQ(usb_device_probe(nullptr), 0x0151);
    EXPECT_EQ(sim_bus_call_count(SIM_CALL_CREATE_FILE), 1u);  // the long names are never opened
}

TEST_F(UsbDevice, SerialSelectsByUsbSerialStringOrProductString)
{
    sim_bus_add_device(device(0x0150, {hid_interface(0), winusb_interface(1)}, "AAA111"), nullptr);
    sim_bus_add_device(device(0x0151, {hid_interface(0), winusb_interface(1)}, "BBB222"), nullptr);
    // Each probe is the first of its own run.
    const auto probe = [](const char* serial) {
        usb_selection selection = usb_selection_of(serial, nullptr);
        const std::uint16_t found = usb_device_probe(&selection);
        usb_selection_release(&selection);
        return found;
    };
    EXPECT_EQ(probe("BBB222"), 0x0151);
    EXPECT_EQ(probe("AAA111"), 0x0150);
    EXPECT_EQ(probe("Touch 337"), 0x0151);  // the product string of 0x0151
    EXPECT_EQ(probe("CCC333"), 0);
    EXPECT_EQ(probe(""), 0);
    EXPECT_EQ(probe(std::string(300, 'A').c_str()), 0);
}

TEST_F(UsbDevice, ClassTransfersSendTheSetupPacketsOfTheirDirection)
{
    recording_peer peer;
    sim_bus_add_device(device(0x0150, {hid_interface(0), winusb_interface(1)}), &peer);
    usb_device* dev = usb_device_open(0x3F1C, 0x0150, 1, nullptr);
    ASSERT_NE(dev, nullptr);

    const std::uint8_t data[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    std::uint32_t count = 99;
    EXPECT_EQ(usb_device_class_out(dev, 1, 0x1234, data, 10, &count), 0);
    EXPECT_EQ(count, 10u);
    EXPECT_EQ(peer.setup, (std::vector<std::uint8_t>{0x21, 0x01, 0x34, 0x12, 0x01, 0x00, 0x0A, 0x00}));
    EXPECT_EQ(peer.length, 10u);

    EXPECT_EQ(usb_device_class_out(dev, 0, 1000, nullptr, 0, &count), 0);
    EXPECT_EQ(peer.setup, (std::vector<std::uint8_t>{0x21, 0x00, 0xE8, 0x03, 0x01, 0x00, 0x00, 0x00}));

    // Device to host: wLength as asked, the platform always handed 64 bytes
    // of room; fewer bytes may come back.
    peer.reply = {0, 0xF4, 0x01, 0x00, 0x02};
    std::uint8_t in[64] = {};
    EXPECT_EQ(usb_device_class_in(dev, 3, 0, in, 6, &count), 0);
    EXPECT_EQ(peer.setup, (std::vector<std::uint8_t>{0xA1, 0x03, 0x00, 0x00, 0x01, 0x00, 0x06, 0x00}));
    EXPECT_EQ(count, 5u);
    EXPECT_EQ(in[1], 0xF4);

    // A failed transfer leaves the count at 0, and the USB layer's own
    // reason for the caller to read.
    const struct {
        std::uint32_t platform_error;
        usb_error reason;
    } failures[] = {
        {31, USB_ERROR_STALLED}, {1167, USB_ERROR_GONE}, {121, USB_ERROR_TIMED_OUT}, {87, USB_ERROR_OTHER},
    };
    for (const auto& f : failures) {
        SCOPED_TRACE(f.platform_error);
        peer.fail_error = f.platform_error;
        count = 7;
        EXPECT_EQ(usb_device_class_out(dev, 0, 1000, nullptr, 0, &count), -1);
        EXPECT_EQ(count, 0u);
        EXPECT_EQ(usb_device_last_error(dev), f.reason);
        EXPECT_EQ(usb_device_class_in(dev, 3, 0, in, 6, &count), -1);
        EXPECT_EQ(usb_device_last_error(dev), f.reason);
    }
    // A good transfer clears it.
    peer.fail_error = 0;
    EXPECT_EQ(usb_device_class_in(dev, 3, 0, in, 6, &count), 0);
    EXPECT_EQ(usb_device_last_error(dev), USB_OK);
    usb_device_close(dev);
}

TEST_F(UsbDevice, TransfersFailOnceTheDeviceHasLeftTheBus)
{
    recording_peer peer;
    const int id = sim_bus_add_device(device(0x0150, {hid_interface(0), winusb_interface(1)}), &peer);
    usb_device* dev = usb_device_open(0x3F1C, 0x0150, 1, nullptr);
    ASSERT_NE(dev, nullptr);
    sim_bus_detach(id);
    sim_bus_attach_after(id, sim_bus_identity(id), 0);  // back at once, but as a new device
    std::uint32_t count = 0;
    EXPECT_EQ(usb_device_class_out(dev, 0, 0, nullptr, 0, &count), -1);
    EXPECT_EQ(plat_get_last_error(), 1167u);
    usb_device_close(dev);
}

TEST_F(UsbDevice, BulkPipeDiscovery)
{
    constexpr std::uint8_t BULK = PLAT_USB_PIPE_BULK, INTR = PLAT_USB_PIPE_INTERRUPT;
    struct {
        const char* what;
        std::vector<sim_pipe> pipes;
        int result;
        std::uint32_t in, in_max, out, out_max;  // 0xEE: left untouched
    } cases[] = {
        {"no endpoints", {}, 0, 0xEE, 0xEE, 0xEE, 0xEE},
        {"in and out", {{0x81, BULK, 64}, {0x02, BULK, 512}}, 1, 0x81, 64, 0x02, 512},
        {"only in", {{0x81, BULK, 64}}, 0, 0x81, 64, 0xEE, 0xEE},
        {"two ins: lower index wins", {{0x83, BULK, 32}, {0x81, BULK, 64}, {0x01, BULK, 64}}, 1, 0x83, 32, 0x01, 64},
        {"interrupt pipes are not bulk", {{0x81, INTR, 8}, {0x02, INTR, 8}}, 0, 0xEE, 0xEE, 0xEE, 0xEE},
    };
    for (auto& c : cases) {
        fresh_bus();
        sim_bus_add_device(device(0x0150, {winusb_interface(0, c.pipes)}), nullptr);
        usb_device* dev = usb_device_open(0x3F1C, ANY_ID, 0, nullptr);
        ASSERT_NE(dev, nullptr) << c.what;
        std::uint32_t in = 0xEE, in_max = 0xEE, out = 0xEE, out_max = 0xEE;
        EXPECT_EQ(usb_device_find_bulk_pipes(dev, &in, &in_max, &out, &out_max), c.result) << c.what;
        EXPECT_EQ(in, c.in) << c.what;
        EXPECT_EQ(in_max, c.in_max) << c.what;
        EXPECT_EQ(out, c.out) << c.what;
        EXPECT_EQ(out_max, c.out_max) << c.what;
        usb_device_close(dev);
    }
    fresh_bus();
    sim_bus_add_device(device(0x0150, {winusb_interface(0, {{0x81, BULK, 64}, {0x02, BULK, 64}})}), nullptr);
    usb_device* dev = usb_device_open(0x3F1C, ANY_ID, 0, nullptr);
    ASSERT_NE(dev, nullptr);
    sim_bus_add_fault(sim_fault{SIM_CALL_QUERY_PIPE, 2, 1, SIM_FAULT_FAIL, 31, 0});
    std::uint32_t in = 0xEE, in_max = 0xEE, out = 0xEE, out_max = 0xEE;
    EXPECT_EQ(usb_device_find_bulk_pipes(dev, &in, &in_max, &out, &out_max), -1);
    EXPECT_EQ(in, 0x81u);  // what was found before the failure stays stored
    sim_bus_add_fault(sim_fault{SIM_CALL_QUERY_INTERFACE, 2, 1, SIM_FAULT_FAIL, 31, 0});
    EXPECT_EQ(usb_device_find_bulk_pipes(dev, &in, &in_max, &out, &out_max), -1);
    usb_device_close(dev);
}

TEST_F(UsbDevice, PipeTransferDirectionComesFromBitSeven)
{
    class echo_peer : public sim_peer {
    public:
        std::vector<std::uint8_t> last;
        bool bulk(int, std::uint8_t, std::uint8_t pipe, std::uint8_t* data, std::uint32_t length,
                  std::uint32_t* done, std::uint32_t*) override
        {
            if (pipe & 0x80) {
                const std::uint32_t n = std::min<std::uint32_t>(length, static_cast<std::uint32_t>(last.size()));
                std::memcpy(data, last.data(), n);
                *done = n;
            } else {
                last.assign(data, data + length);
                *done = length;
            }
            return true;
        }
    } peer;
    usb_device* dev = open_bulk_device(&peer);
    ASSERT_NE(dev, nullptr);
    std::uint8_t out[4] = {'T', 'Q', 'P', 'G'};
    EXPECT_EQ(usb_device_pipe_transfer(dev, 0x02, out, 4), 4);
    std::uint8_t in[260] = {};
    EXPECT_EQ(usb_device_pipe_transfer(dev, 0x81, in, sizeof in), 4);
    EXPECT_EQ(std::memcmp(in, "TQPG", 4), 0);
    EXPECT_EQ(usb_device_pipe_transfer(dev, 0x05, out, 4), -1);  // no such pipe
    sim_bus_add_fault(sim_fault{SIM_CALL_READ_PIPE, 1, 0, SIM_FAULT_FAIL, 121, 0});
    EXPECT_EQ(usb_device_pipe_transfer(dev, 0x81, in, sizeof in), -1);
    usb_device_close(dev);
}

// A device that stalls a bulk transfer, then one that never answers: the
// stall stays on the pipe until it is reset (the pipe transfer does that
// itself), and a silent pipe holds the read until the bound set on it, or
// for ever when none is set.
TEST_F(UsbDevice, BulkPipesKeepAStallUntilResetAndWaitOnlyAsLongAsTheirBound)
{
    class moody_peer : public sim_peer {
    public:
        std::uint32_t answer_error = 0;  // 0: answer with one byte
        int calls = 0;
        bool bulk(int, std::uint8_t, std::uint8_t, std::uint8_t* data, std::uint32_t,
                  std::uint32_t* done, std::uint32_t* error) override
        {
            ++calls;
            if (answer_error) {
                *error = answer_error;
                return false;
            }
            data[0] = 0x5A;
            *done = 1;
            return true;
        }
    } peer;
    usb_device* dev = open_bulk_device(&peer);
    ASSERT_NE(dev, nullptr);
    plat_winusb winusb = dev->winusb_handle;
    std::uint8_t in[64] = {};
    std::uint32_t n = 0;

    peer.answer_error = PLAT_ERROR_GEN_FAILURE;
    EXPECT_FALSE(plat_winusb_read_pipe(winusb, 0x81, in, sizeof in, &n));
    peer.answer_error = 0;
    EXPECT_FALSE(plat_winusb_read_pipe(winusb, 0x81, in, sizeof in, &n)) << "still stalled";
    EXPECT_EQ(plat_get_last_error(), PLAT_ERROR_GEN_FAILURE);
    EXPECT_EQ(peer.calls, 1) << "a halted endpoint is not asked";
    EXPECT_TRUE(plat_winusb_reset_pipe(winusb, 0x81));
    EXPECT_TRUE(plat_winusb_read_pipe(winusb, 0x81, in, sizeof in, &n));

    // The USB layer resets the pipe after the stall it reports.
    peer.answer_error = PLAT_ERROR_GEN_FAILURE;
    EXPECT_EQ(usb_device_pipe_transfer(dev, 0x81, in, sizeof in), -1);
    EXPECT_EQ(usb_device_last_error(dev), USB_ERROR_STALLED);
    peer.answer_error = 0;
    EXPECT_EQ(usb_device_pipe_transfer(dev, 0x81, in, sizeof in), 1);

    // Silence: the bound, then the time-out error WinUSB gives.
    peer.answer_error = PLAT_ERROR_SEM_TIMEOUT;
    ASSERT_EQ(usb_device_set_pipe_timeout(dev, 0x81, 1500), 0);
    const std::uint64_t before = sim_bus_now_us();
    EXPECT_EQ(usb_device_pipe_transfer(dev, 0x81, in, sizeof in), -1);
    EXPECT_EQ(usb_device_last_error(dev), USB_ERROR_TIMED_OUT);
    EXPECT_GE(sim_bus_now_us() - before, 1500000u);
    EXPECT_LT(sim_bus_now_us() - before, 1600000u);
    EXPECT_EQ(usb_device_set_pipe_timeout(dev, 0x05, 1500), -1) << "no such pipe";
#ifndef _WIN32  // death tests are not run under the Windows emulator
    // The OUT pipe has no bound of its own yet: WinUSB would wait for ever.
    std::uint8_t out[4] = {};
    EXPECT_DEATH(usb_device_pipe_transfer(dev, 0x02, out, sizeof out), "waits for ever");
#endif
    usb_device_close(dev);
}

// --- a station: selection by device-node properties, ports, claims -------------

namespace {

const std::string PORT_2 = "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)";

class UsbStation : public bus_test {
protected:
    // A controller's two personalities on the bus.
    static sim_identity runtime(const std::string& serial)
    {
        return device(0x0150, {hid_interface(0), winusb_interface(1)}, serial);
    }
    static sim_identity bootloader(const std::string& serial) { return device(0x0004, {winusb_interface(0)}, serial); }
};

}  // namespace

TEST_F(UsbStation, ASerialRunFollowsItsControllerByPort)
{
    const int a = sim_bus_add_device(runtime("AAA111"), nullptr);
    const int b = sim_bus_add_device(runtime("BBB222"), nullptr);
    usb_selection run = usb_selection_of("BBB222", nullptr);
    ASSERT_EQ(usb_device_probe(&run), 0x0150);

    // Both go to their bootloaders, which report no serial number, or another.
    sim_bus_detach(a);
    sim_bus_attach_after(a, bootloader(""), 0);
    sim_bus_detach(b);
    sim_bus_attach_after(b, bootloader("LOADER"), 0);
    ASSERT_EQ(usb_device_probe(&run), 0x0004);
    usb_device* dev = usb_device_open(0x3F1C, 0x0004, 0, &run);
    ASSERT_NE(dev, nullptr);  // port 2's, though port 1's comes first in the list
    usb_device_close(dev);

    // Back in run-time mode on that port, the serial number must match again:
    // another controller plugged in there is refused.
    sim_bus_detach(b);
    sim_bus_attach_after(b, runtime("CCC333"), 0);
    EXPECT_EQ(usb_device_probe(&run), 0);
    sim_bus_detach(b);
    sim_bus_attach_after(b, runtime("BBB222"), 0);
    EXPECT_EQ(usb_device_probe(&run), 0x0150);

    // A later probe of the run never moves it to another port, whatever it
    // is asked with: the restart step's copy with the controller's own
    // serial number follows the same location.
    usb_selection same = run;
    same.serial = "AAA111";
    EXPECT_EQ(usb_device_probe(&same), 0);
    EXPECT_EQ(same.followed, run.followed);
    usb_selection_release(&run);
}

TEST_F(UsbStation, PortSelectsByLocationAlone)
{
    sim_bus_add_device(runtime("AAA111"), nullptr);
    sim_bus_add_device(bootloader(""), nullptr);
    usb_selection port = usb_selection_of(nullptr, PORT_2.c_str());
    EXPECT_EQ(usb_device_probe(&port), 0x0004);
    usb_selection both = usb_selection_of("AAA111", PORT_2.c_str());
    EXPECT_EQ(usb_device_probe(&both), 0);  // -S and -P together must both fit
    usb_selection elsewhere = usb_selection_of(nullptr, "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(9)");
    EXPECT_EQ(usb_device_probe(&elsewhere), 0);
    for (usb_selection* s : {&port, &both, &elsewhere})
        usb_selection_release(s);
}

TEST_F(UsbStation, AnotherRunsControllerIsNeverOpenedAndAHeldOneIsBusy)
{
    sim_bus_add_device(runtime("AAA111"), nullptr);
    sim_bus_add_device(runtime("BBB222"), nullptr);
    // Another process holds AAA111's WinUSB interface.
    const usb_selection a = usb_selection_of("AAA111", nullptr);
    usb_device* held = usb_device_open(0x3F1C, 0x0150, 1, &a);
    ASSERT_NE(held, nullptr);
    usb_device* second = usb_device_open(0x3F1C, 0x0150, 1, &a);
    EXPECT_EQ(second, nullptr) << "WinUSB admits one handle per interface";
    EXPECT_EQ(plat_get_last_error(), PLAT_ERROR_ACCESS_DENIED);

    const std::uint32_t opens = sim_bus_call_count(SIM_CALL_CREATE_FILE);
    usb_selection b = usb_selection_of("BBB222", nullptr);
    usb_refusal refusal = USB_REFUSAL_NONE;
    EXPECT_EQ(usb_device_probe(&b, &refusal), 0x0150);
    EXPECT_EQ(refusal, USB_REFUSAL_NONE);
    // Only BBB222's names were opened: its HID collection in the first
    // pass; its node, the collection and MI_01 in the second.
    EXPECT_EQ(sim_bus_call_count(SIM_CALL_CREATE_FILE) - opens, 4u);

    usb_selection run = a;
    EXPECT_EQ(usb_device_probe(&run, &refusal), 0);
    EXPECT_EQ(refusal, USB_REFUSAL_HELD);
    usb_device_close(held);
    refusal = USB_REFUSAL_NONE;
    EXPECT_EQ(usb_device_probe(&run, &refusal), 0x0150);
    EXPECT_EQ(refusal, USB_REFUSAL_NONE);
    usb_selection_release(&b);
    usb_selection_release(&run);
}

// The lock of each controller's location: a run without -S or -P passes
// over the controllers other runs hold without opening them and takes the
// first free one; it keeps its lock through the controller's
// re-enumerations, and only its release frees the controller for others.
TEST_F(UsbStation, UnselectedRunsTakeTheFirstControllerNoOtherRunHolds)
{
    const int a = sim_bus_add_device(runtime("AAA111"), nullptr);
    sim_bus_add_device(runtime("BBB222"), nullptr);
    const std::string port_1 = sim_bus_location(a);
    sim_bus_hold_lock(port_1);  // another process's run has the first one

    const std::uint32_t opens = sim_bus_call_count(SIM_CALL_CREATE_FILE);
    usb_selection first = usb_selection_of(nullptr, nullptr);
    usb_refusal refusal = USB_REFUSAL_NONE;
    EXPECT_EQ(usb_device_probe(&first, &refusal), 0x0150);
    EXPECT_EQ(refusal, USB_REFUSAL_NONE);
    EXPECT_EQ(first.followed, PORT_2);
    EXPECT_TRUE(sim_bus_lock_held(PORT_2));
    // Its HID collection in the first pass; its node, the collection and
    // MI_01 in the second.
    EXPECT_EQ(sim_bus_call_count(SIM_CALL_CREATE_FILE) - opens, 4u) << "only the second controller is opened";

    // Every controller held: busy, not absent; a run naming a held one too.
    usb_selection second = usb_selection_of(nullptr, nullptr);
    EXPECT_EQ(usb_device_probe(&second, &refusal), 0);
    EXPECT_EQ(refusal, USB_REFUSAL_HELD);
    usb_selection named = usb_selection_of("BBB222", nullptr);
    refusal = USB_REFUSAL_NONE;
    EXPECT_EQ(usb_device_probe(&named, &refusal), 0);
    EXPECT_EQ(refusal, USB_REFUSAL_HELD);
    EXPECT_EQ(named.lock, nullptr);

    // Into its bootloader and back: still the first run's, on its port.
    const int b = 1;
    sim_bus_detach(b);
    sim_bus_attach_after(b, bootloader(""), 0);
    EXPECT_EQ(usb_device_probe(&first), 0x0004);
    EXPECT_TRUE(sim_bus_lock_held(PORT_2));

    usb_selection_release(&first);
    EXPECT_FALSE(sim_bus_lock_held(PORT_2));
    sim_bus_drop_lock(port_1);
    refusal = USB_REFUSAL_NONE;
    EXPECT_EQ(usb_device_probe(&second, &refusal), 0x0150);
    EXPECT_EQ(second.followed, port_1);
    usb_selection_release(&second);
}

namespace {

// A device that leaves every descriptor request to time out, as a
// controller may: each probe of it takes the host's 5 s.
class unanswering_peer : public sim_peer {
public:
    bool answers_descriptors() const override { return true; }
    bool descriptor(int, std::uint8_t, std::uint8_t, std::uint8_t*, std::uint32_t, std::uint32_t* done,
                    std::uint32_t* error) override
    {
        sim_bus_advance_us(5000000);
        *done = 0;
        *error = PLAT_ERROR_SEM_TIMEOUT;
        return false;
    }
};

}  // namespace

// The wait is 601 probes 100 ms apart, and never longer than its bound on
// the run's clock, however long the probes take: probes of 5 s each would
// have made it 51 minutes.
TEST_F(UsbDevice, TheDeviceWaitEndsAtItsBoundHoweverSlowTheProbes)
{
    unanswering_peer slow;
    sim_bus_add_device(device(0x0150, {winusb_interface(1)}), &slow);
    usb_wait wait;
    const std::uint64_t begin = sim_bus_now_us();
    const usb_wait_result seen = usb_wait_for_device(wait);
    const std::uint64_t took_ms = (sim_bus_now_us() - begin) / 1000;
    EXPECT_FALSE(seen.found);
    EXPECT_GE(took_ms, USB_WAIT_TIMEOUT_MS);
    EXPECT_LT(took_ms, USB_WAIT_TIMEOUT_MS + 10100) << "one probe (two requests of 5 s) and its pause more at most";
    EXPECT_LT(seen.attempts, USB_WAIT_ATTEMPTS);

    sim_bus_reset();
    const usb_wait_result none = usb_wait_for_device(wait);
    EXPECT_EQ(none.attempts, USB_WAIT_ATTEMPTS) << "quick probes: all 601";
}

// Windows keeps a serial number only where the hub driver could make it the
// instance ID; the virtual bus does as Windows does. '&' is legal in an ID;
// '\\', a space and anything beyond ASCII are not, and such a controller has
// no serial number to select by, while -P still selects it.
TEST_F(UsbStation, SerialNumbersAreWhatWindowsKeepsOfThem)
{
    const struct {
        const char* serial;
        bool kept;
    } cases[] = {
        {"AB&CD", true},
        {"AB\\CD", false},
        {"AB CD", false},
        {"\xC3\x84" "B", false},
        {"AB,CD", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.serial);
        fresh_bus();
        sim_bus_add_device(runtime("OTHER1"), nullptr);
        sim_bus_add_device(runtime(c.serial), nullptr);
        usb_selection by_serial = usb_selection_of(c.serial, nullptr);
        EXPECT_EQ(usb_device_probe(&by_serial), c.kept ? 0x0150 : 0);
        EXPECT_EQ(by_serial.followed, c.kept ? PORT_2 : "");
        usb_selection_release(&by_serial);  // each probe is the first of its own run
        usb_selection by_port = usb_selection_of(nullptr, PORT_2.c_str());
        EXPECT_EQ(usb_device_probe(&by_port), 0x0150);
        usb_selection_release(&by_port);
        const std::vector<usb_list_entry> list = usb_list_controllers();
        ASSERT_EQ(list.size(), 2u);
        EXPECT_EQ(list[1].serial, c.kept ? c.serial : "");
    }
}

// A text the system gives in UTF-8 (sysfs, a Linux command line) meets the
// same string read from the device, whose UTF-16 units reach the program
// narrowed to 8 bits; text that is not UTF-8 (a Windows code page) is
// compared as it is.
TEST(UsbStrings, SystemTextMeetsTheDevicesText)
{
    struct row {
        const char* a;
        const char* b;
        bool equal;
    } rows[] = {
        {"OV2C7F0012", "OV2C7F0012", true},
        {"\xc3\x84\xc3\x96-12", "\xc4\xd6-12", true},  // "ÄÖ-12" in UTF-8, and narrowed
        {"\xce\xa9", "?", true},                       // beyond U+00FF: '?' on both sides
        {"\xc4\xd6-12", "\xc4\xd6-12", true},          // a code page's bytes, as they are
        {"\xc3\x84", "\xc3\x84", true},
        {"\xc3", "\xc3", true},                        // cut short: not UTF-8
        {"\xc0\x80", "", false},                       // an overlong form is not UTF-8
        {"\xc3\x84", "A", false},
        {"ov2c7f0012", "OV2C7F0012", false},
    };
    for (const row& r : rows) {
        EXPECT_EQ(usb_string_equal(r.a, r.b), r.equal) << r.a << " / " << r.b;
        EXPECT_EQ(usb_string_equal(r.b, r.a), r.equal) << r.b << " / " << r.a;
    }
}
