// The report-protocol drivers the front end runs.
#pragma once

#include <cstdint>

#include "usb/usb_device_win.h"

struct report_printer;

// 0 when the device answers the report protocol's identify command.
// refusal, when given, says why its channel would not open (another
// program holds the vendor collection, say).
int report_driver_probe(std::uint16_t vendor_id, std::uint16_t product_id, const usb_selection* selection,
                        usb_refusal* refusal = nullptr);
// printer: the run's report printer, which shows the upgrade's progress.
int report_driver_run(std::uint16_t vendor_id, std::uint16_t product_id, usb_selection* selection,
                      const std::uint8_t* image, std::int32_t size, bool restart,
                      report_printer* printer);
int report_driver_reset(std::uint16_t vendor_id, std::uint16_t product_id, usb_selection* selection);
