// Finding and using the vendor HID collection over the virtual bus.
#include <gtest/gtest.h>

#include <vector>

#include "sim/sim_bus.h"
#include "support.h"
#include "usb/usb_device_win.h"
#include "usb/usbhid_device_win.h"

namespace {

sim_interface hid(std::uint8_t number, std::uint16_t page, std::uint16_t usage, std::uint16_t length = 257)
{
    return hid_interface(number, page, usage, length);
}

sim_identity device(std::uint16_t vid, std::uint16_t pid, std::vector<sim_interface> ifs,
                    std::string serial = "")
{
    sim_identity id;
    id.vendor_id = vid;
    id.product_id = pid;
    id.product = "Panel";
    id.serial = std::move(serial);
    ifs.push_back(winusb_interface(static_cast<std::uint8_t>(ifs.size())));
    id.interfaces = std::move(ifs);
    return id;
}

class feature_peer : public sim_peer {
public:
    int sets = 0, gets = 0;
    std::uint32_t last_length = 0;
    bool get_feature(int, std::uint8_t, std::uint8_t* r, std::uint32_t n) override
    {
        ++gets;
        last_length = n;
        r[1] = 0x42;
        return true;
    }
    bool set_feature(int, std::uint8_t, const std::uint8_t*, std::uint32_t n) override
    {
        ++sets;
        last_length = n;
        return true;
    }
};

class UsbHid : public bus_test {};

}  // namespace

TEST_F(UsbHid, OpensTheVendorCollectionOnlyAndTakesTheDevicesIds)
{
    sim_bus_add_device(device(0x046D, 0xC077, {hid(0, 0x0001, 0x0002)}), nullptr);           // a mouse
    sim_bus_add_device(device(0x3F1C, 0x0150, {hid(0, 0xFF01, 0x02), hid(1, 0xFF00, 0xF1),  // near misses
                                               hid(2, 0xFF01, 0xF1, 65)}),
                       nullptr);
    sim_bus_add_device(device(0x3F1C, 0x0151, {hid(0, 0xFF01, 0xF1)}), nullptr);
    usbhid_device* dev = usbhid_device_open(ANY_ID, ANY_ID, nullptr);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(dev->vendor_id, 0x3F1C);
    EXPECT_EQ(dev->product_id, 0x0150);
    EXPECT_EQ(usbhid_device_feature_length(dev), 65);  // the first match, interface 2
    usbhid_device_close(dev);

    dev = usbhid_device_open(0x3F1C, 0x0151, nullptr);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(usbhid_device_feature_length(dev), 257);
    usbhid_device_close(dev);

    EXPECT_EQ(usbhid_device_open(0x3F1C, 0x0999, nullptr), nullptr);
}

TEST_F(UsbHid, SerialPicksTheHidInterfaceOfThatDevice)
{
    sim_bus_add_device(device(0x3F1C, 0x0150, {hid(0, 0xFF01, 0xF1)}, "AAA"), nullptr);
    sim_bus_add_device(device(0x3F1C, 0x0150, {hid(0, 0xFF01, 0xF1, 129)}, "BBB"), nullptr);
    const usb_selection bbb = usb_selection_of("BBB", nullptr);
    const usb_selection panel = usb_selection_of("Panel", nullptr);
    const usb_selection ccc = usb_selection_of("CCC", nullptr);
    usbhid_device* dev = usbhid_device_open(0x3F1C, 0x0150, &bbb);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(usbhid_device_feature_length(dev), 129);
    usbhid_device_close(dev);
    dev = usbhid_device_open(0x3F1C, 0x0150, &panel);  // the product string also selects
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(usbhid_device_feature_length(dev), 257);
    usbhid_device_close(dev);
    EXPECT_EQ(usbhid_device_open(0x3F1C, 0x0150, &ccc), nullptr);
}

TEST_F(UsbHid, EnumerationThatKeepsFailingEnds)
{
    sim_bus_add_device(device(0x3F1C, 0x0150, {hid(0, 0xFF01, 0xF1)}), nullptr);
    sim_bus_add_fault(sim_fault{SIM_CALL_HID_ENUM, 1, 0, SIM_FAULT_FAIL, 13, 0});
    EXPECT_EQ(usbhid_device_open(ANY_ID, ANY_ID, nullptr), nullptr);
    EXPECT_LE(sim_bus_call_count(SIM_CALL_HID_ENUM), USBHID_MAX_ENUM_ERRORS);
}

