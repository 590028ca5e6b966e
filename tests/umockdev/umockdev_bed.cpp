#include "tests/umockdev/umockdev_bed.h"

#include <umockdev.h>

#include <linux/hidraw.h>
#include <linux/input.h>
#include <linux/usbdevice_fs.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <initializer_list>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <string>
#include <thread>
#include <unistd.h>

extern char** environ;

#include "platform/platform.h"
#include "sim/sim_bus.h"
#include "sim/sim_controller.h"
#include "base/wire.h"
#include "base/crc32.h"

#ifndef UM_ACCESS_LIBRARY
#define UM_ACCESS_LIBRARY ""
#endif

namespace {

constexpr unsigned USB_BUS = 1;
constexpr unsigned USB_MAJOR = 189;
constexpr unsigned HIDRAW_MAJOR = 245;

enum node_kind { NODE_USB, NODE_HIDRAW };

// One device node as published: which device, in which enumeration.
struct node_ctx {
    um_bed* bed;
    node_kind kind;
    int device;
    std::uint32_t generation;
    std::uint8_t iface;  // hidraw: the HID interface behind it
    std::string devnode;
    UMockdevIoctlBase* handler = nullptr;
    // Completed URBs waiting to be reaped, per opened file.
    std::map<UMockdevIoctlClient*, std::deque<UMockdevIoctlData*>> reapable;
    // URBs the device never answers (it NAKs them): they complete only when
    // the program discards them, as libusb does at its transfer time-out.
    std::map<UMockdevIoctlClient*, std::deque<UMockdevIoctlData*>> pending;
    // Interfaces claimed, and by which opened file: usbfs gives one file
    // an interface at a time, and frees it when that file is closed.
    std::map<unsigned, UMockdevIoctlClient*> claims;
    // usb: each interface's directory in the testbed's sysfs, whose
    // "driver" link names usbfs while a file claims it.
    std::map<unsigned, std::string> iface_dirs;
};

struct hidraw_node {
    std::string devnode;
    std::uint8_t iface;
};

struct published {
    bool present = false;
    std::uint32_t generation = 0;
    std::vector<std::string> syspaths;  // parents first
    std::vector<std::unique_ptr<node_ctx>> nodes;
    // The HID devices and hidraw nodes, when they come after the rest (the
    // kernel adds them once usbhid has read the report descriptors).
    std::string hid_record;
    std::vector<std::string> hid_syspaths;
    std::vector<hidraw_node> hidraws;
    std::chrono::steady_clock::time_point hid_due;
};

}  // namespace

struct um_bed {
    UMockdevTestbed* testbed = nullptr;
    std::recursive_mutex mutex;
    std::vector<published> devices;
    // Nodes of devices that left: files opened on them stay connected to
    // their handlers, which answer ENODEV, so they live as long as the bed.
    std::vector<std::unique_ptr<node_ctx>> retired;
    unsigned next_address = 2;  // 1 is the root hub's
    unsigned next_hidraw = 0;
    unsigned next_hid = 1;
    // The process behind each file opened on a node. umockdev never says
    // when a file closes, so a process's files are taken as closed, and
    // their claims freed, when the bed reaps that process.
    struct file_owner {
        pid_t pid = 0;  // 0: not known
        bool ended = false;
    };
    std::map<UMockdevIoctlClient*, file_owner> owners;
    bool owner_unknown_told = false;
    // The runs on this bed lock their controllers here (FLASH_TOOL_LOCK_DIR):
    // another bed (the suite's other half, another build) has the same locations.
    std::string lock_dir;
    std::string lock_dir_override;  // a test's own, in place of lock_dir

    // Where the controllers sit: on root ports, or (hub_port > 0) on the
    // ports of a hub on that root port.
    int hub_port = 0;
    bool hub_published = false;
    // A device's first arrival in this product ID is published that long
    // after it is on the bus (the system binding a driver the first time).
    std::uint16_t slow_product = 0;
    int slow_first_ms = 0;
    std::map<int, std::chrono::steady_clock::time_point> arriving;  // device: on the bus since
    std::map<int, bool> arrived_slow;                               // device: came once already
    int hidraw_delay_ms = 0;
    // The permission model: nodes the run's user may not open, until a
    // time on the monotonic clock (ms; 0: for good), written for the
    // preload library (um_access.cpp) of the programs the bed runs.
    int grant_late_ms = 0;
    std::map<int, std::pair<bool, bool>> refused;  // device: usbfs, hidraw refused for good
    std::map<std::string, std::uint64_t> refused_until;
    std::string access_file;
    std::string root_dir;  // the testbed's: its sys/ and dev/
};

