// One complete DFU operation: wait for the device, detach it into DFU mode,
// transfer, detach it back, wait for it again.
#pragma once

#include <cstdint>

struct dfu_handle;
struct dfu_printer;
struct usb_selection;

// selection: the run's choice of controller; image: null to read the information
// text only; restart: detach the device back into its firmware afterwards;
// printer: the run's DFU printer, which shows the engine's events and says
// whether one of them reported a failure.
// 0 on success, -1 on failure (already reported on the console).
int dfu_upgrade(usb_selection* selection, const std::uint8_t* image, std::int32_t size, bool restart,
                dfu_printer* printer);

// The failure report: the error line for the run mode, an empty line, and
// the handle (or null) released.
void dfu_upgrade_failed(dfu_handle* handle, const std::uint8_t* image);