// Right after an enumeration a HID interface's collections may not be
// listed yet, or not open to the run's user: the open asks again within
// USBHID_ARRIVAL_MS, and only while there is something to wait for.
TEST_F(UsbHid, ALateOrRefusedCollectionIsAskedForAgainWithinTheBound)
{
    constexpr std::uint32_t END = PLAT_ERROR_NO_MORE_ITEMS, REFUSED = PLAT_ERROR_PRIVILEGE_NOT_HELD;
    constexpr std::uint32_t LOOKS = USBHID_ARRIVAL_MS / USB_ACCESS_RETRY_MS + 1;
    // A refused open is followed by one without access, which tells what
    // was refused: the faults pick every other open, the first `refused`.
    const auto refused_opens = [](std::uint32_t refused, std::uint32_t error) {
        std::vector<sim_fault> faults;
        for (std::uint32_t k = 0; k < refused; ++k)
            faults.push_back({SIM_CALL_CREATE_FILE, 1 + 2 * k, 1, SIM_FAULT_FAIL, error, 0});
        return faults;
    };
    struct row {
        const char* what;
        std::uint16_t vendor_id;
        sim_interface iface;
        std::vector<sim_fault> faults;
        bool found;
        std::size_t sleeps;  // of USB_ACCESS_RETRY_MS each
        usb_refusal refusal;
    } rows[] = {
        // A collection not listed yet is waited for where the system names
        // the HID interface's own USB node (Linux: its usbfs node comes
        // before the hidraw one; the umockdev bed proves that wait). Windows,
        // as the virtual bus names devices, gives a HID interface no USB
        // name of its own, so there is nothing pending to wait for.
        {"not listed, nothing pending", 0x3F1C, hid(0, 0xFF01, 0xF1),
         {{SIM_CALL_HID_ENUM, 1, 0, SIM_FAULT_FAIL, END, 0}}, false, 0, USB_REFUSAL_NONE},
        {"granted on the third look", 0x3F1C, hid(0, 0xFF01, 0xF1), refused_opens(2, REFUSED), true, 2,
         USB_REFUSAL_NONE},
        {"never granted", 0x3F1C, hid(0, 0xFF01, 0xF1), refused_opens(LOOKS, REFUSED), false, LOOKS - 1,
         USB_REFUSAL_PERMISSION},
        // Nothing to wait for: a listed interface without the vendor
        // collection, a refused collection that is not the vendor one or
        // not the maker's, an open that fails for another reason.
        {"no vendor collection", 0x3F1C, hid(0, 0x000D, 0x04), {}, false, 0, USB_REFUSAL_NONE},
        {"a refused touchscreen", 0x3F1C, hid(0, 0x000D, 0x04), refused_opens(1, REFUSED), false, 0,
         USB_REFUSAL_NONE},
        {"another maker's", 0x046D, hid(0, 0xFF01, 0xF1), refused_opens(1, REFUSED), false, 0, USB_REFUSAL_NONE},
        {"open fails", 0x3F1C, hid(0, 0xFF01, 0xF1), {{SIM_CALL_CREATE_FILE, 1, 0, SIM_FAULT_FAIL, 31, 0}}, false,
         0, USB_REFUSAL_NONE},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        fresh_bus();
        sim_bus_add_device(device(r.vendor_id, 0x0150, {r.iface}), nullptr);
        for (const sim_fault& f : r.faults)
            sim_bus_add_fault(f);
        usb_refusal refusal = USB_REFUSAL_NONE;
        usbhid_device* dev = usbhid_device_open(DEVICE_VENDOR_ID, ANY_ID, nullptr, &refusal);
        EXPECT_EQ(dev != nullptr, r.found);
        usbhid_device_close(dev);
        EXPECT_EQ(sim_bus_sleeps(), std::vector<std::uint32_t>(r.sleeps, USB_ACCESS_RETRY_MS));
        EXPECT_EQ(refusal, r.refusal);
    }
}

