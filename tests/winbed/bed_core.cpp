// The Windows bed's core, winbed.dll: loaded into the real flash-tool.exe
// under Wine through the stand-in winusb.dll, hid.dll, setupapi.dll
// and cfgmgr32.dll (which forward every call here), it hosts one simulated
// controller on the virtual bus and serves the WinUSB, HID, SetupDi and
// device-node calls from it.
//
// The controller's device names are NT symbolic links in \??\, so Wine's own
// QueryDosDeviceA lists them and its own CreateFileA opens them; each link
// points at a named pipe of this process, and a handle is mapped back to its
// device interface by the pipe's object name. Wine's kernel32 keeps doing
// handles, Sleep and GetLastError. docs: tests/winbed/README.md.
#include "platform/win32/windows_api.h"
#include <winternl.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/backend.h"
#include "sim/sim_bus.h"
#include "sim/sim_controller.h"
#include "base/wire.h"


namespace {

constexpr DWORD TICK_MS = 2;
constexpr int LISTENING_INSTANCES = 4;
// WinUSB's default time-out of the default control pipe; bulk pipes have
// none unless a PIPE_TRANSFER_TIMEOUT policy is set.
constexpr DWORD CONTROL_PIPE_TIMEOUT_MS = 5000;
constexpr ULONG FILE_MODE_INFORMATION_CLASS = 16;
constexpr ULONG SYNCHRONOUS_IO = 0x10 | 0x20;  // FILE_SYNCHRONOUS_IO_ALERT | _NONALERT

using create_link_fn = NTSTATUS(NTAPI*)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, PUNICODE_STRING);

// The kernel completes a pending connect into its OVERLAPPED, so an
// instance never moves once it listens.
struct pipe_instance {
    HANDLE server = INVALID_HANDLE_VALUE;
    OVERLAPPED overlapped{};
    bool connected = false;
};

// One device interface name as it stood for one attach of its device.
struct bed_name {
    std::string name;            // as QueryDosDeviceA lists it
    std::uint32_t generation = 0;
    plat_handle file = nullptr;  // the sim backend's handle to that interface
    std::wstring pipe;           // \Device\NamedPipe\winbed.<pid>.<index>
    std::list<pipe_instance> instances;
    HANDLE link = nullptr;       // the \??\ name, while the device is there
    bool live = false;
    std::string node;            // its device node's instance ID: names of one node share its claims
    bool winusb = false;         // WinUSB serves its node
    // Read and write access are refused whoever asks (a collection Windows
    // holds, an interface another program holds): its pipe takes clients
    // that write only, so an open for reading is refused with
    // ERROR_ACCESS_DENIED, while an open without access goes through.
    bool refusing = false;
    bool busy = false;           // WinUSB holds its node: the name leads to the busy pipe
};

std::mutex g_lock;
sim_controller* g_controller = nullptr;
std::string g_dump_path;
std::deque<bed_name> g_names;  // never moves an element
std::map<std::string, int> g_node_opens;  // node and attach -> the program's open handles on it
std::wstring g_busy_pipe;
pipe_instance g_busy;
create_link_fn g_create_link = nullptr;
volatile bool g_stop = false;

std::wstring widen(const std::string& s) { return std::wstring(s.begin(), s.end()); }
// std::to_wstring is broken on msvcrt (its vswprintf takes no count).
std::wstring widen_number(unsigned long long n) { return widen(std::to_string(n)); }

HANDLE make_link(const std::string& name, const std::wstring& target)
{
    const std::wstring path = L"\\??\\" + widen(name);
    UNICODE_STRING link_name, link_target;
    RtlInitUnicodeString(&link_name, path.c_str());
    RtlInitUnicodeString(&link_target, target.c_str());
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &link_name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    HANDLE link = nullptr;
    const NTSTATUS status = g_create_link(&link, 0xF0001 /* SYMBOLIC_LINK_ALL_ACCESS */,
                                          &attributes, &link_target);
    if (status != 0) {
        std::fprintf(stderr, "winbed: cannot make the name %s (status 0x%lx)\n", name.c_str(),
                     static_cast<unsigned long>(status));
        return nullptr;
    }
    return link;
}

// A listening server end of a pipe. An inbound-only pipe takes clients
// that only write: a client that asks for read access is refused with
// ERROR_ACCESS_DENIED, the code of a busy WinUSB interface and of a HID
// collection Windows holds; one that asks for no access connects.
bool listen(const std::wstring& pipe, DWORD direction, pipe_instance* out)
{
    const std::wstring win32_name = L"\\\\.\\pipe\\" + pipe.substr(std::wcslen(L"\\Device\\NamedPipe\\"));
    out->server = CreateNamedPipeW(win32_name.c_str(), direction | FILE_FLAG_OVERLAPPED, 0,
                                   PIPE_UNLIMITED_INSTANCES, 0, 0, 0, nullptr);
    if (out->server == INVALID_HANDLE_VALUE)
        return false;
    out->overlapped = OVERLAPPED{};
    out->overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    out->connected = false;
    if (!ConnectNamedPipe(out->server, &out->overlapped) && GetLastError() == ERROR_PIPE_CONNECTED)
        out->connected = true;
    return true;
}

void point_name(bed_name& n, bool busy)
{
    if (n.link)
        CloseHandle(n.link);  // the last handle: the link object goes
    n.link = make_link(n.name, busy ? g_busy_pipe : n.pipe);
    n.busy = busy;
}