namespace {

// --- what the device's firmware answers on its own: chapter 9 ---------------

void add(std::vector<std::uint8_t>& d, std::initializer_list<std::uint8_t> bytes)
{
    for (std::uint8_t b : bytes)
        d.push_back(b);
}

// The touchscreen collection a touch controller's HID interface carries
// (usage page Digitizers 0x0D, usage Touch Screen 0x04): one finger's
// input report (ID 1) and the Contact Count Maximum feature report (ID 2).
const std::uint8_t TOUCHSCREEN_REPORT_ID = 1;
const std::uint8_t CONTACT_MAXIMUM_REPORT_ID = 2;
const std::uint8_t CONTACT_MAXIMUM = 10;

void add_touchscreen(std::vector<std::uint8_t>& d)
{
    add(d, {0x05, 0x0D, 0x09, 0x04, 0xA1, 0x01,  // Digitizers, Touch Screen, Application
            0x85, TOUCHSCREEN_REPORT_ID, 0x09, 0x22, 0xA1, 0x02,  // Finger, Logical
            0x09, 0x42, 0x15, 0x00, 0x25, 0x01, 0x75, 0x01, 0x95, 0x01, 0x81, 0x02,  // Tip Switch
            0x95, 0x07, 0x81, 0x03,                                                  // padding
            0x09, 0x51, 0x25, 0x7F, 0x75, 0x08, 0x95, 0x01, 0x81, 0x02,              // Contact Identifier
            0x05, 0x01, 0x09, 0x30, 0x09, 0x31, 0x26, 0xFF, 0x7F, 0x75, 0x10, 0x95, 0x02, 0x81, 0x02,  // X, Y
            0xC0,                                                                    // End (Finger)
            0x05, 0x0D, 0x09, 0x54, 0x25, 0x0A, 0x75, 0x08, 0x95, 0x01, 0x81, 0x02,  // Contact Count
            0x85, CONTACT_MAXIMUM_REPORT_ID, 0x09, 0x55, 0xB1, 0x02,                 // Contact Count Maximum
            0xC0});
}

// A touch controller's HID interface as the kernel presents it: one
// report descriptor, and so one hidraw node, holding the touchscreen
// collection beside the interface's own (the vendor collection, with
// report ID 0xFF). With report IDs in one collection every report of the
// descriptor carries one (HID 1.11, 6.2.2.7).
std::vector<std::uint8_t> report_descriptor(const sim_interface& i)
{
    // Every top-level collection of the interface in one descriptor, as the
    // kernel hands it out; each carries its feature report, if it has one.
    std::vector<std::uint8_t> d;
    for (const sim_collection& c : i.collections) {
        if (c.usage_page == 0x0D && c.usage == 0x04) {
            add_touchscreen(d);
            continue;
        }
        add(d, {0x06, static_cast<std::uint8_t>(c.usage_page), static_cast<std::uint8_t>(c.usage_page >> 8), 0x0A,
                static_cast<std::uint8_t>(c.usage), static_cast<std::uint8_t>(c.usage >> 8), 0xA1, 0x01});
        if (c.feature_length > 1) {
            const unsigned count = c.feature_length - 1u;
            add(d, {0x85, c.report_id, 0x09, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x96,
                    static_cast<std::uint8_t>(count), static_cast<std::uint8_t>(count >> 8), 0xB1, 0x02});
        } else {
            // An input report, as a keyboard-like collection has.
            add(d, {0x85, 0x03, 0x05, 0x07, 0x19, 0x00, 0x29, 0x65, 0x75, 0x08, 0x95, 0x08, 0x81, 0x00});
        }
        d.push_back(0xC0);
    }
    return d;
}

// The length of the feature report with this ID, the ID byte included; 0 when none has it.
std::uint32_t feature_length_of(const sim_interface& i, std::uint8_t report_id)
{
    for (const sim_collection& c : i.collections)
        if (c.feature_length > 1 && c.report_id == report_id)
            return c.feature_length;
    return 0;
}

std::vector<std::uint8_t> device_descriptor(const sim_identity& id)
{
    std::vector<std::uint8_t> d(18, 0);
    d[0] = 18;
    d[1] = 1;
    wire_put16(&d[2], 0x0200);
    d[7] = 64;
    wire_put16(&d[8], id.vendor_id);
    wire_put16(&d[10], id.product_id);
    wire_put16(&d[12], id.bcd_device);
    d[14] = id.manufacturer.empty() ? 0 : 1;
    d[15] = id.product.empty() ? 0 : 2;
    d[16] = id.serial.empty() ? 0 : 3;
    d[17] = 1;
    return d;
}

std::vector<std::uint8_t> config_descriptor(const sim_identity& id)
{
    std::vector<std::uint8_t> d = {9, 2, 0, 0, static_cast<std::uint8_t>(id.interfaces.size()), 1, 0, 0x80, 50};
    for (const sim_interface& i : id.interfaces) {
        add(d, {9, 4, i.number, 0, static_cast<std::uint8_t>(i.pipes.size()), i.iface_class,
                           i.iface_subclass, i.iface_protocol, 0});
        if (i.iface_class == 3) {
            const auto rd = static_cast<std::uint16_t>(report_descriptor(i).size());
            add(d, {9, 0x21, 0x11, 0x01, 0, 1, 0x22, static_cast<std::uint8_t>(rd),
                               static_cast<std::uint8_t>(rd >> 8)});
        }
        // Class descriptors the device gives (a DFU interface's functional descriptor).
        d.insert(d.end(), i.class_descriptors.begin(), i.class_descriptors.end());
        for (const sim_pipe& p : i.pipes)
            add(d, {7, 5, p.id, p.type, static_cast<std::uint8_t>(p.max_packet),
                               static_cast<std::uint8_t>(p.max_packet >> 8), 1});
    }
    wire_put16(&d[2], static_cast<std::uint32_t>(d.size()));
    return d;
}

// UTF-8 text as UTF-16 code units (a code point beyond the BMP as its
// surrogate pair; a malformed byte as U+FFFD).
std::vector<std::uint16_t> utf16_of(const std::string& text)
{
    std::vector<std::uint16_t> units;
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        const int extra = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : -1;
        std::uint32_t cp = extra == 0 ? c : extra == 1 ? c & 0x1Fu : extra == 2 ? c & 0x0Fu : c & 0x07u;
        bool ok = extra >= 0 && i + static_cast<std::size_t>(extra) < text.size();
        for (int k = 1; ok && k <= extra; ++k) {
            const auto cc = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
            ok = (cc & 0xC0) == 0x80;
            cp = cp << 6 | (cc & 0x3Fu);
        }
        if (!ok) {
            units.push_back(0xFFFD);
            ++i;
            continue;
        }
        i += 1 + static_cast<std::size_t>(extra);
        if (cp >= 0x10000) {
            units.push_back(static_cast<std::uint16_t>(0xD800 + ((cp - 0x10000) >> 10)));
            units.push_back(static_cast<std::uint16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        } else {
            units.push_back(static_cast<std::uint16_t>(cp));
        }
    }
    return units;
}

// A string descriptor is UTF-16LE on the wire (USB 2.0, 9.6.7); sysfs
// holds the same text in UTF-8 (the kernel's usb_string()).
std::vector<std::uint8_t> string_descriptor(const sim_identity& id, std::uint8_t index)
{
    if (index == 0)
        return {4, 3, 0x09, 0x04};
    const std::string* s = index == 1 ? &id.manufacturer : index == 2 ? &id.product : index == 3 ? &id.serial : nullptr;
    if (!s || s->empty())
        return {};
    std::vector<std::uint16_t> units = utf16_of(*s);
    units.resize(std::min<std::size_t>(units.size(), 126));
    std::vector<std::uint8_t> d(2 + 2 * units.size(), 0);
    d[0] = static_cast<std::uint8_t>(d.size());
    d[1] = 3;
    for (std::size_t k = 0; k < units.size(); ++k)
        wire_put16(&d[2 + 2 * k], units[k]);
    return d;
}

// A standard request. False: the device stalls it.
bool standard_request(const sim_identity& id, const std::uint8_t* setup, std::uint8_t* data,
                      std::uint32_t length, std::uint32_t* done)
{
    *done = 0;
    if (setup[1] == 6 && (setup[0] & 0x80)) {  // GET_DESCRIPTOR
        std::vector<std::uint8_t> d;
        switch (setup[3]) {
        case 1: d = device_descriptor(id); break;
        case 2: d = config_descriptor(id); break;
        case 3: d = string_descriptor(id, setup[2]); break;
        default: break;
        }
        if (d.empty())
            return false;
        *done = std::min<std::uint32_t>(length, static_cast<std::uint32_t>(d.size()));
        std::memcpy(data, d.data(), *done);
        return true;
    }
    // SET_CONFIGURATION, SET_INTERFACE, CLEAR_FEATURE and the like: accepted.
    return !(setup[0] & 0x80);
}

// An attribute's value as a umockdev record writes it: a backslash begins
// an escape there, so it stands doubled, as does a line end.
std::string record_text(const std::string& value)
{
    std::string out;
    for (const char c : value) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

std::string hex_of(const std::vector<std::uint8_t>& bytes)
{
    std::string s;
    char b[3];
    for (std::uint8_t v : bytes) {
        std::snprintf(b, sizeof b, "%02x", v);
        s += b;
    }
    return s;
}

// --- the ioctl handlers ---------------------------------------------------------

// Whether the device behind a node is still the enumeration the node
// belongs to.
bool live(const node_ctx* n)
{
    return n->device >= 0 && n->device < sim_bus_device_count() && sim_bus_attached(n->device) &&
           sim_bus_generation(n->device) == n->generation;
}

const sim_interface* interface_of(const sim_identity& id, unsigned number)
{
    for (const sim_interface& i : id.interfaces)
        if (i.number == number)
            return &i;
    return nullptr;
}

int urb_status_of(std::uint32_t error)
{
    switch (error) {
    case PLAT_ERROR_GEN_FAILURE: return -EPIPE;  // the peer's stall
    // An URB under way when the device leaves ends with ESHUTDOWN (the host
    // controller's flush); a later submission fails with ENODEV.
    case PLAT_ERROR_DEVICE_NOT_CONNECTED: return -ESHUTDOWN;
    default: return -EPROTO;
    }
}

// Runs the URB at once; false when the device leaves it unanswered.
bool run_urb(int device, usbdevfs_urb* urb, std::uint8_t* buffer)
{
    const sim_identity& id = sim_bus_identity(device);
    sim_peer* peer = sim_bus_peer(device);
    urb->actual_length = 0;
    urb->status = 0;
    const int length = std::max(urb->buffer_length, 0);
    std::uint32_t done = 0, error = PLAT_ERROR_GEN_FAILURE;
    bool ok = false;
    if (urb->type == USBDEVFS_URB_TYPE_CONTROL) {
        if (length < 8) {
            urb->status = -EINVAL;
            return true;
        }
        const std::uint32_t stage = std::min<std::uint32_t>(wire_get16(buffer + 6), static_cast<std::uint32_t>(length - 8));
        if ((buffer[0] & 0x60) == 0) {
            ok = standard_request(id, buffer, buffer + 8, stage, &done);
        } else {
            const std::uint8_t iface = (buffer[0] & 0x1F) == 1 ? buffer[4] : 0;
            ok = peer && peer->control(device, iface, buffer, buffer + 8, stage, &done, &error);
        }
        done = std::min(done, stage);
    } else if (urb->type == USBDEVFS_URB_TYPE_BULK || urb->type == USBDEVFS_URB_TYPE_INTERRUPT) {
        const sim_interface* owner = nullptr;
        for (const sim_interface& i : id.interfaces)
            for (const sim_pipe& p : i.pipes)
                if (p.id == urb->endpoint)
                    owner = &i;
        if (!owner) {
            urb->status = -ENOENT;
            return true;
        }
        // As the bus carries it: a halted endpoint answers every URB with
        // STALL until it is cleared.
        ok = sim_bus_pipe_transfer(device, owner->number, urb->endpoint, buffer, static_cast<std::uint32_t>(length),
                                   &done, &error);
        done = std::min(done, static_cast<std::uint32_t>(length));
        if (!ok && error == PLAT_ERROR_SEM_TIMEOUT)
            return false;
    } else {
        urb->status = -EINVAL;
        return true;
    }
    if (!ok) {
        urb->status = urb_status_of(error);
        return true;
    }
    urb->actual_length = static_cast<int>(done);
    return true;
}

template <typename T>
T* resolve_arg(UMockdevIoctlClient* client, std::size_t size, UMockdevIoctlData** out)
{
    GError* error = nullptr;
    UMockdevIoctlData* data = umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(client), 0, size, &error);
    if (!data) {
        g_clear_error(&error);
        return nullptr;
    }
    if (out)
        *out = data;
    return reinterpret_cast<T*>(data->data);
}

// An interface claimed through usbfs has usbfs for its driver: sysfs's
// "driver" link says so while the claim lasts, as --list reads it.
void usbfs_driver_link(node_ctx* n, unsigned iface, bool claimed)
{
    const auto dir = n->iface_dirs.find(iface);
    if (dir == n->iface_dirs.end() || !live(n))
        return;
    const std::string link = n->bed->root_dir + dir->second + "/driver";
    if (claimed)
        (void)symlink("../../../../../../bus/usb/drivers/usbfs", link.c_str());
    else
        (void)unlink(link.c_str());
}

// Claims hold a reference to their file's client, so that a claim whose
// file has closed can be told apart even before the handler hears of it (a
// killed process's client may go without a word).
void set_claim(node_ctx* n, unsigned iface, UMockdevIoctlClient* client)
{
    auto held = n->claims.find(iface);
    if (held != n->claims.end()) {
        if (held->second == client)
            return;
        g_object_unref(held->second);
    } else {
        usbfs_driver_link(n, iface, true);
    }
    n->claims[iface] = static_cast<UMockdevIoctlClient*>(g_object_ref(client));
}

std::map<unsigned, UMockdevIoctlClient*>::iterator drop_claim(node_ctx* n,
                                                           std::map<unsigned, UMockdevIoctlClient*>::iterator it)
{
    usbfs_driver_link(n, it->first, false);
    g_object_unref(it->second);
    return n->claims.erase(it);
}

void drop_claims(node_ctx* n)
{
    for (auto it = n->claims.begin(); it != n->claims.end();)
        it = drop_claim(n, it);
}

// Another open file holds the interface: usbfs frees a claim when its file
// closes, so a claim of a file no longer connected is gone already.
bool claimed_by_other(node_ctx* n, unsigned iface, UMockdevIoctlClient* client)
{
    auto held = n->claims.find(iface);
    if (held == n->claims.end() || held->second == client)
        return false;
    if (umockdev_ioctl_client_get_connected(held->second))
        return true;
    drop_claim(n, held);
    return false;
}

// --- what usbfs checks before it acts ---------------------------------------
// The kernel's "The USB devices filesystem" (Documentation/driver-api/usb/
// usb.rst: an interface is claimed before use, usbfs claims one that is not)
// and the rules as drivers/usb/core/devio.c has them, function by function.

// findintfep(): the interface that has this endpoint address, or -1 (the
// request then fails with ENOENT).
int interface_of_endpoint(const sim_identity& id, unsigned endpoint)
{
    for (const sim_interface& i : id.interfaces)
        for (const sim_pipe& p : i.pipes)
            if (p.id == endpoint)
                return i.number;
    return -1;
}

// checkintf(): a file may use an interface it has claimed; one it has not
// is claimed for it on the spot ("did not claim interface before use"),
// which fails with EBUSY while a kernel driver or another file has it and
// with ENOENT when the device has no such interface. 0 or the errno.
int check_interface(node_ctx* n, unsigned number, UMockdevIoctlClient* client)
{
    const auto held = n->claims.find(number);
    if (held != n->claims.end() && held->second == client)
        return 0;
    const sim_interface* i = interface_of(sim_bus_identity(n->device), number);
    if (!i)
        return ENOENT;
    if (i->driver != SIM_DRIVER_WINUSB || claimed_by_other(n, number, client))
        return EBUSY;
    set_claim(n, number, client);
    return 0;
}

// check_ctrlrecip(): a vendor request goes through as it is; a request to
// an interface, or to an endpoint other than endpoint 0, needs that
// interface as checkintf() gives it (an endpoint number without its
// direction bit is taken too, as Windows takes it).
int check_control_recipient(node_ctx* n, const std::uint8_t* setup, UMockdevIoctlClient* client)
{
    if ((setup[0] & 0x60) == 0x40)
        return 0;
    const unsigned index = setup[4];
    const sim_identity& id = sim_bus_identity(n->device);
    switch (setup[0] & 0x1F) {
    case 1:
        return check_interface(n, index, client);
    case 2: {
        if ((index & ~0x80u) == 0)
            return 0;
        int iface = interface_of_endpoint(id, index);
        if (iface < 0)
            iface = interface_of_endpoint(id, index ^ 0x80u);
        return iface < 0 ? ENOENT : check_interface(n, static_cast<unsigned>(iface), client);
    }
    default:
        return 0;
    }
}

// A file's claims and URBs, gone with the file.
void forget_client(node_ctx* n, UMockdevIoctlClient* client)
{
    for (auto c = n->claims.begin(); c != n->claims.end();)
        c = c->second == client ? drop_claim(n, c) : std::next(c);
    for (auto* queues : {&n->reapable, &n->pending}) {
        auto it = queues->find(client);
        if (it == queues->end())
            continue;
        for (UMockdevIoctlData* u : it->second)
            g_object_unref(u);
        queues->erase(it);
    }
}

// A request of a process the bed has reaped (sent just before it was
// killed, and read only now) acts on nothing: that process is gone.
bool owner_ended(node_ctx* n, UMockdevIoctlClient* client)
{
    auto it = n->bed->owners.find(client);
    return it != n->bed->owners.end() && it->second.ended;
}

gboolean on_usb_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user)
{
    auto* n = static_cast<node_ctx*>(user);
    std::lock_guard lock(n->bed->mutex);
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    const bool alive = live(n);
    auto finish = [&](long result, int error) {
        umockdev_ioctl_client_complete(client, result, error);
        return TRUE;
    };
    if (owner_ended(n, client))
        return finish(-1, ENODEV);
    // URBs that completed stay reapable after the device left, as usbfs
    // keeps them (USBDEVFS_CAP_REAP_AFTER_DISCONNECT).
    const bool reap = request == USBDEVFS_REAPURB || request == USBDEVFS_REAPURBNDELAY;
    if (std::getenv("UM_BED_DEBUG") && !reap && request != USBDEVFS_SUBMITURB)
        std::fprintf(stderr, "usb ioctl %lx on %s (%s)\n", request, n->devnode.c_str(), alive ? "live" : "gone");
    if (!alive && !(reap && !n->reapable[client].empty()))
        return finish(-1, ENODEV);
    switch (request) {
    case USBDEVFS_GET_CAPABILITIES: {
        auto* caps = resolve_arg<std::uint32_t>(client, sizeof(std::uint32_t), nullptr);
        if (!caps)
            return finish(-1, EFAULT);
        *caps = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
        return finish(0, 0);
    }
    case USBDEVFS_GETDRIVER: {
        auto* g = resolve_arg<usbdevfs_getdriver>(client, sizeof(usbdevfs_getdriver), nullptr);
        if (!g)
            return finish(-1, EFAULT);
        const sim_interface* i = interface_of(sim_bus_identity(n->device), g->interface);
        if (!i)
            return finish(-1, EINVAL);
        if (i->driver == SIM_DRIVER_WINUSB)
            return finish(-1, ENODATA);  // no kernel driver bound
        std::snprintf(g->driver, sizeof g->driver, "%s", i->driver == SIM_DRIVER_HID ? "usbhid" : "other");
        return finish(0, 0);
    }
    case USBDEVFS_CLAIMINTERFACE: {
        auto* number = resolve_arg<unsigned int>(client, sizeof(unsigned int), nullptr);
        if (!number)
            return finish(-1, EFAULT);
        const sim_interface* i = interface_of(sim_bus_identity(n->device), *number);
        if (!i)
            return finish(-1, ENOENT);
        if (i->driver != SIM_DRIVER_WINUSB)
            return finish(-1, EBUSY);  // a kernel driver has it
        if (claimed_by_other(n, *number, client))
            return finish(-1, EBUSY);
        set_claim(n, *number, client);
        return finish(0, 0);
    }
    case USBDEVFS_RELEASEINTERFACE: {
        auto* number = resolve_arg<unsigned int>(client, sizeof(unsigned int), nullptr);
        if (!number)
            return finish(-1, EFAULT);
        auto held = n->claims.find(*number);
        if (held == n->claims.end() || held->second != client)
            return finish(-1, EINVAL);
        drop_claim(n, held);
        return finish(0, 0);
    }
    case USBDEVFS_DISCONNECT_CLAIM: {
        // libusb claims this way after a reset. No kernel driver holds an
        // interface WinUSB would serve; another open file's claim is usbfs
        // as the driver, which the flags may spare (libusb's do).
        auto* dc = resolve_arg<usbdevfs_disconnect_claim>(client, sizeof(usbdevfs_disconnect_claim), nullptr);
        if (!dc)
            return finish(-1, EFAULT);
        const sim_interface* i = interface_of(sim_bus_identity(n->device), dc->interface);
        if (!i)
            return finish(-1, EINVAL);
        if (i->driver != SIM_DRIVER_WINUSB)
            return finish(-1, EBUSY);
        if (claimed_by_other(n, dc->interface, client)) {
            const bool usbfs = std::strncmp(dc->driver, "usbfs", sizeof dc->driver) == 0;
            if ((dc->flags & USBDEVFS_DISCONNECT_CLAIM_IF_DRIVER) && !usbfs)
                return finish(-1, EBUSY);
            if ((dc->flags & USBDEVFS_DISCONNECT_CLAIM_EXCEPT_DRIVER) && usbfs)
                return finish(-1, EBUSY);
        }
        set_claim(n, dc->interface, client);
        return finish(0, 0);
    }
    case USBDEVFS_CLEAR_HALT: {
        // proc_clearhalt(): an endpoint of the device's, on an interface
        // the file has (or can claim).
        auto* endpoint = resolve_arg<unsigned int>(client, sizeof(unsigned int), nullptr);
        if (!endpoint)
            return finish(-1, EFAULT);
        const int iface = interface_of_endpoint(sim_bus_identity(n->device), *endpoint);
        if (iface < 0)
            return finish(-1, ENOENT);
        if (const int e = check_interface(n, static_cast<unsigned>(iface), client))
            return finish(-1, e);
        sim_bus_clear_halt(n->device, static_cast<std::uint8_t>(*endpoint));
        return finish(0, 0);
    }
    case USBDEVFS_SETINTERFACE: {
        // proc_setintf(): the interface as checkintf() gives it; then
        // usb_set_interface() refuses an alternate setting the interface
        // does not have (these have setting 0 only).
        auto* si = resolve_arg<usbdevfs_setinterface>(client, sizeof(usbdevfs_setinterface), nullptr);
        if (!si)
            return finish(-1, EFAULT);
        if (const int e = check_interface(n, si->interface, client))
            return finish(-1, e);
        return si->altsetting == 0 ? finish(0, 0) : finish(-1, EINVAL);
    }
    case USBDEVFS_SETCONFIGURATION: {
        // proc_setconfig(): never while any interface of the device is
        // claimed, by a kernel driver or through usbfs by any file (this
        // one included); then only a configuration the device has (1), or
        // none (0, -1).
        auto* value = resolve_arg<int>(client, sizeof(int), nullptr);
        if (!value)
            return finish(-1, EFAULT);
        for (const sim_interface& i : sim_bus_identity(n->device).interfaces)
            if (i.driver != SIM_DRIVER_WINUSB || n->claims.count(i.number))
                return finish(-1, EBUSY);
        return *value == 1 || *value == 0 || *value == -1 ? finish(0, 0) : finish(-1, EINVAL);
    }
    case USBDEVFS_SUBMITURB: {
        UMockdevIoctlData* urb_data = nullptr;
        auto* urb = resolve_arg<usbdevfs_urb>(client, sizeof(usbdevfs_urb), &urb_data);
        if (!urb || urb->buffer_length < 0)
            return finish(-1, EINVAL);
        GError* error = nullptr;
        UMockdevIoctlData* buffer =
            urb->buffer_length > 0
                ? umockdev_ioctl_data_resolve(urb_data, offsetof(usbdevfs_urb, buffer),
                                              static_cast<gsize>(urb->buffer_length), &error)
                : nullptr;
        if (urb->buffer_length > 0 && !buffer) {
            g_clear_error(&error);
            return finish(-1, EFAULT);
        }
        // proc_do_submiturb(): a control request's recipient is checked
        // (check_ctrlrecip()), a bulk or interrupt endpoint must be one of
        // the device's (findintfep()) on an interface the file has: the
        // submission itself fails otherwise.
        if (urb->type == USBDEVFS_URB_TYPE_CONTROL) {
            if (urb->buffer_length < 8 || !buffer)
                return finish(-1, EINVAL);
            if (const int e = check_control_recipient(n, buffer->data, client))
                return finish(-1, e);
        } else if (urb->type == USBDEVFS_URB_TYPE_BULK || urb->type == USBDEVFS_URB_TYPE_INTERRUPT) {
            const int iface = interface_of_endpoint(sim_bus_identity(n->device), urb->endpoint);
            if (iface < 0)
                return finish(-1, ENOENT);
            if (const int e = check_interface(n, static_cast<unsigned>(iface), client))
                return finish(-1, e);
        }
        if (std::getenv("UM_BED_DEBUG") && buffer && urb->type == USBDEVFS_URB_TYPE_CONTROL)
            std::fprintf(stderr, "control %02x %02x\n", buffer->data[0], buffer->data[1]);
        const bool answered = run_urb(n->device, urb, buffer ? buffer->data : nullptr);
        (answered ? n->reapable : n->pending)[client].push_back(
            static_cast<UMockdevIoctlData*>(g_object_ref(urb_data)));
        return finish(0, 0);
    }
    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY: {
        auto& queue = n->reapable[client];
        if (queue.empty())
            return finish(-1, EAGAIN);
        UMockdevIoctlData* slot = nullptr;
        if (!resolve_arg<void*>(client, sizeof(void*), &slot))
            return finish(-1, EFAULT);
        UMockdevIoctlData* urb_data = queue.front();
        queue.pop_front();
        umockdev_ioctl_data_set_ptr(slot, 0, urb_data);
        g_object_unref(urb_data);
        return finish(0, 0);
    }
    case USBDEVFS_DISCARDURB: {
        // Only an unanswered URB can still be discarded; it completes as
        // cancelled. Any other has completed already (EINVAL, as usbfs says).
        UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
        gulong address = 0;
        if (arg && arg->data_len >= static_cast<gint>(sizeof address))
            std::memcpy(&address, arg->data, sizeof address);
        auto& held = n->pending[client];
        for (auto it = held.begin(); it != held.end(); ++it) {
            if ((*it)->client_addr != address)
                continue;
            auto* urb = reinterpret_cast<usbdevfs_urb*>((*it)->data);
            urb->status = -ENOENT;
            urb->actual_length = 0;
            n->reapable[client].push_back(*it);
            held.erase(it);
            return finish(0, 0);
        }
        return finish(-1, EINVAL);
    }
    case USBDEVFS_RESET:
        // usbfs: the reset succeeds when the device answers it as itself;
        // one that then starts other firmware leaves and enumerates anew.
        if (!sim_bus_port_reset(n->device))
            return finish(-1, ENODEV);
        // usbfs has no reset hooks: the kernel unbinds it from every
        // interface, so every file's claims are gone (libusb claims again).
        drop_claims(n);
        return finish(0, 0);
    default:
        return finish(-1, ENOTTY);
    }
}

