// The report-protocol drivers the front end runs.
#pragma once

#include <cstdint>

#include "usb/usb_device_win.h"

struct report_printer;
struct run_events;
struct usb_selection;

// 0 when the device answers the report protocol's identify command.
// refusal, when given, says why its channel would not open (the system
// refused its HID collection, or another program holds it).
int report_driver_probe(std::uint16_t vendor_id, std::uint16_t product_id, const usb_selection* selection,
                        usb_refusal* refusal = nullptr);
// printer: the run's report printer, which shows the upgrade's progress.
int report_driver_run(std::uint16_t vendor_id, std::uint16_t product_id, usb_selection* selection,
                      const std::uint8_t* image, std::int32_t size, bool restart,
                      report_printer* printer);
// events: the run's (--json), or null.
int report_driver_reset(std::uint16_t vendor_id, std::uint16_t product_id, usb_selection* selection,
                        const run_events* events = nullptr);
