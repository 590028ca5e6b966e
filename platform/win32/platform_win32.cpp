// The win32 backend of the seam: every function hands its arguments to the
// Windows call it is named after and returns what that call gave. The only
// additions are conversions between the seam's own records and the Windows
// structures, and keeping the thread's last-error code as the seam promises.
#include "platform/win32/windows_api.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/backend.h"
#include "base/wire.h"

namespace {

static_assert(sizeof(SP_DEVICE_INTERFACE_DATA) <= sizeof(plat_device_interface),
              "the seam's interface record must hold SP_DEVICE_INTERFACE_DATA");
static_assert(sizeof(ULONG) == sizeof(std::uint32_t) && sizeof(DWORD) == sizeof(std::uint32_t),
              "counts pass through unchanged");

// The seam promises that a successful call leaves GetLastError as it was,
// so that an error code survives until its reader asks for it. Windows
// calls may overwrite it even when they succeed; this puts it back.
class last_error_kept {
public:
    last_error_kept() : saved_(GetLastError()) {}
    bool operator()(BOOL ok) const
    {
        if (ok)
            SetLastError(saved_);
        return ok != FALSE;
    }

private:
    DWORD saved_;
};

SP_DEVICE_INTERFACE_DATA interface_data_of(const plat_device_interface* iface)
{
    SP_DEVICE_INTERFACE_DATA data;
    std::memcpy(&data, iface, sizeof data);
    return data;
}

}  // namespace

std::uint32_t backend_query_dos_device(char* buffer, std::uint32_t size)
{
    const last_error_kept keep;
    const DWORD n = QueryDosDeviceA(nullptr, buffer, size);
    keep(n != 0);
    return n;
}

plat_handle backend_create_file(const char* path, std::uint32_t access, std::uint32_t share,
                             std::uint32_t flags)
{
    const last_error_kept keep;
    HANDLE h = CreateFileA(path, access, share, nullptr, OPEN_EXISTING, flags, nullptr);
    keep(h != INVALID_HANDLE_VALUE);
    return h;
}

bool backend_close_handle(plat_handle handle)
{
    const last_error_kept keep;
    return keep(CloseHandle(handle));
}

bool backend_winusb_initialize(plat_handle file, plat_winusb* out)
{
    const last_error_kept keep;
    WINUSB_INTERFACE_HANDLE h = nullptr;
    if (!keep(WinUsb_Initialize(file, &h)))
        return false;
    *out = h;
    return true;
}

bool backend_winusb_free(plat_winusb handle)
{
    const last_error_kept keep;
    return keep(WinUsb_Free(handle));
}

bool backend_winusb_get_descriptor(plat_winusb handle, std::uint8_t type, std::uint8_t index,
                                std::uint16_t language, std::uint8_t* buffer,
                                std::uint32_t length, std::uint32_t* transferred)
{
    const last_error_kept keep;
    ULONG n = 0;
    const bool ok = keep(WinUsb_GetDescriptor(handle, type, index, language, buffer, length, &n));
    *transferred = ok ? n : 0;
    return ok;
}

bool backend_winusb_query_interface_settings(plat_winusb handle, std::uint8_t alternate,
                                          plat_interface_descriptor* out)
{
    const last_error_kept keep;
    USB_INTERFACE_DESCRIPTOR d{};
    if (!keep(WinUsb_QueryInterfaceSettings(handle, alternate, &d)))
        return false;
    *out = plat_interface_descriptor{d.bLength,           d.bDescriptorType,    d.bInterfaceNumber,
                                     d.bAlternateSetting, d.bNumEndpoints,      d.bInterfaceClass,
                                     d.bInterfaceSubClass, d.bInterfaceProtocol, d.iInterface};
    return true;
}

bool backend_winusb_query_pipe(plat_winusb handle, std::uint8_t alternate, std::uint8_t index,
                            plat_pipe_information* out)
{
    const last_error_kept keep;
    WINUSB_PIPE_INFORMATION p{};
    if (!keep(WinUsb_QueryPipe(handle, alternate, index, &p)))
        return false;
    *out = plat_pipe_information{static_cast<std::uint8_t>(p.PipeType), p.PipeId,
                                 p.MaximumPacketSize, p.Interval};
    return true;
}

