// The maker's controllers attached now, as a station lists them: read from
// the device nodes' properties and the HID collections, without claiming
// any interface, so a run in another process is not disturbed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct usb_list_entry {
    std::string location;
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;
    std::uint16_t bcd_device = 0;
    std::string serial;   // empty when the device has none
    std::string product;  // the product string, empty when none
    bool dfu_on_winusb = false;   // a DFU interface served by WinUSB
    bool bulk_on_winusb = false;  // a vendor bulk interface served by WinUSB (the bridge)
    bool vendor_hid = false;      // the vendor HID collection
};

// In the order of the platform's device-name list.
std::vector<usb_list_entry> usb_list_controllers();