gboolean on_hidraw_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user)
{
    auto* n = static_cast<node_ctx*>(user);
    std::lock_guard lock(n->bed->mutex);
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    auto finish = [&](long result, int error) {
        umockdev_ioctl_client_complete(client, result, error);
        return TRUE;
    };
    if (owner_ended(n, client))
        return finish(-1, ENODEV);
    if (!live(n))
        return finish(-1, ENODEV);
    const int device = n->device;
    const sim_identity& id = sim_bus_identity(device);
    sim_peer* peer = sim_bus_peer(device);
    const sim_interface* iface = interface_of(id, n->iface);
    if (!iface)
        return finish(-1, ENODEV);
    if (request == HIDIOCGRAWINFO) {
        auto* info = resolve_arg<hidraw_devinfo>(client, sizeof(hidraw_devinfo), nullptr);
        if (!info)
            return finish(-1, EFAULT);
        info->bustype = BUS_USB;
        info->vendor = static_cast<__s16>(id.vendor_id);
        info->product = static_cast<__s16>(id.product_id);
        return finish(0, 0);
    }
    const std::vector<std::uint8_t> rd = report_descriptor(*iface);
    if (request == HIDIOCGRDESCSIZE) {
        auto* size = resolve_arg<int>(client, sizeof(int), nullptr);
        if (!size)
            return finish(-1, EFAULT);
        *size = static_cast<int>(rd.size());
        return finish(0, 0);
    }
    if (request == HIDIOCGRDESC) {
        // hidraw_ioctl(): a length above HID_MAX_DESCRIPTOR_SIZE - 1 is refused.
        auto* desc = resolve_arg<hidraw_report_descriptor>(client, sizeof(hidraw_report_descriptor), nullptr);
        if (!desc)
            return finish(-1, EFAULT);
        if (desc->size > HID_MAX_DESCRIPTOR_SIZE - 1)
            return finish(-1, EINVAL);
        std::memcpy(desc->value, rd.data(), std::min<std::size_t>(desc->size, rd.size()));
        return finish(0, 0);
    }
    const unsigned nr = _IOC_NR(request);
    if (_IOC_TYPE(request) == 'H' && _IOC_DIR(request) == (_IOC_READ | _IOC_WRITE) && (nr == 0x06 || nr == 0x07)) {
        // hidraw_get_report() and hidraw_send_report(): the report number
        // and at least one byte (a length below 2 is EINVAL), at most
        // HID_MAX_BUFFER_SIZE (16 KiB, which the ioctl's 14-bit size field
        // never passes). The report goes to the device with the ID the
        // caller put in byte 0, whatever the descriptor says: the device
        // stalls one it does not know (EPIPE).
        const std::uint32_t length = _IOC_SIZE(request);
        if (length < 2)
            return finish(-1, EINVAL);
        auto* buffer = resolve_arg<std::uint8_t>(client, length, nullptr);
        if (!buffer)
            return finish(-1, EFAULT);
        const bool touchscreen = std::any_of(iface->collections.begin(), iface->collections.end(),
                                             [](const sim_collection& c) { return c.usage_page == 0x0D; });
        if (touchscreen && buffer[0] == CONTACT_MAXIMUM_REPORT_ID) {
            if (nr == 0x06)
                return finish(-1, EPIPE);  // a read-only feature
            const std::uint8_t answer[2] = {CONTACT_MAXIMUM_REPORT_ID, CONTACT_MAXIMUM};
            std::memcpy(buffer, answer, std::min<std::uint32_t>(length, sizeof answer));
            return finish(std::min<std::uint32_t>(length, sizeof answer), 0);
        }
        const std::uint32_t feature_length = feature_length_of(*iface, buffer[0]);
        if (feature_length < 2)
            return finish(-1, EPIPE);  // a report ID the device does not know
        std::vector<std::uint8_t> report(feature_length, 0);
        if (nr == 0x07) {  // get: the device's report, cut to the caller's buffer
            report[0] = buffer[0];
            if (!peer || !peer->get_feature(device, iface->number, report.data(), feature_length))
                return finish(-1, EPIPE);
            const std::uint32_t n_copy = std::min<std::uint32_t>(length, feature_length);
            std::memcpy(buffer, report.data(), n_copy);
            return finish(n_copy, 0);
        }
        std::memcpy(report.data(), buffer, std::min<std::size_t>(length, report.size()));
        if (!peer || !peer->set_feature(device, iface->number, report.data(), feature_length))
            return finish(-1, EPIPE);
        return finish(length, 0);
    }
    return finish(-1, ENOTTY);
}