bool backend_winusb_control_transfer(plat_winusb handle, const std::uint8_t setup[8],
                                  std::uint8_t* buffer, std::uint32_t length,
                                  std::uint32_t* transferred)
{
    const last_error_kept keep;
    WINUSB_SETUP_PACKET packet{};
    packet.RequestType = setup[0];
    packet.Request = setup[1];
    packet.Value = wire_get16(setup + 2);
    packet.Index = wire_get16(setup + 4);
    packet.Length = wire_get16(setup + 6);
    ULONG n = 0;
    // On failure nothing runs after the call, so its last-error code is
    // what the caller reads next.
    const bool ok = keep(WinUsb_ControlTransfer(handle, packet, buffer, length, &n, nullptr));
    *transferred = ok ? n : 0;
    return ok;
}

bool backend_winusb_read_pipe(plat_winusb handle, std::uint8_t pipe, std::uint8_t* buffer,
                           std::uint32_t length, std::uint32_t* transferred)
{
    const last_error_kept keep;
    ULONG n = 0;
    const bool ok = keep(WinUsb_ReadPipe(handle, pipe, buffer, length, &n, nullptr));
    *transferred = ok ? n : 0;
    return ok;
}

bool backend_winusb_write_pipe(plat_winusb handle, std::uint8_t pipe, const std::uint8_t* buffer,
                            std::uint32_t length, std::uint32_t* transferred)
{
    const last_error_kept keep;
    ULONG n = 0;
    // WinUsb_WritePipe only reads the buffer; its prototype lacks the const.
    const bool ok = keep(WinUsb_WritePipe(handle, pipe, const_cast<std::uint8_t*>(buffer), length,
                                          &n, nullptr));
    *transferred = ok ? n : 0;
    return ok;
}

bool backend_winusb_set_pipe_policy(plat_winusb handle, std::uint8_t pipe, std::uint32_t policy,
                                 std::uint32_t length, const void* value)
{
    const last_error_kept keep;
    // WinUsb_SetPipePolicy only reads the value; its prototype lacks the const.
    return keep(WinUsb_SetPipePolicy(handle, pipe, policy, length, const_cast<void*>(value)));
}

bool backend_winusb_reset_pipe(plat_winusb handle, std::uint8_t pipe)
{
    const last_error_kept keep;
    return keep(WinUsb_ResetPipe(handle, pipe));
}

std::uint32_t backend_get_last_error() { return GetLastError(); }
// Windows keeps instance IDs upper-case ("Device instance IDs").
bool backend_instance_ids_fold_case() { return true; }
void backend_set_last_error(std::uint32_t error) { SetLastError(error); }

const char* backend_name() { return "win32"; }

plat_devinfo backend_setupdi_get_hid_class_devs()
{
    const last_error_kept keep;
    HDEVINFO list = SetupDiGetClassDevsA(&HID_INTERFACE_CLASS, nullptr, nullptr,
                                         DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (!keep(list != INVALID_HANDLE_VALUE))
        return nullptr;
    return list;
}

bool backend_setupdi_enum_device_interfaces(plat_devinfo list, std::uint32_t index,
                                         plat_device_interface* out)
{
    const last_error_kept keep;
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    if (!keep(SetupDiEnumDeviceInterfaces(list, nullptr, &HID_INTERFACE_CLASS, index, &data)))
        return false;
    *out = plat_device_interface{};
    std::memcpy(out, &data, sizeof data);
    return true;
}

bool backend_setupdi_get_device_interface_detail(plat_devinfo list,
                                              const plat_device_interface* iface, char* path,
                                              std::uint32_t path_size,
                                              std::uint32_t* required_size)
{
    const last_error_kept keep;
    SP_DEVICE_INTERFACE_DATA data = interface_data_of(iface);
    constexpr DWORD PATH_OFFSET = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath);
    DWORD required = 0;
    if (!path || path_size == 0) {
        // Size query: Windows fails it with ERROR_INSUFFICIENT_BUFFER and
        // reports the size of the whole detail record.
        SetupDiGetDeviceInterfaceDetailA(list, &data, nullptr, 0, &required, nullptr);
        if (required_size)
            *required_size = required > PATH_OFFSET ? required - PATH_OFFSET : 0;
        return false;
    }
    // The detail record is the size field followed by the path; the seam
    // hands out the path alone.
    const DWORD record_size = PATH_OFFSET + path_size;
    auto* detail = static_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(std::calloc(1, record_size));
    if (!detail) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    const BOOL ok = SetupDiGetDeviceInterfaceDetailA(list, &data, detail, record_size, &required,
                                                     nullptr);
    const DWORD error = GetLastError();
    if (ok) {
        std::memcpy(path, detail->DevicePath, path_size);
        path[path_size - 1] = '\0';
    }
    std::free(detail);
    SetLastError(error);  // free may have touched it
    if (required_size)
        *required_size = required > PATH_OFFSET ? required - PATH_OFFSET : 0;
    return keep(ok);
}

