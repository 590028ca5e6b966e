// The seam's calls over the backend linked in. While no trace runs each is
// the backend's call and nothing more; with one, each also writes itself
// down, or in a replay is answered from the record instead of the backend.
#include <algorithm>

#include "platform/backend.h"
#include "platform/platform.h"
#include "platform/trace_call.h"

namespace {

// An out-parameter's result only when the caller gave room for it. A
// recorded count is never more than the room the program gave, as with the
// real call: a trace must not make it read past its buffer.
void out_count(trace_call& c, const char* key, std::uint32_t* value, std::uint32_t limit)
{
    if (!value)
        return;
    trace_out(c, key, value);
    if (c.recorded && *value > limit) {
        trace_replay_bad(c, key);
        *value = 0;
    }
}

// The data a transfer brought in: in a replay exactly as many bytes as the
// record says were transferred.
void out_data(trace_call& c, std::uint8_t* buffer, std::uint32_t size, std::uint32_t length)
{
    if (trace_out_hex(c, "data", buffer, size, length) != size)
        trace_replay_bad(c, "data");
}

std::uint32_t clamp(const std::uint32_t* transferred, std::uint32_t length)
{
    return transferred ? std::min(*transferred, length) : 0;
}

}  // namespace

std::uint32_t plat_query_dos_device(char* buffer, std::uint32_t size)
{
    if (!trace_active())
        return backend_query_dos_device(buffer, size);
    trace_call c = trace_begin("query_dos_device");
    trace_in_num(c, "size", size);
    std::uint32_t n = trace_live(c) ? backend_query_dos_device(buffer, size) : 0;
    trace_out(c, "return", &n);
    if (c.recorded && n > size) {  // more characters than the room given
        trace_replay_bad(c, "return");
        n = 0;
    }
    if (n)
        trace_out_names(c, "names", buffer, n, size);
    trace_end(c);
    return n;
}

plat_handle plat_create_file(const char* path, std::uint32_t access, std::uint32_t share, std::uint32_t flags)
{
    if (!trace_active())
        return backend_create_file(path, access, share, flags);
    trace_call c = trace_begin("create_file");
    trace_in_text(c, "path", path);
    trace_in_num(c, "access", access);
    trace_in_num(c, "share", share);
    trace_in_num(c, "flags", flags);
    plat_handle h = trace_live(c) ? backend_create_file(path, access, share, flags) : nullptr;
    trace_out_handle(c, "return", &h);
    trace_end(c);
    return h;
}

namespace {

// The calls that take one handle and say yes or no.
bool traced_release(const char* name, void* handle, bool (*call)(void*))
{
    if (!trace_active())
        return call(handle);
    trace_call c = trace_begin(name);
    trace_in_handle(c, "handle", handle);
    bool ok = trace_live(c) ? call(handle) : false;
    trace_out_bool(c, "return", &ok);
    trace_end(c);
    return ok;
}

}  // namespace

bool plat_close_handle(plat_handle handle) { return traced_release("close_handle", handle, backend_close_handle); }

bool plat_winusb_initialize(plat_handle file, plat_winusb* out)
{
    if (!trace_active())
        return backend_winusb_initialize(file, out);
    trace_call c = trace_begin("winusb_initialize");
    trace_in_handle(c, "file", file);
    bool ok = trace_live(c) ? backend_winusb_initialize(file, out) : false;
    trace_out_bool(c, "return", &ok);
    if (ok)
        trace_out_handle(c, "winusb", out);
    trace_end(c);
    return ok;
}

bool plat_winusb_free(plat_winusb handle) { return traced_release("winusb_free", handle, backend_winusb_free); }

bool plat_winusb_get_descriptor(plat_winusb handle, std::uint8_t type, std::uint8_t index, std::uint16_t language,
                                std::uint8_t* buffer, std::uint32_t length, std::uint32_t* transferred)
{
    if (!trace_active())
        return backend_winusb_get_descriptor(handle, type, index, language, buffer, length, transferred);
    trace_call c = trace_begin("winusb_get_descriptor");
    trace_in_handle(c, "handle", handle);
    trace_in_num(c, "type", type);
    trace_in_num(c, "index", index);
    trace_in_num(c, "language", language);
    trace_in_num(c, "length", length);
    bool ok = trace_live(c) && backend_winusb_get_descriptor(handle, type, index, language, buffer, length, transferred);
    trace_out_bool(c, "return", &ok);
    out_count(c, "transferred", transferred, length);
    if (ok)
        out_data(c, buffer, clamp(transferred, length), length);
    trace_end(c);
    return ok;
}