// Instances: a client that connected takes its instance, and a few more
// always listen, so that opens in a row (between which the bed may not run)
// never meet a busy pipe. A client that left frees its instance.
void service_pipes(bed_name& n)
{
    int listening = 0;
    for (auto it = n.instances.begin(); it != n.instances.end();) {
        pipe_instance& p = *it;
        if (!p.connected && WaitForSingleObject(p.overlapped.hEvent, 0) == WAIT_OBJECT_0)
            p.connected = true;
        if (!p.connected) {
            ++listening;
            ++it;
            continue;
        }
        DWORD available = 0;
        if (!PeekNamedPipe(p.server, nullptr, 0, nullptr, &available, nullptr) &&
            GetLastError() == ERROR_BROKEN_PIPE) {
            CloseHandle(p.overlapped.hEvent);
            CloseHandle(p.server);
            it = n.instances.erase(it);
            continue;
        }
        ++it;
    }
    for (; n.live && listening < LISTENING_INSTANCES; ++listening) {
        if (!listen(n.pipe, n.refusing ? PIPE_ACCESS_INBOUND : PIPE_ACCESS_DUPLEX, &n.instances.emplace_back())) {
            n.instances.pop_back();
            break;
        }
    }
}

std::string node_key(const bed_name& n) { return n.node + "/" + std::to_string(n.generation); }

// WinUSB admits one handle to a device node from its CreateFile to its
// CloseHandle, whichever of the node's names it came through: while the
// program holds one, every name of the node leads to the busy pipe.
void point_node(const bed_name& of, bool busy)
{
    for (bed_name& n : g_names)
        if (n.live && n.winusb && n.generation == of.generation && n.node == of.node && n.busy != busy)
            point_name(n, busy);
}

// Brings the \??\ names in line with the bus: a device that left loses its
// names, one that came back gets fresh ones (old handles stay stale).
void sync_names()
{
    const std::vector<std::string> names = sim_bus_names();
    std::vector<bool> wanted(g_names.size(), false);
    std::vector<std::size_t> fresh;
    for (const std::string& name : names) {
        const int device = sim_bus_name_device(name);
        if (device < 0)
            continue;  // the bus's stand-ins for volumes and ports: Wine has its own
        const std::uint32_t generation = sim_bus_generation(device);
        bool found = false;
        for (std::size_t k = 0; k < g_names.size(); ++k) {
            if (g_names[k].live && g_names[k].generation == generation && g_names[k].name == name) {
                wanted[k] = true;
                found = true;
            }
        }
        if (found)
            continue;
        bed_name n;
        n.name = name;
        n.generation = generation;
        n.file = sim_bus_open_name(name);
        if (!n.file)
            continue;  // it left this moment: the next round sees it gone
        std::string service;
        sim_bus_node_property(name, SIM_NODE_NAMED, PLAT_DEVNODE_INSTANCE_ID, &n.node);
        n.winusb = sim_bus_node_property(name, SIM_NODE_NAMED, PLAT_DEVNODE_SERVICE, &service) == 0 &&
                   service == "WinUSB";
        n.refusing = sim_bus_name_refuses_access(name);
        n.busy = g_node_opens[node_key(n)] > 0;
        n.pipe = L"\\Device\\NamedPipe\\winbed." + widen_number(GetCurrentProcessId()) + L"." +
                 widen_number(g_names.size());
        fresh.push_back(g_names.size());
        g_names.push_back(n);
        wanted.push_back(true);
    }
    for (std::size_t k = 0; k < g_names.size(); ++k) {
        if (g_names[k].live && !wanted[k]) {
            CloseHandle(g_names[k].link);
            g_names[k].link = nullptr;
            g_names[k].live = false;
        }
    }
    for (std::size_t k : fresh) {
        bed_name& n = g_names[k];
        n.live = true;
        service_pipes(n);  // listening before the name leads there
        point_name(n, n.busy);
    }
    for (bed_name& n : g_names)
        service_pipes(n);
}

// The bed's lock, the bus brought up to date, and the caller's last-error
// code kept: a call that succeeds leaves it as it was.
class bed_call {
public:
    bed_call() : saved_(GetLastError()), guard_(g_lock) { sync_names(); }
    BOOL ok() const
    {
        SetLastError(saved_);
        return TRUE;
    }
    static BOOL fail(DWORD error)
    {
        SetLastError(error);
        return FALSE;
    }
    // The seam call's result, with the sim backend's error code on failure.
    BOOL result(bool ok) const { return ok ? this->ok() : fail(backend_get_last_error()); }

private:
    DWORD saved_;
    std::lock_guard<std::mutex> guard_;
};

// The name a file handle was opened through, or null for a handle that is
// not one of the bed's devices.
bed_name* name_of(HANDLE file)
{
    alignas(8) unsigned char buffer[1024];
    ULONG length = 0;
    if (NtQueryObject(file, ObjectNameInformation, buffer, sizeof buffer, &length) != 0)
        return nullptr;
    const auto* info = reinterpret_cast<const UNICODE_STRING*>(buffer);
    const std::wstring object(info->Buffer, info->Length / sizeof(wchar_t));
    for (bed_name& n : g_names)
        if (_wcsicmp(n.pipe.c_str(), object.c_str()) == 0)
            return &n;
    return nullptr;
}

