// bed_checks.exe: the Windows behaviours the bed models, checked through
// the Windows calls themselves (Wine's kernel32 and the stand-ins), one
// group per controller kind:
//   bed_checks.exe winusb [ERROR] (dfu controller)    names, WinUSB's one handle, overlapped handles,
//                                                     a device that leaves (and the error its handle
//                                                     then answers: ERROR, by default 1167)
//   bed_checks.exe hid            (report controller) the touch controller's collections, SetupDi record
//                                                     sizes, feature report rules, the device tree
//   bed_checks.exe bulk           (bridge controller) pipe policies, a bulk read nobody answers waits
// Prints one line per check; exit status 0 when every check held.
#include "platform/win32/windows_api.h"

#include <cstdio>
#include <cstdlib>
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

// A second open of an interface held from its first CreateFile on is
// refused with ERROR_ACCESS_DENIED; one that succeeds is closed again.
void check_open_refused(const std::string& name, const char* what)
{
    HANDLE h = open_name(name);
    const DWORD error = GetLastError();
    check(h == INVALID_HANDLE_VALUE && error == ERROR_ACCESS_DENIED, what, error);
    if (h != INVALID_HANDLE_VALUE)
        CloseHandle(h);
}

bool ends_with(const std::string& text, const std::string& tail)
{
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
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

void winusb_checks(DWORD removal_error)
{
    const std::string dfu = find_name("VID_3F1C&PID_0150&MI_01");
    check(!dfu.empty(), "QueryDosDeviceA lists the DFU interface, MI_01");
    check(ends_with(dfu, "#{a15db00d-b7f5-4de0-97e7-cb9acbcc0005}"),
          "under the interface class flash-tool.inf registers");
    HANDLE file = open_name(dfu);
    check(file != INVALID_HANDLE_VALUE, "CreateFileA opens it", GetLastError());
    check_open_refused(dfu, "a second open before WinUsb_Initialize: ERROR_ACCESS_DENIED");
    WINUSB_INTERFACE_HANDLE winusb = nullptr;
    check(WinUsb_Initialize(file, &winusb), "WinUsb_Initialize serves it", GetLastError());

    check_open_refused(dfu, "a second open of an interface WinUSB holds: ERROR_ACCESS_DENIED");

    // A stall: a request the controller does not know.
    WINUSB_SETUP_PACKET vendor{0xC0, 0x01, 0, 0, 8};
    UCHAR buffer[64];
    ULONG moved = 0;
    const BOOL stalled = WinUsb_ControlTransfer(winusb, vendor, buffer, sizeof buffer, &moved, nullptr);
    check(!stalled && GetLastError() == ERROR_GEN_FAILURE, "a stalled request: ERROR_GEN_FAILURE",
          GetLastError());

    WinUsb_Free(winusb);
    check_open_refused(dfu, "after WinUsb_Free the interface stays held until CloseHandle");
    CloseHandle(file);
    file = open_name(dfu);
    check(file != INVALID_HANDLE_VALUE, "the interface opens again at once after CloseHandle", GetLastError());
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
    const std::string stale_what = "a handle to the controller that left: error " + std::to_string(removal_error);
    check(!stale && GetLastError() == removal_error, stale_what.c_str(), GetLastError());
    WinUsb_Free(winusb);
    CloseHandle(file);
    check(open_name(dfu) == INVALID_HANDLE_VALUE, "its name no longer opens", GetLastError());
    check(wait_for_name("VID_3F1C&PID_0004", true), "the DFU-mode name comes after the re-enumeration");
}

// The path of each HID interface the list holds, in its order.
std::vector<std::string> hid_paths(HDEVINFO list)
{
    std::vector<std::string> paths;
    for (DWORD index = 0;; ++index) {
        SP_DEVICE_INTERFACE_DATA data{};
        data.cbSize = sizeof data;
        if (!SetupDiEnumDeviceInterfaces(list, nullptr, &HID_INTERFACE_CLASS, index, &data))
            break;
        DWORD required = 0;
        SetupDiGetDeviceInterfaceDetailA(list, &data, nullptr, 0, &required, nullptr);
        std::vector<char> room(required);
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(room.data());
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
        if (SetupDiGetDeviceInterfaceDetailA(list, &data, detail, required, nullptr, nullptr))
            paths.emplace_back(detail->DevicePath);
    }
    return paths;
}

// The instance ID of a device path, as the program derives it (the part
// between \\?\ and the last #, with # as \).
std::string instance_of_path(const std::string& path)
{
    std::string id = path.substr(4, path.rfind('#') - 4);
    for (char& c : id)
        if (c == '#')
            c = '\\';
    return id;
}

std::string device_id(DEVINST node)
{
    char id[MAX_DEVICE_ID_LEN + 1] = "";
    return CM_Get_Device_IDA(node, id, sizeof id, 0) == CR_SUCCESS ? id : "";
}

void hid_collection_checks(HDEVINFO list)
{
    const std::vector<std::string> paths = hid_paths(list);
    std::string touch, vendor;
    for (const std::string& p : paths) {
        if (p.find("vid_3f1c&pid_0150&mi_00&col01#") != std::string::npos)
            touch = p;
        if (p.find("vid_3f1c&pid_0150&mi_00&col02#") != std::string::npos)
            vendor = p;
    }
    check(!touch.empty() && !vendor.empty(), "the HID interface is two HID devices, &col01 and &col02");

    // Windows holds the touchscreen: no reading or writing, an open without access.
    for (DWORD access : {GENERIC_READ | GENERIC_WRITE, DWORD{GENERIC_READ}}) {
        HANDLE h = CreateFileA(touch.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OVERLAPPED, nullptr);
        const DWORD error = GetLastError();
        check(h == INVALID_HANDLE_VALUE && error == ERROR_ACCESS_DENIED,
              access & GENERIC_WRITE ? "the touchscreen collection refuses reading and writing: ERROR_ACCESS_DENIED"
                                     : "the touchscreen collection refuses reading alone: ERROR_ACCESS_DENIED",
              error);
        if (h != INVALID_HANDLE_VALUE)
            CloseHandle(h);
    }
    HANDLE h = CreateFileA(touch.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED, nullptr);
    check(h != INVALID_HANDLE_VALUE, "the touchscreen collection opens without access", GetLastError());
    HIDD_ATTRIBUTES attributes{};
    attributes.Size = sizeof attributes;
    PHIDP_PREPARSED_DATA parsed = nullptr;
    HIDP_CAPS caps{};
    check(HidD_GetAttributes(h, &attributes) && attributes.VendorID == 0x3F1C && HidD_GetPreparsedData(h, &parsed) &&
              HidP_GetCaps(parsed, &caps) == HIDP_STATUS_SUCCESS && caps.UsagePage == 0x000D && caps.Usage == 0x0004,
          "and tells what it is: usage page 0x0D, usage 0x04");
    HidD_FreePreparsedData(parsed);
    CloseHandle(h);

    // Collection, USB interface, USB device.
    DEVINST node = 0, parent = 0, device = 0;
    const std::string id = instance_of_path(vendor);
    check(CM_Locate_DevNodeA(&node, const_cast<char*>(id.c_str()), CM_LOCATE_DEVNODE_NORMAL) == CR_SUCCESS &&
              device_id(node).rfind("HID\\VID_3F1C&PID_0150&MI_00&COL02\\", 0) == 0,
          "CM_Locate_DevNodeA finds the vendor collection's node");
    check(CM_Get_Parent(&parent, node, 0) == CR_SUCCESS &&
              device_id(parent).rfind("USB\\VID_3F1C&PID_0150&MI_00\\", 0) == 0,
          "its parent is the HID interface's node", parent);
    check(CM_Get_Parent(&device, parent, 0) == CR_SUCCESS && device_id(device) == "USB\\VID_3F1C&PID_0150\\OV2C7F0012",
          "whose parent is the USB device");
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
    hid_collection_checks(list);
    std::string vendor;
    for (const std::string& p : hid_paths(list))
        if (p.find("&col02#") != std::string::npos)
            vendor = p;
    HANDLE file = CreateFileA(vendor.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    check(file != INVALID_HANDLE_VALUE, "CreateFileA opens the vendor collection", GetLastError());
    HANDLE again = CreateFileA(vendor.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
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
    std::vector<UCHAR> longer(caps.FeatureReportByteLength + 1u);
    longer[0] = 0xFF;
    check(!HidD_GetFeature(file, longer.data(), static_cast<ULONG>(longer.size())) &&
              GetLastError() == ERROR_INVALID_PARAMETER,
          "HidD_GetFeature with a buffer longer than the report: ERROR_INVALID_PARAMETER", GetLastError());
    report[0] = 0x01;
    check(!HidD_GetFeature(file, report.data(), static_cast<ULONG>(report.size())) &&
              GetLastError() == ERROR_INVALID_PARAMETER,
          "HidD_GetFeature with a report ID the collection lacks: ERROR_INVALID_PARAMETER", GetLastError());
    report[0] = 0xFF;
    check(HidD_GetFeature(file, report.data(), static_cast<ULONG>(report.size())),
          "HidD_GetFeature of the whole report with its ID", GetLastError());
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
    // A transfer time-out bounds a read nobody answers: ERROR_SEM_TIMEOUT.
    ULONG timeout = 300;
    check(WinUsb_SetPipePolicy(winusb, 0x81, PIPE_TRANSFER_TIMEOUT, sizeof timeout, &timeout),
          "WinUsb_SetPipePolicy: a 300 ms transfer time-out", GetLastError());
    UCHAR buffer[64];
    ULONG moved = 0;
    const DWORD start = GetTickCount();
    const BOOL read = WinUsb_ReadPipe(winusb, 0x81, buffer, sizeof buffer, &moved, nullptr);
    const DWORD error = GetLastError();
    check(!read && error == ERROR_SEM_TIMEOUT && GetTickCount() - start >= 290,
          "a read nobody answers ends after it with ERROR_SEM_TIMEOUT", error);
    check(WinUsb_ResetPipe(winusb, 0x81), "WinUsb_ResetPipe", GetLastError());
    timeout = 0;
    check(WinUsb_SetPipePolicy(winusb, 0x81, PIPE_TRANSFER_TIMEOUT, sizeof timeout, &timeout),
          "WinUsb_SetPipePolicy: no time-out again", GetLastError());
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
        winusb_checks(argc > 2 ? static_cast<DWORD>(std::strtoul(argv[2], nullptr, 10)) : ERROR_DEVICE_NOT_CONNECTED);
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