bool plat_winusb_query_interface_settings(plat_winusb handle, std::uint8_t alternate, plat_interface_descriptor* out)
{
    if (!trace_active())
        return backend_winusb_query_interface_settings(handle, alternate, out);
    trace_call c = trace_begin("winusb_query_interface_settings");
    trace_in_handle(c, "handle", handle);
    trace_in_num(c, "alternate", alternate);
    bool ok = trace_live(c) && backend_winusb_query_interface_settings(handle, alternate, out);
    trace_out_bool(c, "return", &ok);
    if (ok) {
        trace_out(c, "length", &out->length);
        trace_out(c, "descriptor_type", &out->descriptor_type);
        trace_out(c, "interface_number", &out->interface_number);
        trace_out(c, "alternate_setting", &out->alternate_setting);
        trace_out(c, "num_endpoints", &out->num_endpoints);
        trace_out(c, "interface_class", &out->interface_class);
        trace_out(c, "interface_subclass", &out->interface_subclass);
        trace_out(c, "interface_protocol", &out->interface_protocol);
        trace_out(c, "interface_string", &out->interface_string);
    }
    trace_end(c);
    return ok;
}

bool plat_winusb_query_pipe(plat_winusb handle, std::uint8_t alternate, std::uint8_t index, plat_pipe_information* out)
{
    if (!trace_active())
        return backend_winusb_query_pipe(handle, alternate, index, out);
    trace_call c = trace_begin("winusb_query_pipe");
    trace_in_handle(c, "handle", handle);
    trace_in_num(c, "alternate", alternate);
    trace_in_num(c, "index", index);
    bool ok = trace_live(c) && backend_winusb_query_pipe(handle, alternate, index, out);
    trace_out_bool(c, "return", &ok);
    if (ok) {
        trace_out(c, "pipe_type", &out->pipe_type);
        trace_out(c, "pipe_id", &out->pipe_id);
        trace_out(c, "maximum_packet_size", &out->maximum_packet_size);
        trace_out(c, "interval", &out->interval);
    }
    trace_end(c);
    return ok;
}

bool plat_winusb_control_transfer(plat_winusb handle, const std::uint8_t setup[8], std::uint8_t* buffer,
                                  std::uint32_t length, std::uint32_t* transferred)
{
    if (!trace_active())
        return backend_winusb_control_transfer(handle, setup, buffer, length, transferred);
    const bool device_to_host = (setup[0] & 0x80) != 0;
    trace_call c = trace_begin("winusb_control_transfer");
    trace_in_handle(c, "handle", handle);
    trace_in_hex(c, "setup", setup, 8);
    if (device_to_host)
        trace_in_num(c, "length", length);
    else
        trace_in_data(c, buffer, length);
    bool ok = trace_live(c) && backend_winusb_control_transfer(handle, setup, buffer, length, transferred);
    trace_out_bool(c, "return", &ok);
    out_count(c, "transferred", transferred, length);
    if (device_to_host)
        out_data(c, buffer, clamp(transferred, length), length);
    trace_end(c);
    return ok;
}

bool plat_winusb_read_pipe(plat_winusb handle, std::uint8_t pipe, std::uint8_t* buffer, std::uint32_t length,
                           std::uint32_t* transferred)
{
    if (!trace_active())
        return backend_winusb_read_pipe(handle, pipe, buffer, length, transferred);
    trace_call c = trace_begin("winusb_read_pipe");
    trace_in_handle(c, "handle", handle);
    trace_in_num(c, "pipe", pipe);
    trace_in_num(c, "length", length);
    bool ok = trace_live(c) && backend_winusb_read_pipe(handle, pipe, buffer, length, transferred);
    trace_out_bool(c, "return", &ok);
    out_count(c, "transferred", transferred, length);
    out_data(c, buffer, clamp(transferred, length), length);
    trace_end(c);
    return ok;
}