bool opened_overlapped(HANDLE file)
{
    IO_STATUS_BLOCK io{};
    ULONG mode = 0;
    const NTSTATUS status = NtQueryInformationFile(file, &io, &mode, sizeof mode,
                                                   static_cast<FILE_INFORMATION_CLASS>(FILE_MODE_INFORMATION_CLASS));
    return status == 0 && (mode & SYNCHRONOUS_IO) == 0;
}

// --- the program's CreateFileA and CloseHandle ----------------------------------
// Windows' WinUSB rule runs from CreateFile to CloseHandle (one application
// at a time: Microsoft's "WinUSB (Winusb.sys)"; the code, ERROR_ACCESS_DENIED,
// is what WinUSB's users report), and nothing in Wine tells the bed of either
// at once. So the program's import table leads
// both calls to watchers here, which call Wine's own and then bring the
// names up to date before the program's next call. Wine still opens and
// closes everything.

using create_file_fn = HANDLE(WINAPI*)(LPCSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE);
using close_handle_fn = BOOL(WINAPI*)(HANDLE);
create_file_fn g_create_file = nullptr;
close_handle_fn g_close_handle = nullptr;

HANDLE WINAPI watched_create_file(LPCSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                                  DWORD disposition, DWORD flags, HANDLE model)
{
    HANDLE h = g_create_file(path, access, share, security, disposition, flags, model);
    if (h == INVALID_HANDLE_VALUE)
        return h;
    const DWORD error = GetLastError();
    {
        std::lock_guard<std::mutex> guard(g_lock);
        bed_name* n = name_of(h);
        if (n && n->winusb && ++g_node_opens[node_key(*n)] == 1)
            point_node(*n, true);
    }
    SetLastError(error);
    return h;
}

BOOL WINAPI watched_close_handle(HANDLE h)
{
    std::string key;
    const bed_name* of = nullptr;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        if (bed_name* n = h && h != INVALID_HANDLE_VALUE ? name_of(h) : nullptr; n && n->winusb) {
            key = node_key(*n);
            of = n;
        }
    }
    const BOOL ok = g_close_handle(h);
    const DWORD error = GetLastError();
    if (ok && of) {
        std::lock_guard<std::mutex> guard(g_lock);
        if (--g_node_opens[key] == 0)
            point_node(*of, false);
    }
    SetLastError(error);
    return ok;
}

// Points the program's import of `function` from `dll` at `watcher`; the
// import's own target in *original. False when the program has no such import.
bool watch_import(const char* dll, const char* function, void* watcher, void** original)
{
    auto* base = reinterpret_cast<std::uint8_t*>(GetModuleHandleW(nullptr));
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (dir.VirtualAddress == 0)
        return false;
    for (auto* d = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress); d->Name; ++d) {
        if (_stricmp(reinterpret_cast<const char*>(base + d->Name), dll) != 0)
            continue;
        const auto* names =
            reinterpret_cast<const IMAGE_THUNK_DATA*>(base + (d->OriginalFirstThunk ? d->OriginalFirstThunk : d->FirstThunk));
        auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->FirstThunk);
        for (; names->u1.AddressOfData; ++names, ++slots) {
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal))
                continue;
            const auto* by_name = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
            if (std::strcmp(reinterpret_cast<const char*>(by_name->Name), function) != 0)
                continue;
            DWORD protection = 0;
            if (!VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE, &protection))
                return false;
            *original = reinterpret_cast<void*>(slots->u1.Function);
            slots->u1.Function = reinterpret_cast<ULONG_PTR>(watcher);
            VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, protection, &protection);
            return true;
        }
    }
    return false;
}

DWORD WINAPI tick_thread(void*)
{
    while (!g_stop) {
        {
            std::lock_guard<std::mutex> guard(g_lock);
            sync_names();
        }
        Sleep(TICK_MS);
    }
    return 0;
}

bool take(const std::string& arg, const char* option, std::string* value)
{
    const std::size_t n = std::strlen(option);
    if (arg.compare(0, n, option) != 0 || arg.size() <= n || arg[n] != '=')
        return false;
    *value = arg.substr(n + 1);
    return true;
}