// The process that opened a file: the peer of the file's connection.
// umockdev keeps that connection private, in a record that begins with the
// handler and the connection; both are checked, so another layout gives 0
// rather than a wrong process.
pid_t opener_of(UMockdevIoctlClient* client, UMockdevIoctlBase* handler)
{
    struct client_head {
        UMockdevIoctlBase* handler;
        GObject* connection;
    };
    const auto* head = reinterpret_cast<const client_head*>(client->priv);
    static const GType connection_type = g_type_from_name("GSocketConnection");
    if (!head || head->handler != handler || !connection_type ||
        !G_TYPE_CHECK_INSTANCE_TYPE(head->connection, connection_type))
        return 0;
    GObject* socket = nullptr;
    g_object_get(head->connection, "socket", &socket, nullptr);
    if (!socket)
        return 0;
    int fd = -1;
    g_object_get(socket, "fd", &fd, nullptr);
    g_object_unref(socket);
    ucred peer{};
    socklen_t length = sizeof peer;
    return fd >= 0 && getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 ? peer.pid : 0;
}

void on_client_connected(UMockdevIoctlBase* handler, UMockdevIoctlClient* client, gpointer user)
{
    auto* n = static_cast<node_ctx*>(user);
    const pid_t pid = opener_of(client, handler);
    std::lock_guard lock(n->bed->mutex);
    // A fresh file: nothing of an earlier one at the same address is its.
    forget_client(n, client);
    n->bed->owners[client] = {pid, false};
    if (pid == 0 && !n->bed->owner_unknown_told) {
        std::fprintf(stderr, "umockdev bed: cannot tell which process opened %s; its claims outlive it\n",
                     n->devnode.c_str());
        n->bed->owner_unknown_told = true;
    }
}