bool backend_setupdi_destroy_device_info_list(plat_devinfo list)
{
    const last_error_kept keep;
    return keep(SetupDiDestroyDeviceInfoList(list));
}

bool backend_hidd_get_attributes(plat_handle handle, plat_hid_attributes* out)
{
    const last_error_kept keep;
    HIDD_ATTRIBUTES a{};
    a.Size = sizeof a;
    if (!keep(HidD_GetAttributes(handle, &a)))
        return false;
    *out = plat_hid_attributes{a.VendorID, a.ProductID, a.VersionNumber};
    return true;
}

bool backend_hidd_get_preparsed_data(plat_handle handle, plat_preparsed* out)
{
    const last_error_kept keep;
    PHIDP_PREPARSED_DATA data = nullptr;
    if (!keep(HidD_GetPreparsedData(handle, &data)))
        return false;
    *out = data;
    return true;
}

bool backend_hidd_free_preparsed_data(plat_preparsed data)
{
    const last_error_kept keep;
    return keep(HidD_FreePreparsedData(static_cast<PHIDP_PREPARSED_DATA>(data)));
}

std::int32_t backend_hidp_get_caps(plat_preparsed data, plat_hid_caps* out)
{
    HIDP_CAPS caps{};
    const NTSTATUS status = HidP_GetCaps(static_cast<PHIDP_PREPARSED_DATA>(data), &caps);
    if (status == HIDP_STATUS_SUCCESS)
        *out = plat_hid_caps{caps.Usage, caps.UsagePage, caps.InputReportByteLength,
                             caps.OutputReportByteLength, caps.FeatureReportByteLength};
    return status;
}

bool backend_hidd_get_feature(plat_handle handle, std::uint8_t* buffer, std::uint32_t length)
{
    const last_error_kept keep;
    return keep(HidD_GetFeature(handle, buffer, length));
}

bool backend_hidd_set_feature(plat_handle handle, const std::uint8_t* buffer, std::uint32_t length)
{
    const last_error_kept keep;
    // HidD_SetFeature only reads the report; its prototype lacks the const.
    return keep(HidD_SetFeature(handle, const_cast<std::uint8_t*>(buffer), length));
}

bool backend_hidd_get_serial_number_string(plat_handle handle, std::uint16_t* buffer,
                                        std::uint32_t size)
{
    const last_error_kept keep;
    return keep(HidD_GetSerialNumberString(handle, buffer, size));
}

bool backend_hidd_get_product_string(plat_handle handle, std::uint16_t* buffer, std::uint32_t size)
{
    const last_error_kept keep;
    return keep(HidD_GetProductString(handle, buffer, size));
}

namespace {

// The DEVPKEY_Device_* keys read here, defined here so that no header
// needs initguid.h.
constexpr GUID DEVICE_KEYS = {0xa45c254e, 0xdf1c, 0x4efd, {0x80, 0x20, 0x67, 0xd1, 0x46, 0xa8, 0x50, 0xe0}};
const DEVPROPKEY KEY_HARDWARE_IDS = {DEVICE_KEYS, 3};
const DEVPROPKEY KEY_COMPATIBLE_IDS = {DEVICE_KEYS, 4};
const DEVPROPKEY KEY_SERVICE = {DEVICE_KEYS, 6};
const DEVPROPKEY KEY_LOCATION_INFO = {DEVICE_KEYS, 15};
const DEVPROPKEY KEY_CAPABILITIES = {DEVICE_KEYS, 17};
// "DEVPKEY_Device_Capabilities": a bitwise OR of the CM_DEVCAP_* flags;
// CM_DEVCAP_UNIQUEID says the instance ID is the bus's unique one (for
// USB, the serial number).
constexpr ULONG DEVCAP_UNIQUEID = 0x00000010;
const DEVPROPKEY KEY_LOCATION_PATHS = {DEVICE_KEYS, 37};
const DEVPROPKEY KEY_BUS_REPORTED_DESC = {
    {0x540b947e, 0x8b40, 0x45bc, {0xa8, 0xa2, 0x6a, 0x0b, 0x89, 0x4c, 0xbd, 0xa2}}, 4};
constexpr ULONG PROPERTY_ROOM = 2048;  // bytes

// A device interface's name is its node's instance ID with '#' for '\\',
// ended by "#{interface class}".
bool instance_of_name(const char* name, char* id, std::size_t size)
{
    if (std::strncmp(name, "\\\\?\\", 4) == 0 || std::strncmp(name, "\\\\.\\", 4) == 0)
        name += 4;
    const char* end = std::strrchr(name, '#');
    if (!end || static_cast<std::size_t>(end - name) >= size)
        return false;
    std::size_t n = 0;
    for (const char* p = name; p < end; ++p)
        id[n++] = *p == '#' ? '\\' : *p;
    id[n] = '\0';
    return n > 0;
}

bool is_usb_device_id(const char* id)
{
    return _strnicmp(id, "USB\\", 4) == 0 && !std::strstr(id, "&MI_") && !std::strstr(id, "&mi_");
}

bool put_text(const char* text, char* out, std::uint32_t size)
{
    const std::size_t n = std::strlen(text);
    if (n + 1 > size) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return false;
    }
    std::memcpy(out, text, n + 1);
    return true;
}