// WINBED_OPTIONS: the simulator's own options, one a line.
bool configure(std::string* error)
{
    char* text = std::getenv("WINBED_OPTIONS");
    std::string kind = "dfu", serial, value;
    std::vector<std::string> faults;
    bool serial_given = false;
    int port = 0;
    std::string all = text ? text : "";
    std::size_t pos = 0;
    while (pos <= all.size()) {
        std::size_t end = all.find('\n', pos);
        if (end == std::string::npos)
            end = all.size();
        const std::string arg = all.substr(pos, end - pos);
        pos = end + 1;
        if (arg.empty() || arg == "--sim-realtime")
            continue;  // time is real here anyway
        if (take(arg, "--sim-controller", &value)) {
            kind = value;
        } else if (take(arg, "--sim-serial", &value)) {
            serial = value;
            serial_given = true;
        } else if (take(arg, "--sim-port", &value)) {
            port = std::atoi(value.c_str());
            if (port < 1 || port > 255) {
                *error = "bad port '" + value + "'";
                return false;
            }
        } else if (take(arg, "--sim-fault", &value)) {
            faults.push_back(value);
        } else if (take(arg, "--sim-dump", &value)) {
            g_dump_path = value;
        } else {
            *error = "unknown option '" + arg + "'";
            return false;
        }
    }
    sim_bus_reset();
    sim_bus_set_realtime(true);
    g_controller = new sim_controller;
    if (kind == "none")
        return true;
    if (!sim_controller_configure(*g_controller, kind)) {
        *error = "unknown controller '" + kind + "'";
        return false;
    }
    if (serial_given)
        g_controller->serial = serial;
    for (const std::string& f : faults)
        if (!sim_controller_faults(*g_controller, f, error))
            return false;
    // Wine's own QueryDosDeviceA and CreateFileA serve the names: the bed
    // can neither spoil nor count them.
    if (sim_bus_has_fault(SIM_CALL_NAME_LIST) || sim_bus_has_fault(SIM_CALL_CREATE_FILE)) {
        *error = "names-overflow and open-fail do not apply under the bed";
        return false;
    }
    if (g_controller->back_after_probes != 0) {
        *error = "back-after-probes does not apply under the bed (use return-delay)";
        return false;
    }
    g_controller->attach();
    if (port)
        sim_bus_set_port(g_controller->device, port);
    return true;
}

bool start()
{
    g_create_link = reinterpret_cast<create_link_fn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtCreateSymbolicLinkObject")));
    std::string error;
    if (!g_create_link || !configure(&error)) {
        std::fprintf(stderr, "winbed: %s\n", error.empty() ? "no NtCreateSymbolicLinkObject" : error.c_str());
        return false;
    }
    void* create_file = nullptr;
    void* close_handle = nullptr;
    if (!watch_import("kernel32.dll", "CreateFileA", reinterpret_cast<void*>(watched_create_file), &create_file) ||
        !watch_import("kernel32.dll", "CloseHandle", reinterpret_cast<void*>(watched_close_handle), &close_handle)) {
        std::fprintf(stderr, "winbed: the program imports no CreateFileA or CloseHandle from kernel32.dll\n");
        return false;
    }
    g_create_file = reinterpret_cast<create_file_fn>(create_file);
    g_close_handle = reinterpret_cast<close_handle_fn>(close_handle);
    g_busy_pipe = L"\\Device\\NamedPipe\\winbed." + widen_number(GetCurrentProcessId()) + L".busy";
    if (!listen(g_busy_pipe, PIPE_ACCESS_INBOUND, &g_busy))
        return false;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        sync_names();
    }
    HANDLE thread = CreateThread(nullptr, 0, tick_thread, nullptr, 0, nullptr);
    if (!thread)
        return false;
    CloseHandle(thread);
    return true;
}

// At exit the other threads are gone already, the tick thread perhaps in the
// middle of its work; the dump reads the controller without the lock.
void finish()
{
    g_stop = true;
    if (g_dump_path.empty() || !g_controller)
        return;
    // As flash-tool-sim does: what the controller's own clock has done by
    // now (a block still being written when the program ended) counts.
    sim_controller_tick(*g_controller);
    if (std::FILE* out = std::fopen(g_dump_path.c_str(), "w")) {
        sim_controller_dump(*g_controller, out);
        std::fclose(out);
    }
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID)
{
    if (reason == DLL_PROCESS_ATTACH) {
        bool started = false;
        try {
            started = start();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "winbed: %s\n", e.what());
        }
        if (!started)
            TerminateProcess(GetCurrentProcess(), 2);
    }
    if (reason == DLL_PROCESS_DETACH)
        finish();
    return TRUE;
}

// --- winusb.dll ---------------------------------------------------------------

extern "C" BOOL WINAPI bed_WinUsb_Initialize(HANDLE device, PWINUSB_INTERFACE_HANDLE out)
{
    bed_call call;
    if (!out)
        return bed_call::fail(ERROR_INVALID_PARAMETER);
    bed_name* n = device && device != INVALID_HANDLE_VALUE ? name_of(device) : nullptr;
    if (!n || !opened_overlapped(device))
        return bed_call::fail(ERROR_INVALID_HANDLE);
    plat_winusb winusb = nullptr;
    if (!backend_winusb_initialize(n->file, &winusb))
        return call.result(false);
    *out = winusb;
    return call.ok();
}

// The interface stays WinUSB's until its file handle is closed.
extern "C" BOOL WINAPI bed_WinUsb_Free(WINUSB_INTERFACE_HANDLE handle)
{
    bed_call call;
    return call.result(backend_winusb_free(handle));
}

extern "C" BOOL WINAPI bed_WinUsb_GetDescriptor(WINUSB_INTERFACE_HANDLE handle, UCHAR type, UCHAR index,
                                        USHORT language, PUCHAR buffer, ULONG length, PULONG transferred)
{
    bed_call call;
    std::uint32_t n = 0;
    const bool ok = backend_winusb_get_descriptor(handle, type, index, language, buffer, length, &n);
    if (transferred)
        *transferred = n;
    return call.result(ok);
}