bool plat_winusb_write_pipe(plat_winusb handle, std::uint8_t pipe, const std::uint8_t* buffer, std::uint32_t length,
                            std::uint32_t* transferred)
{
    if (!trace_active())
        return backend_winusb_write_pipe(handle, pipe, buffer, length, transferred);
    trace_call c = trace_begin("winusb_write_pipe");
    trace_in_handle(c, "handle", handle);
    trace_in_num(c, "pipe", pipe);
    trace_in_data(c, buffer, length);
    bool ok = trace_live(c) && backend_winusb_write_pipe(handle, pipe, buffer, length, transferred);
    trace_out_bool(c, "return", &ok);
    out_count(c, "transferred", transferred, length);
    trace_end(c);
    return ok;
}

bool plat_winusb_set_pipe_policy(plat_winusb handle, std::uint8_t pipe, std::uint32_t policy, std::uint32_t length,
                                 const void* value)
{
    if (!trace_active())
        return backend_winusb_set_pipe_policy(handle, pipe, policy, length, value);
    trace_call c = trace_begin("winusb_set_pipe_policy");
    trace_in_handle(c, "handle", handle);
    trace_in_num(c, "pipe", pipe);
    trace_in_num(c, "policy", policy);
    trace_in_hex(c, "value", value, value ? length : 0);
    bool ok = trace_live(c) && backend_winusb_set_pipe_policy(handle, pipe, policy, length, value);
    trace_out_bool(c, "return", &ok);
    trace_end(c);
    return ok;
}

bool plat_winusb_reset_pipe(plat_winusb handle, std::uint8_t pipe)
{
    if (!trace_active())
        return backend_winusb_reset_pipe(handle, pipe);
    trace_call c = trace_begin("winusb_reset_pipe");
    trace_in_handle(c, "handle", handle);
    trace_in_num(c, "pipe", pipe);
    bool ok = trace_live(c) && backend_winusb_reset_pipe(handle, pipe);
    trace_out_bool(c, "return", &ok);
    trace_end(c);
    return ok;
}

bool plat_get_devnode_property(const char* device_name, bool usb_device, plat_devnode_property property, char* out,
                               std::uint32_t size)
{
    if (!trace_active())
        return backend_get_devnode_property(device_name, usb_device, property, out, size);
    trace_call c = trace_begin("get_devnode_property");
    trace_in_text(c, "name", device_name);
    trace_in_num(c, "usb_device", usb_device);
    trace_in_num(c, "property", property);
    trace_in_num(c, "size", size);
    bool ok = trace_live(c) && backend_get_devnode_property(device_name, usb_device, property, out, size);
    trace_out_bool(c, "return", &ok);
    if (ok)
        trace_out_text(c, "text", out, size);
    trace_end(c);
    return ok;
}

namespace {

// The calls that take nothing and return a number or a handle.
template <typename T>
T traced_number(const char* name, T (*call)())
{
    if (!trace_active())
        return call();
    trace_call c = trace_begin(name);
    T value = trace_live(c) ? call() : T{};
    trace_out(c, "return", &value);
    trace_end(c);
    return value;
}

void* traced_handle(const char* name, void* (*call)())
{
    if (!trace_active())
        return call();
    trace_call c = trace_begin(name);
    void* handle = trace_live(c) ? call() : nullptr;
    trace_out_handle(c, "return", &handle);
    trace_end(c);
    return handle;
}

}  // namespace

std::uint32_t plat_get_last_error() { return traced_number("get_last_error", backend_get_last_error); }

bool plat_instance_ids_fold_case()
{
    if (!trace_active())
        return backend_instance_ids_fold_case();
    trace_call c = trace_begin("instance_ids_fold_case");
    bool fold = trace_live(c) && backend_instance_ids_fold_case();
    trace_out_bool(c, "return", &fold);
    trace_end(c);
    return fold;
}

plat_devinfo plat_setupdi_get_hid_class_devs()
{
    return traced_handle("setupdi_get_hid_class_devs", backend_setupdi_get_hid_class_devs);
}