// A string (or the first string of a list) property as 8-bit text.
CONFIGRET node_property(DEVINST node, const DEVPROPKEY& key, char* out, std::uint32_t size)
{
    WCHAR buffer[PROPERTY_ROOM / sizeof(WCHAR) + 1] = {};
    ULONG room = PROPERTY_ROOM;
    DEVPROPTYPE type = 0;
    const CONFIGRET cr =
        CM_Get_DevNode_PropertyW(node, &key, &type, reinterpret_cast<PBYTE>(buffer), &room, 0);
    if (cr != CR_SUCCESS)
        return cr;
    if (type != DEVPROP_TYPE_STRING && type != DEVPROP_TYPE_STRING_LIST)
        return CR_NO_SUCH_VALUE;
    std::uint32_t n = 0;
    for (const WCHAR* p = buffer; *p && n + 1 < size; ++p)
        out[n++] = *p < 0x100 ? static_cast<char>(*p) : '?';
    if (buffer[n] != 0 && n + 1 >= size)
        return CR_BUFFER_SMALL;
    out[n] = '\0';
    return CR_SUCCESS;
}

}  // namespace

bool backend_get_devnode_property(const char* device_name, bool usb_device, plat_devnode_property property,
                               char* out, std::uint32_t size)
{
    char id[MAX_DEVICE_ID_LEN + 1];
    DEVINST node = 0;
    if (!instance_of_name(device_name, id, sizeof id) ||
        CM_Locate_DevNodeA(&node, id, CM_LOCATE_DEVNODE_NORMAL) != CR_SUCCESS) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return false;
    }
    // Up from an interface or a HID collection to the USB device itself.
    for (int up = 0; usb_device && !is_usb_device_id(id); ++up) {
        DEVINST parent = 0;
        if (up >= 8 || CM_Get_Parent(&parent, node, 0) != CR_SUCCESS ||
            CM_Get_Device_IDA(parent, id, sizeof id, 0) != CR_SUCCESS) {
            SetLastError(ERROR_FILE_NOT_FOUND);
            return false;
        }
        node = parent;
    }
    CONFIGRET cr = CR_SUCCESS;
    switch (property) {
    case PLAT_DEVNODE_INSTANCE_ID:
        if (CM_Get_Device_IDA(node, id, sizeof id, 0) != CR_SUCCESS) {
            SetLastError(ERROR_FILE_NOT_FOUND);
            return false;
        }
        return put_text(id, out, size);
    case PLAT_DEVNODE_LOCATION:
        cr = node_property(node, KEY_LOCATION_PATHS, out, size);
        if (cr == CR_NO_SUCH_VALUE)
            cr = node_property(node, KEY_LOCATION_INFO, out, size);
        break;
    case PLAT_DEVNODE_PRODUCT: cr = node_property(node, KEY_BUS_REPORTED_DESC, out, size); break;
    case PLAT_DEVNODE_HARDWARE_ID: cr = node_property(node, KEY_HARDWARE_IDS, out, size); break;
    case PLAT_DEVNODE_COMPATIBLE_ID: cr = node_property(node, KEY_COMPATIBLE_IDS, out, size); break;
    case PLAT_DEVNODE_SERVICE: cr = node_property(node, KEY_SERVICE, out, size); break;
    case PLAT_DEVNODE_SERIAL: {
        // The hub driver takes the serial number for the instance ID only
        // when it is valid there; otherwise it makes an ID up, and the
        // device has no serial number Windows keeps.
        ULONG capabilities = 0, room = sizeof capabilities;
        DEVPROPTYPE type = 0;
        cr = CM_Get_DevNode_PropertyW(node, &KEY_CAPABILITIES, &type, reinterpret_cast<PBYTE>(&capabilities), &room,
                                      0);
        if (cr == CR_SUCCESS && ((type != DEVPROP_TYPE_UINT32 && type != DEVPROP_TYPE_INT32) ||
                                 !(capabilities & DEVCAP_UNIQUEID)))
            cr = CR_NO_SUCH_VALUE;
        if (cr == CR_SUCCESS && CM_Get_Device_IDA(node, id, sizeof id, 0) != CR_SUCCESS)
            cr = CR_NO_SUCH_DEVNODE;
        if (cr == CR_SUCCESS) {
            const char* last = std::strrchr(id, '\\');
            return put_text(last ? last + 1 : id, out, size);
        }
        break;
    }
    default: SetLastError(ERROR_INVALID_PARAMETER); return false;
    }
    if (cr == CR_SUCCESS)
        return true;
    SetLastError(cr == CR_BUFFER_SMALL ? ERROR_INSUFFICIENT_BUFFER
                 : cr == CR_NO_SUCH_DEVNODE ? ERROR_FILE_NOT_FOUND
                                            : ERROR_NOT_FOUND);
    return false;
}