extern "C" BOOL WINAPI bed_WinUsb_QueryInterfaceSettings(WINUSB_INTERFACE_HANDLE handle, UCHAR alternate,
                                                 PUSB_INTERFACE_DESCRIPTOR out)
{
    bed_call call;
    plat_interface_descriptor d{};
    if (!out)
        return bed_call::fail(ERROR_INVALID_PARAMETER);
    if (!backend_winusb_query_interface_settings(handle, alternate, &d))
        return call.result(false);
    out->bLength = d.length;
    out->bDescriptorType = d.descriptor_type;
    out->bInterfaceNumber = d.interface_number;
    out->bAlternateSetting = d.alternate_setting;
    out->bNumEndpoints = d.num_endpoints;
    out->bInterfaceClass = d.interface_class;
    out->bInterfaceSubClass = d.interface_subclass;
    out->bInterfaceProtocol = d.interface_protocol;
    out->iInterface = d.interface_string;
    return call.ok();
}

extern "C" BOOL WINAPI bed_WinUsb_QueryPipe(WINUSB_INTERFACE_HANDLE handle, UCHAR alternate, UCHAR index,
                                    PWINUSB_PIPE_INFORMATION out)
{
    bed_call call;
    plat_pipe_information p{};
    if (!out)
        return bed_call::fail(ERROR_INVALID_PARAMETER);
    if (!backend_winusb_query_pipe(handle, alternate, index, &p))
        return call.result(false);
    out->PipeType = static_cast<USBD_PIPE_TYPE>(p.pipe_type);
    out->PipeId = p.pipe_id;
    out->MaximumPacketSize = p.maximum_packet_size;
    out->Interval = p.interval;
    return call.ok();
}

extern "C" BOOL WINAPI bed_WinUsb_ControlTransfer(WINUSB_INTERFACE_HANDLE handle, WINUSB_SETUP_PACKET packet,
                                          PUCHAR buffer, ULONG length, PULONG transferred,
                                          LPOVERLAPPED overlapped)
{
    if (overlapped)
        return bed_call::fail(ERROR_NOT_SUPPORTED);  // the program never passes one
    std::uint8_t setup[8];
    wire_setup_packet(setup, packet.RequestType, packet.Request, packet.Value, packet.Index, packet.Length);
    const DWORD start = GetTickCount();
    bool ok = false;
    std::uint32_t n = 0, error = 0;
    {
        bed_call call;
        ok = backend_winusb_control_transfer(handle, setup, buffer, length, &n);
        if (ok) {
            if (transferred)
                *transferred = n;
            return call.ok();
        }
        error = backend_get_last_error();
    }
    if (transferred)
        *transferred = 0;
    // A device that does not answer: the default control pipe gives up
    // after its time-out.
    if (error == ERROR_SEM_TIMEOUT) {
        const DWORD spent = GetTickCount() - start;
        if (spent < CONTROL_PIPE_TIMEOUT_MS)
            Sleep(CONTROL_PIPE_TIMEOUT_MS - spent);
    }
    return bed_call::fail(error);
}

namespace {

BOOL pipe_transfer(bool read, WINUSB_INTERFACE_HANDLE handle, UCHAR pipe, PUCHAR buffer,
                   ULONG length, PULONG transferred, LPOVERLAPPED overlapped)
{
    if (overlapped)
        return bed_call::fail(ERROR_NOT_SUPPORTED);
    std::uint32_t n = 0, error = 0;
    {
        bed_call call;
        const bool ok = read ? backend_winusb_read_pipe(handle, pipe, buffer, length, &n)
                             : backend_winusb_write_pipe(handle, pipe, buffer, length, &n);
        if (transferred)
            *transferred = n;
        if (ok)
            return call.ok();
        error = backend_get_last_error();
    }
    // A transfer the device never completes has waited out the pipe's
    // PIPE_TRANSFER_TIMEOUT in the sim backend (with none set, it waits for
    // ever there).
    return bed_call::fail(error);
}

}  // namespace

// Only PIPE_TRANSFER_TIMEOUT is modelled ("WinUSB functions for pipe
// policy modification"); the sim backend refuses the rest.
extern "C" BOOL WINAPI bed_WinUsb_SetPipePolicy(WINUSB_INTERFACE_HANDLE handle, UCHAR pipe, ULONG policy,
                                                ULONG length, PVOID value)
{
    bed_call call;
    if (!value)
        return bed_call::fail(ERROR_INVALID_PARAMETER);
    return call.result(backend_winusb_set_pipe_policy(handle, pipe, policy, length, value));
}

// Clears a halted pipe on the host and the device (WinUsb_ResetPipe).
extern "C" BOOL WINAPI bed_WinUsb_ResetPipe(WINUSB_INTERFACE_HANDLE handle, UCHAR pipe)
{
    bed_call call;
    return call.result(backend_winusb_reset_pipe(handle, pipe));
}

extern "C" BOOL WINAPI bed_WinUsb_ReadPipe(WINUSB_INTERFACE_HANDLE handle, UCHAR pipe, PUCHAR buffer,
                                   ULONG length, PULONG transferred, LPOVERLAPPED overlapped)
{
    return pipe_transfer(true, handle, pipe, buffer, length, transferred, overlapped);
}

extern "C" BOOL WINAPI bed_WinUsb_WritePipe(WINUSB_INTERFACE_HANDLE handle, UCHAR pipe, PUCHAR buffer,
                                    ULONG length, PULONG transferred, LPOVERLAPPED overlapped)
{
    return pipe_transfer(false, handle, pipe, buffer, length, transferred, overlapped);
}

