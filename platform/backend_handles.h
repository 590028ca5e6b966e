// What the sim and Linux backends share below the seam: the table of the
// handles they hand out, and the device-interface list that stands for a
// SetupAPI device information set. Handles are pointers to records the
// backend made; one that was released, or is of another kind, is found
// nowhere, so a stale or mixed-up handle fails as Windows fails it.
#pragma once

#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "platform/platform.h"

// Object: a record with a `kind` member.
template <typename Object>
struct backend_handles {
    std::set<Object*> open;
};

template <typename Object, typename Kind>
Object* backend_handle_new(backend_handles<Object>* table, Kind kind)
{
    auto* o = new Object{};
    o->kind = kind;
    table->open.insert(o);
    return o;
}

// The record behind a handle of that kind, or null.
template <typename Object, typename Kind>
Object* backend_handle_find(backend_handles<Object>* table, void* handle, Kind kind)
{
    auto* o = static_cast<Object*>(handle);
    if (!table->open.count(o) || o->kind != kind)
        return nullptr;
    return o;
}

template <typename Object>
void backend_handle_delete(backend_handles<Object>* table, Object* o)
{
    table->open.erase(o);
    delete o;
}

template <typename Object>
void backend_handles_clear(backend_handles<Object>* table)
{
    for (Object* o : table->open)
        delete o;
    table->open.clear();
}

// ERROR_INVALID_HANDLE
constexpr std::uint32_t BACKEND_ERROR_INVALID_HANDLE = 6;

// SetupDiEnumDeviceInterfaces over a list's paths (null: not a list): 0, or
// the error to fail with.
inline std::uint32_t backend_list_enum(const std::vector<std::string>* paths, std::uint32_t index,
                                       plat_device_interface* out)
{
    if (!paths)
        return BACKEND_ERROR_INVALID_HANDLE;
    if (index >= paths->size())
        return PLAT_ERROR_NO_MORE_ITEMS;
    *out = plat_device_interface{};
    out->opaque[0] = index;
    return 0;
}

// SetupDiGetDeviceInterfaceDetail (paths null: not a list): the size needed
// always, the path when it fits; 0, or the error to fail with.
inline std::uint32_t backend_list_detail(const std::vector<std::string>* paths,
                                         const plat_device_interface* iface, char* path,
                                         std::uint32_t path_size, std::uint32_t* required_size)
{
    if (!paths || iface->opaque[0] >= paths->size())
        return PLAT_ERROR_INVALID_PARAMETER;
    const std::string& p = (*paths)[iface->opaque[0]];
    const auto need = static_cast<std::uint32_t>(p.size() + 1);
    if (required_size)
        *required_size = need;
    if (!path || path_size < need)
        return PLAT_ERROR_INSUFFICIENT_BUFFER;
    std::memcpy(path, p.c_str(), need);
    return 0;
}

// The transfer time-out a WinUsb_SetPipePolicy call sets, in milliseconds;
// false for any other policy or a malformed value. The only policy the
// backends that emulate WinUSB carry out.
inline bool backend_pipe_timeout(std::uint32_t policy, std::uint32_t length, const void* value,
                                 std::uint32_t* ms)
{
    if (policy != PLAT_PIPE_TRANSFER_TIMEOUT || length != sizeof(std::uint32_t) || !value)
        return false;
    std::memcpy(ms, value, sizeof *ms);
    return true;
}
