// The platform seam: one small function per operating-system service that
// flash-tool uses, each with the semantics of the Windows call it mirrors.
// Everything above this header is written once; a backend (win32, sim, ...)
// is chosen at link time by linking exactly one implementation of it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

using plat_handle = void*;       // a file handle (CreateFileA, GetStdHandle)
using plat_winusb = void*;       // a WinUSB interface handle
using plat_devinfo = void*;      // a device information list (SetupDi)
using plat_preparsed = void*;    // parsed HID report descriptor

// CreateFileA's INVALID_HANDLE_VALUE.
inline plat_handle const PLAT_INVALID_HANDLE = reinterpret_cast<plat_handle>(~std::uintptr_t{0});

// Values of the Windows constants the callers pass through unchanged.
constexpr std::uint32_t PLAT_GENERIC_READ = 0x80000000u;
constexpr std::uint32_t PLAT_GENERIC_WRITE = 0x40000000u;
constexpr std::uint32_t PLAT_FILE_SHARE_READ = 0x1u;
constexpr std::uint32_t PLAT_FILE_SHARE_WRITE = 0x2u;
constexpr std::uint32_t PLAT_FILE_FLAG_OVERLAPPED = 0x40000000u;

// Last-error codes the program looks at or the backends report.
constexpr std::uint32_t PLAT_ERROR_FILE_NOT_FOUND = 2;
constexpr std::uint32_t PLAT_ERROR_ACCESS_DENIED = 5;
constexpr std::uint32_t PLAT_ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr std::uint32_t PLAT_ERROR_BAD_COMMAND = 22;
constexpr std::uint32_t PLAT_ERROR_GEN_FAILURE = 31;
constexpr std::uint32_t PLAT_ERROR_SHARING_VIOLATION = 32;
constexpr std::uint32_t PLAT_ERROR_INVALID_PARAMETER = 87;
constexpr std::uint32_t PLAT_ERROR_INSUFFICIENT_BUFFER = 122;
constexpr std::uint32_t PLAT_ERROR_SEM_TIMEOUT = 121;
constexpr std::uint32_t PLAT_ERROR_BUSY = 170;
constexpr std::uint32_t PLAT_ERROR_NO_MORE_ITEMS = 259;
constexpr std::uint32_t PLAT_ERROR_NO_SUCH_DEVICE = 433;
constexpr std::uint32_t PLAT_ERROR_DEVICE_NOT_CONNECTED = 1167;
constexpr std::uint32_t PLAT_ERROR_NOT_FOUND = 1168;
// ERROR_PRIVILEGE_NOT_HELD: the system refused the run's user access to
// a device node (the Linux backend: EACCES or EPERM from usbfs or hidraw,
// libusb's LIBUSB_ERROR_ACCESS). Its own code, apart from the refusals of
// an interface someone else holds (ERROR_ACCESS_DENIED,
// ERROR_SHARING_VIOLATION, ERROR_BUSY): the win32 backend never returns it
// for a held interface, so "in use" and "not allowed" stay apart.
constexpr std::uint32_t PLAT_ERROR_PRIVILEGE_NOT_HELD = 1314;

constexpr std::uint8_t PLAT_USB_PIPE_CONTROL = 0;
constexpr std::uint8_t PLAT_USB_PIPE_ISOCHRONOUS = 1;
constexpr std::uint8_t PLAT_USB_PIPE_BULK = 2;
constexpr std::uint8_t PLAT_USB_PIPE_INTERRUPT = 3;

// WinUsb_SetPipePolicy's policy types that the program sets.
constexpr std::uint32_t PLAT_PIPE_TRANSFER_TIMEOUT = 0x03;  // a 32-bit count of milliseconds; 0: none

constexpr std::int32_t PLAT_HIDP_STATUS_SUCCESS = 0x00110000;

// USB_INTERFACE_DESCRIPTOR as WinUsb_QueryInterfaceSettings fills it.
struct plat_interface_descriptor {
    std::uint8_t length;
    std::uint8_t descriptor_type;
    std::uint8_t interface_number;
    std::uint8_t alternate_setting;
    std::uint8_t num_endpoints;
    std::uint8_t interface_class;
    std::uint8_t interface_subclass;
    std::uint8_t interface_protocol;
    std::uint8_t interface_string;
};

// WINUSB_PIPE_INFORMATION.
struct plat_pipe_information {
    std::uint8_t pipe_type;
    std::uint8_t pipe_id;
    std::uint16_t maximum_packet_size;
    std::uint8_t interval;
};

// HIDD_ATTRIBUTES.
struct plat_hid_attributes {
    std::uint16_t vendor_id;
    std::uint16_t product_id;
    std::uint16_t version_number;
};

// The fields of HIDP_CAPS that anyone reads.
struct plat_hid_caps {
    std::uint16_t usage;
    std::uint16_t usage_page;
    std::uint16_t input_report_byte_length;
    std::uint16_t output_report_byte_length;
    std::uint16_t feature_report_byte_length;
};