// --- setupapi.dll -------------------------------------------------------------

extern "C" HDEVINFO WINAPI bed_SetupDiGetClassDevsA(const GUID* guid, PCSTR enumerator, HWND, DWORD flags)
{
    bed_call call;
    if (enumerator || !(flags & DIGCF_DEVICEINTERFACE) || !guid) {
        SetLastError(ERROR_INVALID_PARAMETER);  // not a way the program asks
        return INVALID_HANDLE_VALUE;
    }
    plat_devinfo list = backend_setupdi_get_hid_class_devs();
    if (!list) {
        SetLastError(backend_get_last_error());
        return INVALID_HANDLE_VALUE;
    }
    // Only HID interfaces live on this bus; any other class lists nothing.
    if (std::memcmp(guid, &HID_INTERFACE_CLASS, sizeof(GUID)) != 0)
        sim_bus_clear_list(list);
    call.ok();
    return list;
}

extern "C" BOOL WINAPI bed_SetupDiEnumDeviceInterfaces(HDEVINFO list, PSP_DEVINFO_DATA, const GUID* guid,
                                               DWORD index, PSP_DEVICE_INTERFACE_DATA data)
{
    bed_call call;
    if (!data || !guid)
        return bed_call::fail(ERROR_INVALID_PARAMETER);
    if (data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA))
        return bed_call::fail(ERROR_INVALID_USER_BUFFER);
    plat_device_interface iface{};
    if (!backend_setupdi_enum_device_interfaces(list, index, &iface))
        return call.result(false);
    data->InterfaceClassGuid = *guid;
    data->Flags = SPINT_ACTIVE;
    data->Reserved = iface.opaque[0];
    return call.ok();
}

extern "C" BOOL WINAPI bed_SetupDiGetDeviceInterfaceDetailA(HDEVINFO list, PSP_DEVICE_INTERFACE_DATA data,
                                                    PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail, DWORD size,
                                                    PDWORD required, PSP_DEVINFO_DATA)
{
    bed_call call;
    constexpr DWORD PATH_OFFSET = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath);
    if (!data || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA))
        return bed_call::fail(ERROR_INVALID_USER_BUFFER);
    if (!detail && size != 0)
        return bed_call::fail(ERROR_INVALID_USER_BUFFER);
    if (detail && detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A))
        return bed_call::fail(ERROR_INVALID_USER_BUFFER);
    plat_device_interface iface{};
    iface.opaque[0] = data->Reserved;
    std::uint32_t path_size = 0;
    backend_setupdi_get_device_interface_detail(list, &iface, nullptr, 0, &path_size);
    if (path_size == 0)
        return call.result(false);
    if (required)
        *required = PATH_OFFSET + path_size;
    if (!detail || size < PATH_OFFSET + path_size)
        return bed_call::fail(ERROR_INSUFFICIENT_BUFFER);
    return call.result(backend_setupdi_get_device_interface_detail(list, &iface, detail->DevicePath,
                                                                size - PATH_OFFSET, nullptr));
}

extern "C" BOOL WINAPI bed_SetupDiDestroyDeviceInfoList(HDEVINFO list)
{
    bed_call call;
    return call.result(backend_setupdi_destroy_device_info_list(list));
}

// --- hid.dll ------------------------------------------------------------------

namespace {

// The sim backend's handle for a HID file handle; null (with
// ERROR_INVALID_HANDLE set) for one that is not the bed's.
plat_handle hid_file(HANDLE file)
{
    bed_name* n = file && file != INVALID_HANDLE_VALUE ? name_of(file) : nullptr;
    if (!n)
        SetLastError(ERROR_INVALID_HANDLE);
    return n ? n->file : nullptr;
}

// One HidD_ call on a file handle, served by the sim backend's call.
template <typename seam_call>
BOOLEAN hid_transfer(HANDLE file, seam_call call_seam)
{
    bed_call call;
    plat_handle h = hid_file(file);
    if (!h)
        return FALSE;
    return call.result(call_seam(h));
}

}  // namespace

