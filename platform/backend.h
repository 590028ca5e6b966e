// What a backend implements: each seam call of platform/platform.h under
// the name backend_*, with the same semantics. platform/seam.cpp defines the
// plat_* calls over these, so that every call can be written to a trace or
// served from one; a backend never calls plat_* itself.
#pragma once

#include "platform/platform.h"

// "win32", "linux" or "sim": named in a trace's header.
const char* backend_name();
// SetLastError: the trace puts back what its own writing may have changed.
void backend_set_last_error(std::uint32_t error);

std::uint32_t backend_query_dos_device(char* buffer, std::uint32_t size);
plat_handle backend_create_file(const char* path, std::uint32_t access, std::uint32_t share, std::uint32_t flags);
bool backend_close_handle(plat_handle handle);
bool backend_winusb_initialize(plat_handle file, plat_winusb* out);
bool backend_winusb_free(plat_winusb handle);
bool backend_winusb_get_descriptor(plat_winusb handle, std::uint8_t type, std::uint8_t index, std::uint16_t language,
                                   std::uint8_t* buffer, std::uint32_t length, std::uint32_t* transferred);
bool backend_winusb_query_interface_settings(plat_winusb handle, std::uint8_t alternate,
                                             plat_interface_descriptor* out);
bool backend_winusb_query_pipe(plat_winusb handle, std::uint8_t alternate, std::uint8_t index,
                               plat_pipe_information* out);
bool backend_winusb_control_transfer(plat_winusb handle, const std::uint8_t setup[8], std::uint8_t* buffer,
                                     std::uint32_t length, std::uint32_t* transferred);
bool backend_winusb_read_pipe(plat_winusb handle, std::uint8_t pipe, std::uint8_t* buffer, std::uint32_t length,
                              std::uint32_t* transferred);
bool backend_winusb_write_pipe(plat_winusb handle, std::uint8_t pipe, const std::uint8_t* buffer, std::uint32_t length,
                               std::uint32_t* transferred);
bool backend_winusb_set_pipe_policy(plat_winusb handle, std::uint8_t pipe, std::uint32_t policy, std::uint32_t length,
                                    const void* value);
bool backend_winusb_reset_pipe(plat_winusb handle, std::uint8_t pipe);
bool backend_get_devnode_property(const char* device_name, bool usb_device, plat_devnode_property property, char* out,
                                  std::uint32_t size);
std::uint32_t backend_get_last_error();
bool backend_instance_ids_fold_case();
plat_devinfo backend_setupdi_get_hid_class_devs();
bool backend_setupdi_enum_device_interfaces(plat_devinfo list, std::uint32_t index, plat_device_interface* out);
bool backend_setupdi_get_device_interface_detail(plat_devinfo list, const plat_device_interface* iface, char* path,
                                                 std::uint32_t path_size, std::uint32_t* required_size);
bool backend_setupdi_destroy_device_info_list(plat_devinfo list);
bool backend_hidd_get_attributes(plat_handle handle, plat_hid_attributes* out);
bool backend_hidd_get_preparsed_data(plat_handle handle, plat_preparsed* out);
bool backend_hidd_free_preparsed_data(plat_preparsed data);
std::int32_t backend_hidp_get_caps(plat_preparsed data, plat_hid_caps* out);
bool backend_hidd_get_feature(plat_handle handle, std::uint8_t* buffer, std::uint32_t length);
bool backend_hidd_set_feature(plat_handle handle, const std::uint8_t* buffer, std::uint32_t length);
bool backend_hidd_get_serial_number_string(plat_handle handle, std::uint16_t* buffer, std::uint32_t size);
bool backend_hidd_get_product_string(plat_handle handle, std::uint16_t* buffer, std::uint32_t size);
void backend_sleep(std::uint32_t ms);
std::uint64_t backend_tick_count_ms();
plat_handle backend_get_std_input_handle();
bool backend_get_console_mode(plat_handle console, std::uint32_t* mode);
bool backend_set_console_mode(plat_handle console, std::uint32_t mode);
plat_handle backend_lock_take(const char* location);
bool backend_lock_release(plat_handle lock);