bool plat_setupdi_enum_device_interfaces(plat_devinfo list, std::uint32_t index, plat_device_interface* out)
{
    if (!trace_active())
        return backend_setupdi_enum_device_interfaces(list, index, out);
    trace_call c = trace_begin("setupdi_enum_device_interfaces");
    trace_in_handle(c, "list", list);
    trace_in_num(c, "index", index);
    bool ok = trace_live(c) && backend_setupdi_enum_device_interfaces(list, index, out);
    trace_out_bool(c, "return", &ok);
    if (ok)
        if (trace_out_hex(c, "interface", out->opaque, sizeof out->opaque, sizeof out->opaque) != sizeof out->opaque)
            trace_replay_bad(c, "interface");
    trace_end(c);
    return ok;
}

bool plat_setupdi_get_device_interface_detail(plat_devinfo list, const plat_device_interface* iface, char* path,
                                              std::uint32_t path_size, std::uint32_t* required_size)
{
    if (!trace_active())
        return backend_setupdi_get_device_interface_detail(list, iface, path, path_size, required_size);
    trace_call c = trace_begin("setupdi_get_device_interface_detail");
    trace_in_handle(c, "list", list);
    trace_in_hex(c, "interface", iface->opaque, sizeof iface->opaque);
    trace_in_num(c, "path_size", path ? path_size : 0);
    bool ok = trace_live(c) && backend_setupdi_get_device_interface_detail(list, iface, path, path_size, required_size);
    trace_out_bool(c, "return", &ok);
    out_count(c, "required_size", required_size, UINT32_MAX);
    if (ok && path)
        trace_out_text(c, "path", path, path_size);
    trace_end(c);
    return ok;
}

bool plat_setupdi_destroy_device_info_list(plat_devinfo list)
{
    return traced_release("setupdi_destroy_device_info_list", list, backend_setupdi_destroy_device_info_list);
}

bool plat_hidd_get_attributes(plat_handle handle, plat_hid_attributes* out)
{
    if (!trace_active())
        return backend_hidd_get_attributes(handle, out);
    trace_call c = trace_begin("hidd_get_attributes");
    trace_in_handle(c, "handle", handle);
    bool ok = trace_live(c) && backend_hidd_get_attributes(handle, out);
    trace_out_bool(c, "return", &ok);
    if (ok) {
        trace_out(c, "vendor_id", &out->vendor_id);
        trace_out(c, "product_id", &out->product_id);
        trace_out(c, "version_number", &out->version_number);
    }
    trace_end(c);
    return ok;
}

bool plat_hidd_get_preparsed_data(plat_handle handle, plat_preparsed* out)
{
    if (!trace_active())
        return backend_hidd_get_preparsed_data(handle, out);
    trace_call c = trace_begin("hidd_get_preparsed_data");
    trace_in_handle(c, "handle", handle);
    bool ok = trace_live(c) && backend_hidd_get_preparsed_data(handle, out);
    trace_out_bool(c, "return", &ok);
    if (ok)
        trace_out_handle(c, "preparsed", out);
    trace_end(c);
    return ok;
}

bool plat_hidd_free_preparsed_data(plat_preparsed data)
{
    return traced_release("hidd_free_preparsed_data", data, backend_hidd_free_preparsed_data);
}

std::int32_t plat_hidp_get_caps(plat_preparsed data, plat_hid_caps* out)
{
    if (!trace_active())
        return backend_hidp_get_caps(data, out);
    trace_call c = trace_begin("hidp_get_caps");
    trace_in_handle(c, "preparsed", data);
    std::int32_t status = trace_live(c) ? backend_hidp_get_caps(data, out) : 0;
    trace_out(c, "return", &status);
    if (status == PLAT_HIDP_STATUS_SUCCESS) {
        trace_out(c, "usage", &out->usage);
        trace_out(c, "usage_page", &out->usage_page);
        trace_out(c, "input_report_byte_length", &out->input_report_byte_length);
        trace_out(c, "output_report_byte_length", &out->output_report_byte_length);
        trace_out(c, "feature_report_byte_length", &out->feature_report_byte_length);
    }
    trace_end(c);
    return status;
}

bool plat_hidd_get_feature(plat_handle handle, std::uint8_t* buffer, std::uint32_t length)
{
    if (!trace_active())
        return backend_hidd_get_feature(handle, buffer, length);
    trace_call c = trace_begin("hidd_get_feature");
    trace_in_handle(c, "handle", handle);
    trace_in_num(c, "length", length);
    if (length)
        trace_in_num(c, "report_id", buffer[0]);
    bool ok = trace_live(c) && backend_hidd_get_feature(handle, buffer, length);
    trace_out_bool(c, "return", &ok);
    if (ok)
        out_data(c, buffer, length, length);
    trace_end(c);
    return ok;
}