extern "C" BOOLEAN WINAPI bed_HidD_GetAttributes(HANDLE file, PHIDD_ATTRIBUTES out)
{
    bed_call call;
    plat_handle h = hid_file(file);
    plat_hid_attributes a{};
    if (!h || !out)
        return bed_call::fail(h ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    if (!backend_hidd_get_attributes(h, &a))
        return call.result(false);
    out->Size = sizeof(HIDD_ATTRIBUTES);
    out->VendorID = a.vendor_id;
    out->ProductID = a.product_id;
    out->VersionNumber = a.version_number;
    return call.ok();
}

extern "C" BOOLEAN WINAPI bed_HidD_GetPreparsedData(HANDLE file, PHIDP_PREPARSED_DATA* out)
{
    bed_call call;
    plat_handle h = hid_file(file);
    plat_preparsed p = nullptr;
    if (!h || !out)
        return bed_call::fail(h ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    if (!backend_hidd_get_preparsed_data(h, &p))
        return call.result(false);
    *out = static_cast<PHIDP_PREPARSED_DATA>(p);
    return call.ok();
}

extern "C" BOOLEAN WINAPI bed_HidD_FreePreparsedData(PHIDP_PREPARSED_DATA data)
{
    bed_call call;
    return call.result(backend_hidd_free_preparsed_data(data));
}

extern "C" NTSTATUS WINAPI bed_HidP_GetCaps(PHIDP_PREPARSED_DATA data, PHIDP_CAPS out)
{
    bed_call call;
    plat_hid_caps c{};
    const std::int32_t status = backend_hidp_get_caps(data, &c);
    if (status == PLAT_HIDP_STATUS_SUCCESS) {
        *out = HIDP_CAPS{};
        out->Usage = c.usage;
        out->UsagePage = c.usage_page;
        out->InputReportByteLength = c.input_report_byte_length;
        out->OutputReportByteLength = c.output_report_byte_length;
        out->FeatureReportByteLength = c.feature_report_byte_length;
    }
    call.ok();
    return status;
}

extern "C" BOOLEAN WINAPI bed_HidD_GetFeature(HANDLE file, PVOID buffer, ULONG length)
{
    return hid_transfer(file, [&](plat_handle h) {
        return backend_hidd_get_feature(h, static_cast<std::uint8_t*>(buffer), length);
    });
}

extern "C" BOOLEAN WINAPI bed_HidD_SetFeature(HANDLE file, PVOID buffer, ULONG length)
{
    return hid_transfer(file, [&](plat_handle h) {
        return backend_hidd_set_feature(h, static_cast<const std::uint8_t*>(buffer), length);
    });
}

extern "C" BOOLEAN WINAPI bed_HidD_GetSerialNumberString(HANDLE file, PVOID buffer, ULONG length)
{
    return hid_transfer(file, [&](plat_handle h) {
        return backend_hidd_get_serial_number_string(h, static_cast<std::uint16_t*>(buffer), length);
    });
}

extern "C" BOOLEAN WINAPI bed_HidD_GetProductString(HANDLE file, PVOID buffer, ULONG length)
{
    return hid_transfer(file, [&](plat_handle h) {
        return backend_hidd_get_product_string(h, static_cast<std::uint16_t*>(buffer), length);
    });
}

// --- cfgmgr32.dll -------------------------------------------------------------

namespace {

// A node the program located: a named interface or HID collection, the USB
// interface above a HID collection, or the USB device behind them. DEVINST
// is its index plus one; it stays valid, and answers CR_NO_SUCH_DEVNODE once
// the device has gone.
struct bed_devnode {
    std::string name;  // a device-interface name that leads to the node
    sim_node node;
};
std::vector<bed_devnode> g_devnodes;

DEVINST devnode_handle(const std::string& name, sim_node node)
{
    for (std::size_t i = 0; i < g_devnodes.size(); ++i)
        if (g_devnodes[i].node == node && g_devnodes[i].name == name)
            return static_cast<DEVINST>(i + 1);
    g_devnodes.push_back({name, node});
    return static_cast<DEVINST>(g_devnodes.size());
}

const bed_devnode* devnode_of(DEVINST node)
{
    return node >= 1 && node <= g_devnodes.size() ? &g_devnodes[node - 1] : nullptr;
}

// The virtual bus's property of a node, and the configuration manager's
// code for a failure.
CONFIGRET devnode_text(const bed_devnode& n, plat_devnode_property property, std::string* out)
{
    const std::uint32_t error = sim_bus_node_property(n.name, n.node, property, out);
    if (error == 0)
        return CR_SUCCESS;
    return error == PLAT_ERROR_FILE_NOT_FOUND ? CR_NO_SUCH_DEVNODE : CR_NO_SUCH_VALUE;
}

bool same_key(const DEVPROPKEY* key, const GUID& id, DEVPROPID pid)
{
    return key->pid == pid && std::memcmp(&key->fmtid, &id, sizeof id) == 0;
}

const GUID DEVICE_KEYS = {0xa45c254e, 0xdf1c, 0x4efd, {0x80, 0x20, 0x67, 0xd1, 0x46, 0xa8, 0x50, 0xe0}};
const GUID BUS_REPORTED_KEYS = {0x540b947e, 0x8b40, 0x45bc, {0xa8, 0xa2, 0x6a, 0x0b, 0x89, 0x4c, 0xbd, 0xa2}};

}  // namespace

// A node is found by its instance ID, case-insensitively: the ID of a named
// node, of the USB interface above a HID collection, or of the USB device.
extern "C" CONFIGRET WINAPI bed_CM_Locate_DevNodeA(PDEVINST node, DEVINSTID_A id, ULONG)
{
    bed_call call;
    if (!node)
        return CR_INVALID_POINTER;
    *node = 0;
    if (!id || !*id)
        return CR_INVALID_DEVICE_ID;  // the root node: not one the program asks for
    const std::vector<std::string> names = sim_bus_names();
    for (const std::string& name : names) {
        for (sim_node level : {SIM_NODE_NAMED, SIM_NODE_INTERFACE, SIM_NODE_USB_DEVICE}) {
            std::string instance;
            if (devnode_text({name, level}, PLAT_DEVNODE_INSTANCE_ID, &instance) == CR_SUCCESS &&
                _stricmp(instance.c_str(), id) == 0) {
                *node = devnode_handle(name, level);
                return CR_SUCCESS;
            }
        }
    }
    return CR_NO_SUCH_DEVNODE;
}

// The device tree as Windows builds it ("Device tree"; "HID Collections"):
// a HID collection's parent is its USB interface's node, whose parent is
// the USB device (of a composite device; a device with one interface is
// that interface's node). The bed has no hub nodes above a device.
extern "C" CONFIGRET WINAPI bed_CM_Get_Parent(PDEVINST parent, DEVINST node, ULONG)
{
    bed_call call;
    if (!parent)
        return CR_INVALID_POINTER;
    *parent = 0;
    const bed_devnode* n = devnode_of(node);
    if (!n)
        return CR_INVALID_DEVNODE;
    std::string instance;
    if (const CONFIGRET cr = devnode_text(*n, PLAT_DEVNODE_INSTANCE_ID, &instance); cr != CR_SUCCESS)
        return cr;
    sim_node above;
    if (!sim_bus_node_parent(n->name, n->node, &above))
        return CR_NO_SUCH_DEVNODE;
    const std::string name = n->name;  // devnode_handle may move the table
    *parent = devnode_handle(name, above);
    return CR_SUCCESS;
}

extern "C" CONFIGRET WINAPI bed_CM_Get_Device_IDA(DEVINST node, PSTR buffer, ULONG length, ULONG)
{
    bed_call call;
    const bed_devnode* n = devnode_of(node);
    if (!n)
        return CR_INVALID_DEVNODE;
    if (!buffer)
        return CR_INVALID_POINTER;
    std::string instance;
    if (const CONFIGRET cr = devnode_text(*n, PLAT_DEVNODE_INSTANCE_ID, &instance); cr != CR_SUCCESS)
        return cr;
    // As Windows: the ID without its NUL fits and is copied; no room, no copy.
    if (instance.size() > length)
        return CR_BUFFER_SMALL;
    std::memcpy(buffer, instance.c_str(), instance.size());
    if (instance.size() < length)
        buffer[instance.size()] = '\0';
    return CR_SUCCESS;
}

// String properties in UTF-16; the ID lists and the location paths are
// string lists (each string NUL-ended, then one more NUL). Keys the virtual
// bus has no value for answer CR_NO_SUCH_VALUE.
extern "C" CONFIGRET WINAPI bed_CM_Get_DevNode_PropertyW(DEVINST node, const DEVPROPKEY* key, DEVPROPTYPE* type,
                                                         PBYTE buffer, PULONG size, ULONG flags)
{
    bed_call call;
    if (!key || !type || !size)
        return CR_INVALID_POINTER;
    if (flags)
        return CR_INVALID_FLAG;
    if (*size && !buffer)
        return CR_INVALID_POINTER;
    const bed_devnode* n = devnode_of(node);
    if (!n)
        return CR_INVALID_DEVNODE;
    plat_devnode_property property;
    bool list = false;
    if (same_key(key, DEVICE_KEYS, 3)) {
        property = PLAT_DEVNODE_HARDWARE_ID;
        list = true;
    } else if (same_key(key, DEVICE_KEYS, 4)) {
        property = PLAT_DEVNODE_COMPATIBLE_ID;
        list = true;
    } else if (same_key(key, DEVICE_KEYS, 6)) {
        property = PLAT_DEVNODE_SERVICE;
    } else if (same_key(key, DEVICE_KEYS, 37)) {
        property = PLAT_DEVNODE_LOCATION;
        list = true;
    } else if (same_key(key, BUS_REPORTED_KEYS, 4)) {
        property = PLAT_DEVNODE_PRODUCT;
    } else if (same_key(key, DEVICE_KEYS, 17)) {
        // DEVPKEY_Device_Capabilities, a DEVPROP_TYPE_UINT32 of CM_DEVCAP_*
        // flags: CM_DEVCAP_UNIQUEID where the hub driver made the instance ID
        // of the serial number, and CM_DEVCAP_REMOVABLE for every USB device.
        std::string serial;
        const CONFIGRET cr = devnode_text(*n, PLAT_DEVNODE_SERIAL, &serial);
        if (cr != CR_SUCCESS && cr != CR_NO_SUCH_VALUE)
            return cr;
        const ULONG capabilities = 0x00000004 | (cr == CR_SUCCESS ? 0x00000010 : 0);
        *type = DEVPROP_TYPE_UINT32;
        if (*size < sizeof capabilities) {
            *size = sizeof capabilities;
            return CR_BUFFER_SMALL;
        }
        std::memcpy(buffer, &capabilities, sizeof capabilities);
        *size = sizeof capabilities;
        return CR_SUCCESS;
    } else {
        std::string instance;  // a node that has gone says so first
        const CONFIGRET cr = devnode_text(*n, PLAT_DEVNODE_INSTANCE_ID, &instance);
        return cr == CR_SUCCESS ? CR_NO_SUCH_VALUE : cr;
    }
    std::string text;
    if (const CONFIGRET cr = devnode_text(*n, property, &text); cr != CR_SUCCESS)
        return cr;
    std::vector<WCHAR> value(text.begin(), text.end());
    value.push_back(0);
    if (list)
        value.push_back(0);
    const ULONG needed = static_cast<ULONG>(value.size() * sizeof(WCHAR));
    *type = list ? DEVPROP_TYPE_STRING_LIST : DEVPROP_TYPE_STRING;
    if (*size < needed) {
        *size = needed;
        return CR_BUFFER_SMALL;
    }
    std::memcpy(buffer, value.data(), needed);
    *size = needed;
    return CR_SUCCESS;
}