// SP_DEVICE_INTERFACE_DATA, kept opaque above the seam. Fixed-width words,
// so that one size holds it on both architectures (28 bytes on 32-bit
// Windows, 32 on 64-bit).
struct plat_device_interface {
    std::uint64_t opaque[4];
};

// QueryDosDeviceA(NULL, buffer, size): every MS-DOS device name, each ended
// by a NUL. Returns the number of characters stored, 0 on failure (which
// includes a list that does not fit).
std::uint32_t plat_query_dos_device(char* buffer, std::uint32_t size);

// CreateFileA(path, access, share, NULL, OPEN_EXISTING, flags, NULL).
plat_handle plat_create_file(const char* path, std::uint32_t access, std::uint32_t share,
                             std::uint32_t flags);
bool plat_close_handle(plat_handle handle);

bool plat_winusb_initialize(plat_handle file, plat_winusb* out);
bool plat_winusb_free(plat_winusb handle);
bool plat_winusb_get_descriptor(plat_winusb handle, std::uint8_t type, std::uint8_t index,
                                std::uint16_t language, std::uint8_t* buffer,
                                std::uint32_t length, std::uint32_t* transferred);
bool plat_winusb_query_interface_settings(plat_winusb handle, std::uint8_t alternate,
                                          plat_interface_descriptor* out);
bool plat_winusb_query_pipe(plat_winusb handle, std::uint8_t alternate, std::uint8_t index,
                            plat_pipe_information* out);
// setup: the 8-byte setup packet as it goes on the wire.
bool plat_winusb_control_transfer(plat_winusb handle, const std::uint8_t setup[8],
                                  std::uint8_t* buffer, std::uint32_t length,
                                  std::uint32_t* transferred);
bool plat_winusb_read_pipe(plat_winusb handle, std::uint8_t pipe, std::uint8_t* buffer,
                           std::uint32_t length, std::uint32_t* transferred);
bool plat_winusb_write_pipe(plat_winusb handle, std::uint8_t pipe, const std::uint8_t* buffer,
                            std::uint32_t length, std::uint32_t* transferred);
// WinUsb_SetPipePolicy(handle, pipe, policy, length, value): a pipe's policy
// for this interface handle. A bulk pipe's transfer time-out is none until
// it is set, so a read waits as long as the device sends nothing; once it
// runs out the transfer fails with ERROR_SEM_TIMEOUT.
bool plat_winusb_set_pipe_policy(plat_winusb handle, std::uint8_t pipe, std::uint32_t policy,
                                 std::uint32_t length, const void* value);
// WinUsb_ResetPipe: clears a stalled pipe on the host and the device. A
// stalled bulk pipe fails every transfer until then (WinUSB's
// AUTO_CLEAR_STALL is off by default).
bool plat_winusb_reset_pipe(plat_winusb handle, std::uint8_t pipe);

// A property of the device node behind a device name (from the name list,
// or a HID path), read without opening the device: CM_Locate_DevNodeA on
// the name's instance ID, with usb_device CM_Get_Parent up to the USB
// device itself (an interface of a composite device, or a HID collection,
// has it as an ancestor), then CM_Get_Device_IDA or CM_Get_DevNode_PropertyW.
// The text is 8-bit: on Windows UTF-16 units above 0xFF read as '?', on
// Linux the UTF-8 that sysfs holds; of a string list, the first string. Fails with ERROR_FILE_NOT_FOUND when the node is not
// present, ERROR_NOT_FOUND when it lacks the property, and
// ERROR_INSUFFICIENT_BUFFER when the text and its NUL do not fit.
enum plat_devnode_property {
    PLAT_DEVNODE_INSTANCE_ID,    // USB\VID_3F1C&PID_0150\<serial, or a made-up ID>
    PLAT_DEVNODE_LOCATION,       // DEVPKEY_Device_LocationPaths, else _LocationInfo
    PLAT_DEVNODE_PRODUCT,        // DEVPKEY_Device_BusReportedDeviceDesc (iProduct)
    PLAT_DEVNODE_HARDWARE_ID,    // DEVPKEY_Device_HardwareIds: USB\VID_..&PID_..&REV_xxxx
    PLAT_DEVNODE_COMPATIBLE_ID,  // DEVPKEY_Device_CompatibleIds: USB\Class_..&SubClass_..&Prot_..
    PLAT_DEVNODE_SERVICE,        // DEVPKEY_Device_Service: the driver serving the node
    // The USB device's serial number as the platform holds it, whole: on
    // Windows the last part of its instance ID when the hub driver made the
    // ID of the serial number (DEVPKEY_Device_Capabilities has
    // CM_DEVCAP_UNIQUEID); on Linux sysfs `serial`, UTF-8. ERROR_NOT_FOUND
    // when the platform holds none (Windows made the ID up).
    PLAT_DEVNODE_SERIAL,
};
bool plat_get_devnode_property(const char* device_name, bool usb_device,
                               plat_devnode_property property, char* out, std::uint32_t size);