TEST_F(UsbHid, UnusableInterfacesArePassedOver)
{
    sim_bus_add_device(device(0x3F1C, 0x0150, {hid(0, 0xFF01, 0xF1)}), nullptr);
    sim_bus_add_device(device(0x3F1C, 0x0151, {hid(0, 0xFF01, 0xF1)}), nullptr);
    const sim_call calls[] = {SIM_CALL_HID_ENUM, SIM_CALL_HID_DETAIL, SIM_CALL_CREATE_FILE,
                              SIM_CALL_HID_ATTRIBUTES, SIM_CALL_HID_PREPARSED, SIM_CALL_HID_CAPS};
    for (sim_call call : calls) {
        sim_bus_reset();
        sim_bus_add_device(device(0x3F1C, 0x0150, {hid(0, 0xFF01, 0xF1)}), nullptr);
        sim_bus_add_device(device(0x3F1C, 0x0151, {hid(0, 0xFF01, 0xF1)}), nullptr);
        sim_bus_add_fault(sim_fault{call, 1, 1, SIM_FAULT_FAIL, 31, 0});
        usbhid_device* dev = usbhid_device_open(ANY_ID, ANY_ID, nullptr);
        ASSERT_NE(dev, nullptr) << call;
        EXPECT_EQ(dev->product_id, 0x0151) << call;
        usbhid_device_close(dev);
        EXPECT_EQ(sim_bus_open_objects(), 0) << call;
    }
    sim_bus_reset();
    sim_bus_add_fault(sim_fault{SIM_CALL_HID_LIST, 1, 1, SIM_FAULT_FAIL, 31, 0});
    EXPECT_EQ(usbhid_device_open(ANY_ID, ANY_ID, nullptr), nullptr);
}

TEST_F(UsbHid, FeatureTransfersMoveWholeReports)
{
    feature_peer peer;
    sim_bus_add_device(device(0x3F1C, 0x0150, {hid(0, 0xFF01, 0xF1)}), &peer);
    usbhid_device* dev = usbhid_device_open(0x3F1C, 0x0150, nullptr);
    ASSERT_NE(dev, nullptr);
    std::vector<std::uint8_t> report(257, 0);
    report[0] = 0xFF;
    EXPECT_EQ(usbhid_device_set_feature(dev, report.data()), 257);
    EXPECT_EQ(peer.last_length, 257u);
    EXPECT_EQ(usbhid_device_get_feature(dev, report.data()), 257);
    EXPECT_EQ(report[1], 0x42);
    sim_bus_add_fault(sim_fault{SIM_CALL_GET_FEATURE, 2, 1, SIM_FAULT_FAIL, 31, 0});
    EXPECT_EQ(usbhid_device_get_feature(dev, report.data()), -1);
    sim_bus_add_fault(sim_fault{SIM_CALL_SET_FEATURE, 2, 1, SIM_FAULT_FAIL, 31, 0});
    EXPECT_EQ(usbhid_device_set_feature(dev, report.data()), -1);
    usbhid_device_close(dev);

    EXPECT_EQ(usbhid_device_feature_length(nullptr), -1);
    EXPECT_EQ(usbhid_device_get_feature(nullptr, report.data()), -1);
    EXPECT_EQ(usbhid_device_set_feature(nullptr, report.data()), -1);
    usbhid_device_close(nullptr);
}

// A HID collection another handle holds exclusively refuses every open, as
// CreateFileA's sharing rule has it; shared handles sit side by side.
TEST(HidSharing, AnExclusiveHandleRefusesOthers)
{
    fresh_bus();
    sim_identity id;
    id.product_id = 0x0150;
    id.interfaces = {hid_interface(0)};
    sim_bus_add_device(id, nullptr);
    const std::vector<std::string> paths = sim_bus_hid_paths();
    ASSERT_EQ(paths.size(), 1u);
    const std::uint32_t rw = PLAT_GENERIC_READ | PLAT_GENERIC_WRITE;
    const std::uint32_t shared = PLAT_FILE_SHARE_READ | PLAT_FILE_SHARE_WRITE;

    plat_handle exclusive = plat_create_file(paths[0].c_str(), rw, 0, PLAT_FILE_FLAG_OVERLAPPED);
    ASSERT_NE(exclusive, PLAT_INVALID_HANDLE);
    EXPECT_EQ(plat_create_file(paths[0].c_str(), rw, shared, PLAT_FILE_FLAG_OVERLAPPED), PLAT_INVALID_HANDLE);
    EXPECT_EQ(plat_get_last_error(), PLAT_ERROR_SHARING_VIOLATION);
    EXPECT_EQ(usbhid_device_open(0x3F1C, 0xFFFF, nullptr), nullptr);
    plat_close_handle(exclusive);

    plat_handle one = plat_create_file(paths[0].c_str(), rw, shared, PLAT_FILE_FLAG_OVERLAPPED);
    usbhid_device* two = usbhid_device_open(0x3F1C, 0xFFFF, nullptr);
    EXPECT_NE(two, nullptr);
    usbhid_device_close(two);
    plat_close_handle(one);
    EXPECT_EQ(sim_bus_open_objects(), 0);
}
