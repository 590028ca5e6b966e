// The Windows API headers the win32 backend calls through, and the HID
// device-interface class: one place for the backend and the Windows bed
// that stands in for the same calls.
#pragma once

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <setupapi.h>
#include <cfgmgr32.h>
#include <devpropdef.h>
#include <winusb.h>
// The HID class headers carry no C++ linkage block of their own.
extern "C" {
#include <hidsdi.h>
}

// GUID_DEVINTERFACE_HID, defined here so that no file needs initguid.h.
inline const GUID HID_INTERFACE_CLASS = {0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};
