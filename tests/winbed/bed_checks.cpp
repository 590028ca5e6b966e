// bed_checks.exe: the Windows behaviours the bed models, checked through
// the Windows calls themselves (Wine's kernel32 and the stand-ins), one
// group per controller kind:
//   bed_checks.exe winusb   (dfu controller)   names, exclusive open, overlapped handles, a device that leaves
//   bed_checks.exe hid      (report controller) SetupDi record sizes, feature report lengths
//   bed_checks.exe bulk     (bridge controller) a bulk read nobody answers waits
// Prints one line per check; exit status 0 when every check held.
#include "platform/win32/windows_api.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

int g_failures = 0;

void check(bool ok, const char* what, DWORD detail = 0)
{
    std::printf("%s: %s", ok ? "ok" : "FAIL", what);
    if (!ok)
        std::printf(" (last error %lu)", static_cast<unsigned long>(detail));
    std::printf("\n");
    if (!ok)
        ++g_failures;
}

std::vector<std::string> names()
{
    static char buffer[1 << 20];
    const DWORD n = QueryDosDeviceA(nullptr, buffer, sizeof buffer);
    std::vector<std::string> out;
    for (DWORD pos = 0; pos < n && buffer[pos];) {
        out.emplace_back(buffer + pos);
        pos += static_cast<DWORD>(out.back().size() + 1);
    }
    return out;
}

std::string find_name(const char* part)
{
    for (const std::string& n : names())
        if (n.find(part) != std::string::npos)
            return n;
    return {};
}

HANDLE open_name(const std::string& name, DWORD flags = FILE_FLAG_OVERLAPPED)
{
    return CreateFileA(("\\\\?\\" + name).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                       nullptr, OPEN_EXISTING, flags, nullptr);
}

// Waits up to two seconds for a name with `part` to come or go.
bool wait_for_name(const char* part, bool present)
{
    for (int i = 0; i < 200; ++i) {
        if (find_name(part).empty() != present)
            return true;
        Sleep(10);
    }
    return false;
}

void winusb_checks()
{
    const std::string dfu = find_name("VID_3F1C&PID_0150&MI_01");
    check(!dfu.empty(), "QueryDosDeviceA lists the DFU interface, MI_01");
    HANDLE file = open_name(dfu);
    check(file != INVALID_HANDLE_VALUE, "CreateFileA opens it", GetLastError());
    WINUSB_INTERFACE_HANDLE winusb = nullptr;
    check(WinUsb_Initialize(file, &winusb), "WinUsb_Initialize serves it", GetLastError());

    HANDLE second = open_name(dfu);
    const DWORD second_error = GetLastError();
    check(second == INVALID_HANDLE_VALUE && second_error == ERROR_ACCESS_DENIED,
          "a second open of an interface WinUSB holds: ERROR_ACCESS_DENIED", second_error);
    if (second != INVALID_HANDLE_VALUE)
        CloseHandle(second);

    // A stall: a request the controller does not know.
    WINUSB_SETUP_PACKET vendor{0xC0, 0x01, 0, 0, 8};
    UCHAR buffer[64];
    ULONG moved = 0;
    const BOOL stalled = WinUsb_ControlTransfer(winusb, vendor, buffer, sizeof buffer, &moved, nullptr);
    check(!stalled && GetLastError() == ERROR_GEN_FAILURE, "a stalled request: ERROR_GEN_FAILURE",
          GetLastError());

    WinUsb_Free(winusb);
    CloseHandle(file);
    file = open_name(dfu);
    check(file != INVALID_HANDLE_VALUE, "the interface opens again at once after WinUsb_Free and CloseHandle",
          GetLastError());
    CloseHandle(file);

    file = open_name(dfu, 0);
    check(file != INVALID_HANDLE_VALUE, "CreateFileA without FILE_FLAG_OVERLAPPED", GetLastError());
    const BOOL sync_ok = WinUsb_Initialize(file, &winusb);
    check(!sync_ok && GetLastError() == ERROR_INVALID_HANDLE,
          "WinUsb_Initialize on a handle opened without FILE_FLAG_OVERLAPPED: ERROR_INVALID_HANDLE",
          GetLastError());
    CloseHandle(file);

    // DFU_DETACH: the controller leaves, and returns in DFU mode.
    file = open_name(dfu);
    check(WinUsb_Initialize(file, &winusb), "WinUsb_Initialize again", GetLastError());
    WINUSB_SETUP_PACKET detach{0x21, 0, 1000, 1, 0};
    check(WinUsb_ControlTransfer(winusb, detach, nullptr, 0, &moved, nullptr), "DFU_DETACH", GetLastError());
    check(wait_for_name("PID_0150", false), "the run-time names go");
    WINUSB_SETUP_PACKET get_status{0xA1, 3, 0, 1, 6};
    const BOOL stale = WinUsb_ControlTransfer(winusb, get_status, buffer, sizeof buffer, &moved, nullptr);
    check(!stale && GetLastError() == ERROR_DEVICE_NOT_CONNECTED,
          "a handle to the controller that left: ERROR_DEVICE_NOT_CONNECTED", GetLastError());
    WinUsb_Free(winusb);
    CloseHandle(file);
    check(open_name(dfu) == INVALID_HANDLE_VALUE, "its name no longer opens", GetLastError());
    check(wait_for_name("VID_3F1C&PID_0004", true), "the DFU-mode name comes after the re-enumeration");
}