// (umockdev 0.17 never reports this; should it, a closed file gives up what
// it claimed at once.)
void on_client_vanished(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user)
{
    auto* n = static_cast<node_ctx*>(user);
    std::lock_guard lock(n->bed->mutex);
    forget_client(n, client);
}

// --- publishing -------------------------------------------------------------------

void attach_node(um_bed* bed, published& p, node_kind kind, int device, std::uint32_t generation,
                 std::uint8_t iface, const std::string& devnode)
{
    auto n = std::make_unique<node_ctx>();
    n->bed = bed;
    n->kind = kind;
    n->device = device;
    n->generation = generation;
    n->iface = iface;
    n->devnode = devnode;
    n->handler = umockdev_ioctl_base_new();
    g_signal_connect(n->handler, "handle-ioctl",
                     kind == NODE_USB ? G_CALLBACK(on_usb_ioctl) : G_CALLBACK(on_hidraw_ioctl), n.get());
    g_signal_connect(n->handler, "client-connected", G_CALLBACK(on_client_connected), n.get());
    g_signal_connect(n->handler, "client-vanished", G_CALLBACK(on_client_vanished), n.get());
    GError* error = nullptr;
    if (!umockdev_testbed_attach_ioctl(bed->testbed, devnode.c_str(), n->handler, &error)) {
        std::fprintf(stderr, "umockdev bed: cannot attach %s: %s\n", devnode.c_str(), error->message);
        g_clear_error(&error);
    }
    p.nodes.push_back(std::move(n));
}