// Whether the platform keeps the serial number in a device's instance ID
// without its case: Windows upper-cases it ("Device instance IDs"), so a
// serial number is compared with one taken from an instance ID without
// case there; elsewhere the instance ID keeps the device's own text.
bool plat_instance_ids_fold_case();

// GetLastError: the calling thread's last-error code, untouched by every
// successful seam call.
std::uint32_t plat_get_last_error();

// SetupDiGetClassDevsA(&GUID_DEVINTERFACE_HID, NULL, NULL,
// DIGCF_PRESENT | DIGCF_DEVICEINTERFACE). Null on failure.
plat_devinfo plat_setupdi_get_hid_class_devs();
// SetupDiEnumDeviceInterfaces(list, NULL, &GUID_DEVINTERFACE_HID, index, out).
bool plat_setupdi_enum_device_interfaces(plat_devinfo list, std::uint32_t index,
                                         plat_device_interface* out);
// SetupDiGetDeviceInterfaceDetailA, reduced to its device path: with a null
// path it fails with ERROR_INSUFFICIENT_BUFFER and stores the room the path
// needs (NUL included); with room enough it stores the path.
bool plat_setupdi_get_device_interface_detail(plat_devinfo list,
                                              const plat_device_interface* iface, char* path,
                                              std::uint32_t path_size,
                                              std::uint32_t* required_size);
bool plat_setupdi_destroy_device_info_list(plat_devinfo list);

bool plat_hidd_get_attributes(plat_handle handle, plat_hid_attributes* out);
bool plat_hidd_get_preparsed_data(plat_handle handle, plat_preparsed* out);
bool plat_hidd_free_preparsed_data(plat_preparsed data);
std::int32_t plat_hidp_get_caps(plat_preparsed data, plat_hid_caps* out);
bool plat_hidd_get_feature(plat_handle handle, std::uint8_t* buffer, std::uint32_t length);
bool plat_hidd_set_feature(plat_handle handle, const std::uint8_t* buffer, std::uint32_t length);
// HidD_GetSerialNumberString / HidD_GetProductString: UTF-16 text, NUL-ended
// when it fits; size is in bytes.
bool plat_hidd_get_serial_number_string(plat_handle handle, std::uint16_t* buffer,
                                        std::uint32_t size);
bool plat_hidd_get_product_string(plat_handle handle, std::uint16_t* buffer,
                                  std::uint32_t size);

// Sleep(ms).
void plat_sleep(std::uint32_t ms);
// GetTickCount64: milliseconds of a monotonic clock.
std::uint64_t plat_tick_count_ms();

// GetStdHandle(STD_INPUT_HANDLE), GetConsoleMode, SetConsoleMode.
plat_handle plat_get_std_input_handle();
bool plat_get_console_mode(plat_handle console, std::uint32_t* mode);
bool plat_set_console_mode(plat_handle console, std::uint32_t mode);

// A run's hold on one controller for its whole job, across processes: the
// lock on the controller's location (plat_get_devnode_property's), taken
// without waiting. On Windows a named mutex in the global namespace
// (CreateMutexW(NULL, FALSE, "Global\\" + plat_lock_name(location)), then
// WaitForSingleObject(mutex, 0)); on Linux flock(LOCK_EX | LOCK_NB) on
// <lock directory>/<plat_lock_name(location)>, opened with O_NOFOLLOW; on
// the virtual bus a table that tests can fill to play another process. The
// system releases it when the process ends, however it ends. Returns the
// lock, or PLAT_INVALID_HANDLE with ERROR_BUSY when someone else has it
// (another process, or another lock of this one), or with the error that
// kept it from being made (ERROR_ACCESS_DENIED: the lock directory is not
// usable).
plat_handle plat_lock_take(const char* location);
// ReleaseMutex and CloseHandle; flock(LOCK_UN) and close.
bool plat_lock_release(plat_handle lock);

// The lock's name for a location: "flash-tool." and the location, every
// character but A-Z, a-z, 0-9, '.' and '-' written as '_' and its two
// hexadecimal digits, so the name is safe as a file name and as a kernel
// object name, and no two locations share one. A name past
// PLAT_LOCK_NAME_MAX keeps its head and ends in a hash of the whole.
constexpr std::size_t PLAT_LOCK_NAME_MAX = 200;
inline std::string plat_lock_name(std::string_view location)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string name = "flash-tool.";
    for (char ch : location) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-') {
            name += ch;
        } else {
            name += '_';
            name += hex[c >> 4];
            name += hex[c & 15];
        }
    }
    if (name.size() > PLAT_LOCK_NAME_MAX) {
        std::uint64_t h = 14695981039346656037ull;  // FNV-1a
        for (char ch : location)
            h = (h ^ static_cast<unsigned char>(ch)) * 1099511628211ull;
        name.resize(PLAT_LOCK_NAME_MAX - 17);
        name += '_';
        for (int shift = 60; shift >= 0; shift -= 4)
            name += hex[(h >> shift) & 15];
    }
    return name;
}