void backend_sleep(std::uint32_t ms) { Sleep(ms); }

std::uint64_t backend_tick_count_ms() { return GetTickCount64(); }

plat_handle backend_get_std_input_handle()
{
    const last_error_kept keep;
    HANDLE h = GetStdHandle(STD_INPUT_HANDLE);
    keep(h != INVALID_HANDLE_VALUE);
    return h;
}

bool backend_get_console_mode(plat_handle console, std::uint32_t* mode)
{
    const last_error_kept keep;
    DWORD m = 0;
    if (!keep(GetConsoleMode(console, &m)))
        return false;
    *mode = m;
    return true;
}

bool backend_set_console_mode(plat_handle console, std::uint32_t mode)
{
    const last_error_kept keep;
    return keep(SetConsoleMode(console, mode));
}

// --- controller locks ------------------------------------------------------------

namespace {

// The mutexes this process owns, by name: a mutex admits its owning thread
// again, so a second lock of one name in this process is refused here, as
// flock refuses a second open file on Linux.
struct owned_lock {
    HANDLE mutex;
    std::string name;
};
std::vector<owned_lock> g_owned_locks;

}  // namespace

plat_handle backend_lock_take(const char* location)
{
    if (!location || !*location) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return PLAT_INVALID_HANDLE;
    }
    const std::string name = plat_lock_name(location);
    for (const owned_lock& l : g_owned_locks) {
        if (l.name == name) {
            SetLastError(ERROR_BUSY);
            return PLAT_INVALID_HANDLE;
        }
    }
    // The name is plain ASCII (plat_lock_name).
    const std::string global = "Global\\" + name;
    const std::wstring wide(global.begin(), global.end());
    HANDLE mutex = CreateMutexW(nullptr, FALSE, wide.c_str());
    if (!mutex) {
        // A mutex of that name made by another user's run, whose security
        // does not let this user open it: that run holds the controller.
        if (GetLastError() == ERROR_ACCESS_DENIED)
            SetLastError(ERROR_BUSY);
        return PLAT_INVALID_HANDLE;
    }
    // WAIT_ABANDONED: its last owner ended without releasing it; the
    // system released it, and it is ours now.
    const DWORD waited = WaitForSingleObject(mutex, 0);
    if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
        const DWORD error = waited == WAIT_TIMEOUT ? ERROR_BUSY : GetLastError();
        CloseHandle(mutex);
        SetLastError(error);
        return PLAT_INVALID_HANDLE;
    }
    g_owned_locks.push_back({mutex, name});
    return mutex;
}

bool backend_lock_release(plat_handle lock)
{
    for (auto it = g_owned_locks.begin(); it != g_owned_locks.end(); ++it) {
        if (it->mutex != lock)
            continue;
        last_error_kept kept;
        const BOOL released = ReleaseMutex(it->mutex);
        const BOOL closed = CloseHandle(it->mutex);
        g_owned_locks.erase(it);
        return kept(released && closed);
    }
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
}