const char* const ROOT_HUB_PATH = "/devices/pci0000:00/0000:00:14.0/usb1";

std::uint64_t monotonic_ms()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::uint64_t>(t.tv_sec) * 1000 + static_cast<std::uint64_t>(t.tv_nsec) / 1000000;
}

// The list the preload library reads at every open of a node (written
// whole and renamed into place, so a reader never sees half of it).
void write_access(um_bed* bed)
{
    std::string text;
    for (const auto& [node, until] : bed->refused_until)
        text += node + " " + std::to_string(until) + "\n";
    const std::string scratch = bed->access_file + ".new";
    if (FILE* f = std::fopen(scratch.c_str(), "w")) {
        std::fputs(text.c_str(), f);
        std::fclose(f);
        std::rename(scratch.c_str(), bed->access_file.c_str());
    }
}

// A node just published: refused for good, or until its access comes
// (udev's grant a moment after the node appears), or open to the user.
void restrict_node(um_bed* bed, const std::string& devnode, bool for_good)
{
    if (for_good)
        bed->refused_until[devnode] = 0;
    else if (bed->grant_late_ms > 0)
        bed->refused_until[devnode] = monotonic_ms() + static_cast<std::uint64_t>(bed->grant_late_ms);
    else
        bed->refused_until.erase(devnode);
    write_access(bed);
}

// The device's place below the root hub: its port, or the hub's port and
// its own behind the hub ("3.2"); "1-" and this name its sysfs directory
// and its location.
std::string port_path(const um_bed* bed, int device)
{
    const std::string own = std::to_string(sim_bus_port(device));
    return bed->hub_port > 0 ? std::to_string(bed->hub_port) + "." + own : own;
}

std::string device_path(const um_bed* bed, int device)
{
    const std::string hub = bed->hub_port > 0 ? "/1-" + std::to_string(bed->hub_port) : "";
    return ROOT_HUB_PATH + hub + "/1-" + port_path(bed, device);
}

// A USB 2.0 hub (class 9) on a root port, bound to the hub driver: what
// libusb finds as the controllers' parent, for their port numbers.
void publish_hub(um_bed* bed)
{
    const unsigned address = bed->next_address++;
    const std::string name = "1-" + std::to_string(bed->hub_port);
    const std::string path = std::string(ROOT_HUB_PATH) + "/" + name;
    const std::vector<std::uint8_t> descriptors = {
        18, 1, 0x00, 0x02, 9, 0, 1, 64, 0xE3, 0x05, 0x08, 0x06, 0x32, 0x88, 0, 1, 0, 1,  // device
        9, 2, 25, 0, 1, 1, 0, 0xE0, 50,                                                  // configuration
        9, 4, 0, 0, 1, 9, 0, 0, 0,                                                       // interface
        7, 5, 0x81, 3, 1, 0, 12};                                                        // status change
    char text[1024];
    std::snprintf(text, sizeof text,
                  "P: %s\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DRIVER=usb\nE: BUSNUM=001\nE: DEVNUM=%03u\n"
                  "A: idVendor=05e3\nA: idProduct=0608\nA: bcdDevice=8832\nA: bDeviceClass=09\nA: busnum=1\n"
                  "A: devnum=%u\nA: speed=480\nA: maxchild=4\nA: bConfigurationValue=1\nA: bNumInterfaces= 1\n"
                  "A: devpath=%d\nA: product=USB2.0 Hub\nH: descriptors=%s\n\n"
                  "P: %s/%s:1.0\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\nE: DRIVER=hub\n"
                  "A: bInterfaceNumber=00\nA: bInterfaceClass=09\nA: bInterfaceSubClass=00\nA: bInterfaceProtocol=00\n"
                  "A: bNumEndpoints=01\nL: driver=../../../../../../bus/usb/drivers/hub\n\n",
                  path.c_str(), address, address, bed->hub_port, hex_of(descriptors).c_str(), path.c_str(),
                  name.c_str());
    GError* error = nullptr;
    if (!umockdev_testbed_add_from_string(bed->testbed, text, &error)) {
        std::fprintf(stderr, "umockdev bed: cannot add the hub: %s\n", error->message);
        g_clear_error(&error);
        return;
    }
    bed->hub_published = true;
}

// The HID devices and their hidraw nodes: added with the device, or after
// the bed's delay, as the kernel adds them once usbhid has bound.
void publish_hidraws(um_bed* bed, published& p, int device)
{
    if (p.hid_record.empty())
        return;
    GError* error = nullptr;
    if (std::getenv("UM_BED_DEBUG"))
        std::fprintf(stderr, "%s", p.hid_record.c_str());
    if (!umockdev_testbed_add_from_string(bed->testbed, p.hid_record.c_str(), &error)) {
        std::fprintf(stderr, "umockdev bed: cannot add HID devices: %s\n", error->message);
        g_clear_error(&error);
    } else {
        p.syspaths.insert(p.syspaths.end(), p.hid_syspaths.begin(), p.hid_syspaths.end());
        const auto refused = bed->refused.find(device);
        for (const hidraw_node& h : p.hidraws) {
            attach_node(bed, p, NODE_HIDRAW, device, p.generation, h.iface, h.devnode);
            restrict_node(bed, h.devnode, refused != bed->refused.end() && refused->second.second);
        }
    }
    p.hid_record.clear();
    p.hid_syspaths.clear();
    p.hidraws.clear();
}