void hid_checks()
{
    HDEVINFO list = SetupDiGetClassDevsA(&HID_INTERFACE_CLASS, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    check(list != INVALID_HANDLE_VALUE, "SetupDiGetClassDevsA lists HID interfaces", GetLastError());
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data - 4;
    check(!SetupDiEnumDeviceInterfaces(list, nullptr, &HID_INTERFACE_CLASS, 0, &data) &&
              GetLastError() == ERROR_INVALID_USER_BUFFER,
          "an interface record of the wrong size: ERROR_INVALID_USER_BUFFER", GetLastError());
    data.cbSize = sizeof data;
    check(SetupDiEnumDeviceInterfaces(list, nullptr, &HID_INTERFACE_CLASS, 0, &data), "the first HID interface",
          GetLastError());
    DWORD required = 0;
    check(!SetupDiGetDeviceInterfaceDetailA(list, &data, nullptr, 0, &required, nullptr) &&
              GetLastError() == ERROR_INSUFFICIENT_BUFFER && required > sizeof(DWORD),
          "the size query: ERROR_INSUFFICIENT_BUFFER and the size", GetLastError());
    std::vector<char> room(required);
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(room.data());
    // The size of the other architecture's record: 5 on 32-bit, 8 on 64-bit.
    detail->cbSize = sizeof(void*) == 8 ? 5 : 8;
    check(!SetupDiGetDeviceInterfaceDetailA(list, &data, detail, required, nullptr, nullptr) &&
              GetLastError() == ERROR_INVALID_USER_BUFFER,
          "a detail record with the other architecture's cbSize: ERROR_INVALID_USER_BUFFER", GetLastError());
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    check(SetupDiGetDeviceInterfaceDetailA(list, &data, detail, required, nullptr, nullptr),
          "the device path", GetLastError());
    HANDLE file = CreateFileA(detail->DevicePath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    check(file != INVALID_HANDLE_VALUE, "CreateFileA opens the device path", GetLastError());
    HANDLE again = CreateFileA(detail->DevicePath, GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OVERLAPPED, nullptr);
    check(again != INVALID_HANDLE_VALUE, "a HID collection opens twice with shared access", GetLastError());
    CloseHandle(again);
    SetupDiDestroyDeviceInfoList(list);

    PHIDP_PREPARSED_DATA parsed = nullptr;
    HIDP_CAPS caps{};
    check(HidD_GetPreparsedData(file, &parsed) && HidP_GetCaps(parsed, &caps) == HIDP_STATUS_SUCCESS &&
              caps.UsagePage == 0xFF01 && caps.Usage == 0xF1 && caps.FeatureReportByteLength == 257,
          "the vendor collection, 257-byte feature reports");
    HidD_FreePreparsedData(parsed);
    std::vector<UCHAR> report(caps.FeatureReportByteLength);
    report[0] = 0xFF;
    check(!HidD_GetFeature(file, report.data(), static_cast<ULONG>(report.size() - 1)) &&
              GetLastError() == ERROR_INVALID_PARAMETER,
          "HidD_GetFeature with a buffer shorter than the report: ERROR_INVALID_PARAMETER", GetLastError());
    check(!HidD_SetFeature(file, report.data(), static_cast<ULONG>(report.size() - 1)) &&
              GetLastError() == ERROR_INVALID_PARAMETER,
          "HidD_SetFeature with a report shorter than the collection's: ERROR_INVALID_PARAMETER", GetLastError());
    CloseHandle(file);
}

DWORD WINAPI read_silent_pipe(void* winusb)
{
    UCHAR buffer[64];
    ULONG moved = 0;
    WinUsb_ReadPipe(winusb, 0x81, buffer, sizeof buffer, &moved, nullptr);
    return 0;
}

void bulk_checks()
{
    const std::string bridge = find_name("VID_3F1C&PID_800E&MI_00");
    HANDLE file = open_name(bridge);
    WINUSB_INTERFACE_HANDLE winusb = nullptr;
    check(file != INVALID_HANDLE_VALUE && WinUsb_Initialize(file, &winusb), "the bridge's bulk interface",
          GetLastError());
    // Nothing was asked for, so nothing comes; no pipe policy bounds the read.
    HANDLE reader = CreateThread(nullptr, 0, read_silent_pipe, winusb, 0, nullptr);
    check(WaitForSingleObject(reader, 6500) == WAIT_TIMEOUT,
          "a bulk read the controller never answers is still waiting after 6.5 s");
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string group = argc > 1 ? argv[1] : "";
    if (group == "winusb")
        winusb_checks();
    else if (group == "hid")
        hid_checks();
    else if (group == "bulk")
        bulk_checks();
    else {
        std::fprintf(stderr, "usage: bed_checks.exe winusb|hid|bulk\n");
        return 2;
    }
    std::fflush(stdout);
    // The silent read's thread is still blocked: end the process as a
    // test runner would.
    ExitProcess(g_failures == 0 ? 0 : 1);
}