bool plat_hidd_set_feature(plat_handle handle, const std::uint8_t* buffer, std::uint32_t length)
{
    if (!trace_active())
        return backend_hidd_set_feature(handle, buffer, length);
    trace_call c = trace_begin("hidd_set_feature");
    trace_in_handle(c, "handle", handle);
    trace_in_data(c, buffer, length);
    bool ok = trace_live(c) && backend_hidd_set_feature(handle, buffer, length);
    trace_out_bool(c, "return", &ok);
    trace_end(c);
    return ok;
}

namespace {

// HidD_Get*String: UTF-16 text, written down to its NUL (or the whole
// buffer when it does not fit).
bool traced_hid_string(const char* name, plat_handle handle, std::uint16_t* buffer, std::uint32_t size,
                       bool (*call)(plat_handle, std::uint16_t*, std::uint32_t))
{
    if (!trace_active())
        return call(handle, buffer, size);
    trace_call c = trace_begin(name);
    trace_in_handle(c, "handle", handle);
    trace_in_num(c, "size", size);
    bool ok = trace_live(c) && call(handle, buffer, size);
    trace_out_bool(c, "return", &ok);
    if (ok) {
        std::uint32_t bytes = 0;
        if (!trace_replay_running()) {
            std::uint32_t units = 0;
            while (units < size / 2 && buffer[units] != 0)
                ++units;
            bytes = std::min(size / 2 * 2, (units + 1) * 2);
        }
        trace_out_hex(c, "data", buffer, bytes, size);
    }
    trace_end(c);
    return ok;
}

}  // namespace

bool plat_hidd_get_serial_number_string(plat_handle handle, std::uint16_t* buffer, std::uint32_t size)
{
    return traced_hid_string("hidd_get_serial_number_string", handle, buffer, size,
                             backend_hidd_get_serial_number_string);
}

bool plat_hidd_get_product_string(plat_handle handle, std::uint16_t* buffer, std::uint32_t size)
{
    return traced_hid_string("hidd_get_product_string", handle, buffer, size, backend_hidd_get_product_string);
}

void plat_sleep(std::uint32_t ms)
{
    if (!trace_active())
        return backend_sleep(ms);
    trace_call c = trace_begin("sleep");
    trace_in_num(c, "ms", ms);
    if (trace_live(c))
        backend_sleep(ms);
    trace_end(c);
}

std::uint64_t plat_tick_count_ms() { return traced_number("tick_count_ms", backend_tick_count_ms); }

plat_handle plat_get_std_input_handle() { return traced_handle("get_std_input_handle", backend_get_std_input_handle); }

bool plat_get_console_mode(plat_handle console, std::uint32_t* mode)
{
    if (!trace_active())
        return backend_get_console_mode(console, mode);
    trace_call c = trace_begin("get_console_mode");
    trace_in_handle(c, "console", console);
    bool ok = trace_live(c) && backend_get_console_mode(console, mode);
    trace_out_bool(c, "return", &ok);
    if (ok)
        trace_out(c, "mode", mode);
    trace_end(c);
    return ok;
}

bool plat_set_console_mode(plat_handle console, std::uint32_t mode)
{
    if (!trace_active())
        return backend_set_console_mode(console, mode);
    trace_call c = trace_begin("set_console_mode");
    trace_in_handle(c, "console", console);
    trace_in_num(c, "mode", mode);
    bool ok = trace_live(c) && backend_set_console_mode(console, mode);
    trace_out_bool(c, "return", &ok);
    trace_end(c);
    return ok;
}

plat_handle plat_lock_take(const char* location)
{
    if (!trace_active())
        return backend_lock_take(location);
    trace_call c = trace_begin("lock_take");
    trace_in_text(c, "location", location);
    plat_handle lock = trace_live(c) ? backend_lock_take(location) : nullptr;
    trace_out_handle(c, "return", &lock);
    trace_end(c);
    return lock;
}

bool plat_lock_release(plat_handle lock) { return traced_release("lock_release", lock, backend_lock_release); }