void publish(um_bed* bed, int device)
{
    if (bed->hub_port > 0 && !bed->hub_published)
        publish_hub(bed);
    published& p = bed->devices[static_cast<std::size_t>(device)];
    const sim_identity& id = sim_bus_identity(device);
    const std::uint32_t generation = sim_bus_generation(device);
    const unsigned address = bed->next_address++;
    const std::string port = "1-" + port_path(bed, device);
    const std::string usb_path = device_path(bed, device);
    char devname[32];
    std::snprintf(devname, sizeof devname, "bus/usb/%03u/%03u", USB_BUS, address);
    char text[2048];
    std::string record;
    std::snprintf(text, sizeof text,
                  "P: %s\nN: %s\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DRIVER=usb\nE: DEVNAME=/dev/%s\n"
                  "E: BUSNUM=%03u\nE: DEVNUM=%03u\nE: PRODUCT=%x/%x/%x\n"
                  "A: idVendor=%04x\nA: idProduct=%04x\nA: bcdDevice=%04x\nA: busnum=%u\nA: devnum=%u\n"
                  "A: speed=12\nA: bConfigurationValue=1\nA: bNumInterfaces=%2zu\nA: dev=%u:%u\nA: devpath=%s\n",
                  usb_path.c_str(), devname, devname, USB_BUS, address, id.vendor_id, id.product_id, id.bcd_device,
                  id.vendor_id, id.product_id, id.bcd_device, USB_BUS, address, id.interfaces.size(), USB_MAJOR,
                  (USB_BUS - 1) * 128 + address - 1, port_path(bed, device).c_str());
    record += text;
    // sysfs keeps the strings in UTF-8, as the kernel's usb_string() makes them.
    if (!id.manufacturer.empty())
        record += "A: manufacturer=" + record_text(id.manufacturer) + "\n";
    if (!id.product.empty())
        record += "A: product=" + record_text(id.product) + "\n";
    if (!id.serial.empty())
        record += "A: serial=" + record_text(id.serial) + "\n";
    std::vector<std::uint8_t> descriptors = device_descriptor(id);
    const std::vector<std::uint8_t> config = config_descriptor(id);
    descriptors.insert(descriptors.end(), config.begin(), config.end());
    record += "H: descriptors=" + hex_of(descriptors) + "\n\n";

    std::vector<std::string> syspaths{"/sys" + usb_path};
    std::map<unsigned, std::string> iface_dirs;
    for (const sim_interface& i : id.interfaces) {
        const std::string ipath = usb_path + "/" + port + ":1." + std::to_string(i.number);
        // A bound driver shows as the interface's "driver" link.
        std::snprintf(text, sizeof text,
                      "P: %s\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\n%s"
                      "A: bInterfaceNumber=%02x\nA: bInterfaceClass=%02x\nA: bInterfaceSubClass=%02x\n"
                      "A: bInterfaceProtocol=%02x\nA: bNumEndpoints=%02zx\n%s\n",
                      ipath.c_str(), i.driver == SIM_DRIVER_HID ? "E: DRIVER=usbhid\n" : "", i.number,
                      i.iface_class, i.iface_subclass, i.iface_protocol, i.pipes.size(),
                      i.driver == SIM_DRIVER_HID ? "L: driver=../../../../../../../bus/usb/drivers/usbhid\n" : "");
        record += text;
        syspaths.push_back("/sys" + ipath);
        iface_dirs[i.number] = "/sys" + ipath;
        if (i.driver != SIM_DRIVER_HID)
            continue;
        char hid_name[32];
        std::snprintf(hid_name, sizeof hid_name, "0003:%04X:%04X.%04X", id.vendor_id, id.product_id, bed->next_hid++);
        const unsigned minor = bed->next_hidraw++;
        const std::string hpath = ipath + "/" + hid_name;
        std::snprintf(text, sizeof text,
                      "P: %s\nE: SUBSYSTEM=hid\nE: DRIVER=hid-generic\nE: HID_ID=0003:%08X:%08X\nE: HID_NAME=%s\n"
                      "H: report_descriptor=%s\n\n"
                      "P: %s/hidraw/hidraw%u\nN: hidraw%u\nE: SUBSYSTEM=hidraw\nE: DEVNAME=/dev/hidraw%u\n"
                      "A: dev=%u:%u\nL: device=../../../%s\n\n",
                      hpath.c_str(), id.vendor_id, id.product_id, id.product.c_str(),
                      hex_of(report_descriptor(i)).c_str(), hpath.c_str(), minor, minor, minor, HIDRAW_MAJOR, minor,
                      hid_name);
        p.hid_record += text;
        p.hid_syspaths.push_back("/sys" + hpath);
        p.hid_syspaths.push_back("/sys" + hpath + "/hidraw/hidraw" + std::to_string(minor));
        p.hidraws.push_back({"/dev/hidraw" + std::to_string(minor), i.number});
    }
    if (bed->hidraw_delay_ms <= 0) {
        record += p.hid_record;
        syspaths.insert(syspaths.end(), p.hid_syspaths.begin(), p.hid_syspaths.end());
        p.hid_syspaths.clear();
    }
    GError* error = nullptr;
    if (std::getenv("UM_BED_DEBUG"))
        std::fprintf(stderr, "%s", record.c_str());
    if (!umockdev_testbed_add_from_string(bed->testbed, record.c_str(), &error)) {
        std::fprintf(stderr, "umockdev bed: cannot add device: %s\n", error->message);
        g_clear_error(&error);
        p.hid_record.clear();
        p.hid_syspaths.clear();
        p.hidraws.clear();
        return;
    }
    p.present = true;
    p.generation = generation;
    p.syspaths = syspaths;
    const std::string usbfs_node = "/dev/" + std::string(devname);
    attach_node(bed, p, NODE_USB, device, generation, 0, usbfs_node);
    p.nodes.back()->iface_dirs = iface_dirs;
    const auto refused = bed->refused.find(device);
    restrict_node(bed, usbfs_node, refused != bed->refused.end() && refused->second.first);
    if (bed->hidraw_delay_ms <= 0) {
        p.hid_record.clear();
        for (const hidraw_node& h : p.hidraws) {
            attach_node(bed, p, NODE_HIDRAW, device, generation, h.iface, h.devnode);
            restrict_node(bed, h.devnode, refused != bed->refused.end() && refused->second.second);
        }
        p.hidraws.clear();
    } else {
        p.hid_due = std::chrono::steady_clock::now() + std::chrono::milliseconds(bed->hidraw_delay_ms);
    }
}

void unpublish(um_bed* bed, published& p)
{
    // The handlers stay attached. Detaching one closes its listening
    // socket, and a program that opened the node a moment before (its
    // connection still waiting to be accepted) would lose it and abort in
    // the preload library ("Error communicating with ioctl socket"). Left
    // attached, it is answered ENODEV, as usbfs and hidraw answer a file of
    // a device that left. Node names are never reused, so nothing collides.
    for (auto& n : p.nodes)
        bed->retired.push_back(std::move(n));
    p.nodes.clear();
    // Children first: removing a device leaves its children's bus links behind.
    for (auto it = p.syspaths.rbegin(); it != p.syspaths.rend(); ++it)
        umockdev_testbed_remove_device(bed->testbed, it->c_str());
    p.syspaths.clear();
    p.hid_record.clear();
    p.hid_syspaths.clear();
    p.hidraws.clear();
    p.present = false;
}

// Whether a device on the bus is to be published now: at once, but for
// the first arrival in the slow product ID, which waits its time.
bool arrival_due(um_bed* bed, int device, std::chrono::steady_clock::time_point now)
{
    if (bed->slow_first_ms <= 0 || sim_bus_identity(device).product_id != bed->slow_product ||
        bed->arrived_slow[device])
        return true;
    const auto since = bed->arriving.emplace(device, now).first->second;
    if (now - since < std::chrono::milliseconds(bed->slow_first_ms))
        return false;
    bed->arrived_slow[device] = true;
    bed->arriving.erase(device);
    return true;
}

void release_node(node_ctx* n)
{
    drop_claims(n);
    for (auto* queues : {&n->reapable, &n->pending}) {
        for (auto& [client, queue] : *queues)
            for (UMockdevIoctlData* u : queue)
                g_object_unref(u);
        queues->clear();
    }
    g_object_unref(n->handler);
}

void bed_free(um_bed* bed)
{
    if (!bed)
        return;
    {
        std::lock_guard lock(bed->mutex);
        for (published& p : bed->devices)
            if (p.present)
                unpublish(bed, p);
    }
    g_object_unref(bed->testbed);
    for (auto& n : bed->retired)
        release_node(n.get());
    if (!bed->lock_dir.empty())
        std::filesystem::remove_all(bed->lock_dir);
    delete bed;
}

}  // namespace

std::unique_ptr<um_bed, void (*)(um_bed*)> um_bed_new()
{
    sim_bus_reset();
    sim_bus_set_realtime(true);
    auto* bed = new um_bed{};
    bed->testbed = umockdev_testbed_new();
    // Handed to the runs in their environment, never set in this one:
    // umockdev's worker thread now exists and reads the environment, and a
    // setenv(3) that adds a name frees the array it may be reading.
    char lock_dir[] = "/tmp/um-bed-locks.XXXXXX";
    if (mkdtemp(lock_dir))
        bed->lock_dir = lock_dir;
    gchar* root = umockdev_testbed_get_root_dir(bed->testbed);
    bed->root_dir = root;
    g_free(root);
    bed->access_file = bed->root_dir + "/um-bed-access";
    write_access(bed);
    return {bed, bed_free};
}

void um_bed_put_behind_hub(um_bed* bed, int root_port)
{
    std::lock_guard lock(bed->mutex);
    bed->hub_port = root_port;
}

void um_bed_slow_first_arrival(um_bed* bed, std::uint16_t product_id, int ms)
{
    std::lock_guard lock(bed->mutex);
    bed->slow_product = product_id;
    bed->slow_first_ms = ms;
}

void um_bed_delay_hidraw(um_bed* bed, int ms)
{
    std::lock_guard lock(bed->mutex);
    bed->hidraw_delay_ms = ms;
}

void um_bed_grant_late(um_bed* bed, int ms)
{
    std::lock_guard lock(bed->mutex);
    bed->grant_late_ms = ms;
}

void um_bed_refuse_access(um_bed* bed, int device, bool usbfs, bool hidraw)
{
    std::lock_guard lock(bed->mutex);
    bed->refused[device] = {usbfs, hidraw};
}

void um_bed_use_lock_dir(um_bed* bed, const std::string& dir)
{
    std::lock_guard lock(bed->mutex);
    bed->lock_dir_override = dir;
}

void um_bed_lock(um_bed* bed) { bed->mutex.lock(); }
void um_bed_unlock(um_bed* bed) { bed->mutex.unlock(); }

void um_bed_sync(um_bed* bed)
{
    std::lock_guard lock(bed->mutex);
    const int count = sim_bus_device_count();
    bed->devices.resize(static_cast<std::size_t>(count));
    const auto now = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
        published& p = bed->devices[static_cast<std::size_t>(i)];
        const bool attached = sim_bus_attached(i);
        if (p.present && (!attached || sim_bus_generation(i) != p.generation))
            unpublish(bed, p);
        if (!attached)
            bed->arriving.erase(i);
        if (!p.present && attached && arrival_due(bed, i, now))
            publish(bed, i);
        if (p.present && !p.hidraws.empty() && now >= p.hid_due)
            publish_hidraws(bed, p, i);
    }
}

bool um_bed_wait_for(um_bed* bed, const sim_controller& c, std::uint16_t product_id, int limit_ms)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    for (;;) {
        um_bed_sync(bed);
        {
            std::lock_guard lock(bed->mutex);
            if (sim_bus_attached(c.device) && sim_bus_identity(c.device).product_id == product_id &&
                c.device < static_cast<int>(bed->devices.size()) &&
                bed->devices[static_cast<std::size_t>(c.device)].present)
                return true;
        }
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

namespace {

struct child {
    pid_t pid = -1;
    int fds[2] = {-1, -1};  // its standard output and error
};

// The preload library stands in for each process's uevent (netlink)
// socket with a Unix socket named after its descriptor number, unlinked and
// bound afresh, in a directory all processes of the testbed share. Two
// programs that open that socket as the same descriptor at the same moment
// race for the name, and one of them fails to start its monitor: libusb_init
// fails ("error starting hotplug event monitor"). Children started together
// therefore each begin with their own range of descriptors.
constexpr int CHILD_FD_SPACING = 64;

// The environment of a program the bed runs: the bed's preload library
// (its permission model, um_access.cpp) ahead of umockdev's, and where the
// list of refused nodes is.
std::vector<std::string> child_environment(const um_bed* bed)
{
    std::vector<std::string> env;
    std::string preload = UM_ACCESS_LIBRARY;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        if (entry.rfind("LD_PRELOAD=", 0) == 0) {
            const std::string rest = entry.substr(std::strlen("LD_PRELOAD="));
            preload = preload.empty() ? rest : rest.empty() ? preload : preload + ":" + rest;
        } else if (entry.rfind("UM_BED_ACCESS=", 0) != 0 && entry.rfind("FLASH_TOOL_LOCK_DIR=", 0) != 0) {
            env.push_back(entry);
        }
    }
    if (!preload.empty())
        env.push_back("LD_PRELOAD=" + preload);
    env.push_back("UM_BED_ACCESS=" + bed->access_file);
    const std::string& lock_dir = bed->lock_dir_override.empty() ? bed->lock_dir : bed->lock_dir_override;
    if (!lock_dir.empty())
        env.push_back("FLASH_TOOL_LOCK_DIR=" + lock_dir);
    return env;
}

child start_child(const std::vector<std::string>& args, int index, const std::vector<std::string>& environment)
{
    child c;
    int out_pipe[2], err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0)
        return c;
    if (pipe2(err_pipe, O_CLOEXEC) != 0) {
        close(out_pipe[0]);
        close(out_pipe[1]);
        return c;
    }
    // Everything the child needs is made before the fork: umockdev's thread
    // may hold the allocator's lock at that moment.
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& e : environment)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    c.pid = fork();
    if (c.pid == 0) {
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        if (null_in >= 0) {
            dup2(null_in, 0);
            for (int fd = 3; fd < 3 + CHILD_FD_SPACING * index; ++fd)
                dup2(null_in, fd);
        }
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    if (null_in >= 0)
        close(null_in);
    close(out_pipe[1]);
    close(err_pipe[1]);
    c.fds[0] = out_pipe[0];
    c.fds[1] = err_pipe[0];
    return c;
}

// The kernel closes the files of a process that has ended, and usbfs frees
// their claims with them: all at once, when the bed reaps the process.
void end_process(um_bed* bed, pid_t pid)
{
    std::lock_guard lock(bed->mutex);
    for (auto& [client, owner] : bed->owners) {
        if (owner.pid != pid || owner.ended)
            continue;
        owner.ended = true;
        for (auto& d : bed->devices)
            for (auto& n : d.nodes)
                forget_client(n.get(), client);
        for (auto& n : bed->retired)
            forget_client(n.get(), client);
    }
}

}  // namespace

std::vector<um_run> um_bed_run_all(um_bed* bed, const std::vector<std::vector<std::string>>& commands,
                                   int limit_s, const std::string& kill_at)
{
    std::vector<um_run> runs(commands.size());
    std::vector<bool> killed(commands.size(), false);
    um_bed_sync(bed);
    std::vector<child> children;
    const std::vector<std::string> environment = child_environment(bed);
    for (std::size_t i = 0; i < commands.size(); ++i)
        children.push_back(start_child(commands[i], static_cast<int>(i), environment));
    std::size_t running = 0;
    for (const child& c : children)
        running += c.pid > 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit_s);
    std::vector<pollfd> fds;
    std::vector<std::string*> sinks;
    for (std::size_t i = 0; i < children.size(); ++i)
        for (int k = 0; k < 2; ++k)
            if (children[i].fds[k] >= 0) {
                fds.push_back({children[i].fds[k], POLLIN, 0});
                sinks.push_back(k == 0 ? &runs[i].out : &runs[i].err);
            }
    std::size_t open_fds = fds.size();
    auto reaped = [&](std::size_t i, int status) {
        runs[i].status = !killed[i] && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        end_process(bed, children[i].pid);
        children[i].pid = -1;
        --running;
    };
    // Over when every child has been reaped and its output read to the end;
    // a reaped child's claims go at once, while the others still run.
    while (running > 0 || open_fds > 0) {
        um_bed_sync(bed);
        const bool late = std::chrono::steady_clock::now() > deadline;
        for (std::size_t i = 0; i < children.size(); ++i) {
            child& c = children[i];
            if (c.pid <= 0)
                continue;
            // Killed at the time limit, or once its output shows the text.
            if (!killed[i] && (late || (!kill_at.empty() && runs[i].out.find(kill_at) != std::string::npos))) {
                kill(c.pid, SIGKILL);
                killed[i] = true;
            }
            int status = 0;
            if (waitpid(c.pid, &status, WNOHANG) == c.pid)
                reaped(i, status);
        }
        for (pollfd& f : fds)
            f.revents = 0;
        if (poll(fds.data(), fds.size(), 5) < 0 && errno != EINTR)
            break;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            pollfd& f = fds[i];
            if (f.fd < 0 || !(f.revents & (POLLIN | POLLHUP)))
                continue;
            char buf[4096];
            const ssize_t n = read(f.fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(n));
            } else {
                close(f.fd);
                f.fd = -1;
                --open_fds;
            }
        }
    }
    // Left only when poll failed: the output is lost, the children waited for.
    for (const pollfd& f : fds)
        if (f.fd >= 0)
            close(f.fd);
    for (std::size_t i = 0; i < children.size(); ++i) {
        int status = 0;
        if (children[i].pid > 0 && waitpid(children[i].pid, &status, 0) == children[i].pid)
            reaped(i, status);
    }
    um_bed_sync(bed);
    return runs;
}

um_run um_bed_run(um_bed* bed, const std::vector<std::string>& args, int limit_s, const std::string& kill_at)
{
    return um_bed_run_all(bed, {args}, limit_s, kill_at).front();
}

std::vector<std::uint8_t> um_dfu_util_file(const std::vector<std::uint8_t>& image)
{
    // Any product, any release, vendor 0x3F1C, DFU 1.0 suffix layout.
    std::vector<std::uint8_t> file = image;
    const std::uint8_t outer[12] = {0xFF, 0xFF, 0xFF, 0xFF, 0x1C, 0x3F, 0x00, 0x01, 'U', 'F', 'D', 16};
    file.insert(file.end(), outer, outer + sizeof outer);
    std::uint8_t crc[4];
    wire_put32(crc, crc32_dfu(file.data(), file.size()));
    file.insert(file.end(), crc, crc + 4);
    return file;
}
