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
#include <deque>
#include <initializer_list>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/platform.h"
#include "sim/sim_bus.h"
#include "sim/sim_controller.h"
#include "base/wire.h"
#include "base/crc32.h"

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
};

struct published {
    bool present = false;
    std::uint32_t generation = 0;
    std::vector<std::string> syspaths;  // parents first
    std::vector<std::unique_ptr<node_ctx>> nodes;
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
};

namespace {

// --- what the device's firmware answers on its own: chapter 9 ---------------

void add(std::vector<std::uint8_t>& d, std::initializer_list<std::uint8_t> bytes)
{
    for (std::uint8_t b : bytes)
        d.push_back(b);
}

std::vector<std::uint8_t> report_descriptor(const sim_interface& i)
{
    // Every top-level collection of the interface in one descriptor, as the
    // kernel hands it out; each carries its feature report, if it has one.
    std::vector<std::uint8_t> d;
    for (const sim_collection& c : i.collections) {
        add(d, {0x06, static_cast<std::uint8_t>(c.usage_page), static_cast<std::uint8_t>(c.usage_page >> 8), 0x0A,
                static_cast<std::uint8_t>(c.usage), static_cast<std::uint8_t>(c.usage >> 8), 0xA1, 0x01});
        if (c.feature_length > 1) {
            const unsigned count = c.feature_length - 1u;
            add(d, {0x85, c.report_id, 0x09, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x96,
                    static_cast<std::uint8_t>(count), static_cast<std::uint8_t>(count >> 8), 0xB1, 0x02});
        } else {
            // An input report, as a keyboard-like collection has.
            add(d, {0x05, 0x07, 0x19, 0x00, 0x29, 0x65, 0x75, 0x08, 0x95, 0x08, 0x81, 0x00});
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

std::vector<std::uint8_t> string_descriptor(const sim_identity& id, std::uint8_t index)
{
    if (index == 0)
        return {4, 3, 0x09, 0x04};
    const std::string* s = index == 1 ? &id.manufacturer : index == 2 ? &id.product : index == 3 ? &id.serial : nullptr;
    if (!s || s->empty())
        return {};
    const std::size_t chars = std::min<std::size_t>(s->size(), 126);
    std::vector<std::uint8_t> d(2 + 2 * chars, 0);
    d[0] = static_cast<std::uint8_t>(d.size());
    d[1] = 3;
    for (std::size_t k = 0; k < chars; ++k)
        d[2 + 2 * k] = static_cast<std::uint8_t>((*s)[k]);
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
    case PLAT_ERROR_DEVICE_NOT_CONNECTED: return -ENODEV;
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
    }
    n->claims[iface] = static_cast<UMockdevIoctlClient*>(g_object_ref(client));
}

std::map<unsigned, UMockdevIoctlClient*>::iterator drop_claim(node_ctx* n,
                                                           std::map<unsigned, UMockdevIoctlClient*>::iterator it)
{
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
        auto* endpoint = resolve_arg<unsigned int>(client, sizeof(unsigned int), nullptr);
        if (!endpoint)
            return finish(-1, EFAULT);
        sim_bus_clear_halt(n->device, static_cast<std::uint8_t>(*endpoint));
        return finish(0, 0);
    }
    case USBDEVFS_SETINTERFACE:
    case USBDEVFS_SETCONFIGURATION:
        return finish(0, 0);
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
        auto* desc = resolve_arg<hidraw_report_descriptor>(client, sizeof(hidraw_report_descriptor), nullptr);
        if (!desc || desc->size > HID_MAX_DESCRIPTOR_SIZE)
            return finish(-1, EINVAL);
        std::memcpy(desc->value, rd.data(), std::min<std::size_t>(desc->size, rd.size()));
        return finish(0, 0);
    }
    const unsigned nr = _IOC_NR(request);
    if (_IOC_TYPE(request) == 'H' && _IOC_DIR(request) == (_IOC_READ | _IOC_WRITE) && (nr == 0x06 || nr == 0x07)) {
        const std::uint32_t length = _IOC_SIZE(request);
        auto* buffer = length ? resolve_arg<std::uint8_t>(client, length, nullptr) : nullptr;
        if (!buffer)
            return finish(-1, EINVAL);
        const std::uint32_t feature_length = feature_length_of(*iface, buffer[0]);
        std::vector<std::uint8_t> report(std::max<std::uint32_t>(feature_length, 1), 0);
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

void publish(um_bed* bed, int device)
{
    published& p = bed->devices[static_cast<std::size_t>(device)];
    const sim_identity& id = sim_bus_identity(device);
    const std::uint32_t generation = sim_bus_generation(device);
    const unsigned address = bed->next_address++;
    const std::string port = std::to_string(USB_BUS) + "-" + std::to_string(sim_bus_port(device));
    const std::string usb_path = "/devices/pci0000:00/0000:00:14.0/usb1/" + port;
    char devname[32];
    std::snprintf(devname, sizeof devname, "bus/usb/%03u/%03u", USB_BUS, address);
    char text[512];
    std::string record;
    std::snprintf(text, sizeof text,
                  "P: %s\nN: %s\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DRIVER=usb\nE: DEVNAME=/dev/%s\n"
                  "E: BUSNUM=%03u\nE: DEVNUM=%03u\nE: PRODUCT=%x/%x/%x\n"
                  "A: idVendor=%04x\nA: idProduct=%04x\nA: bcdDevice=%04x\nA: busnum=%u\nA: devnum=%u\n"
                  "A: speed=12\nA: bConfigurationValue=1\nA: bNumInterfaces=%2zu\nA: dev=%u:%u\nA: devpath=%d\n",
                  usb_path.c_str(), devname, devname, USB_BUS, address, id.vendor_id, id.product_id, id.bcd_device,
                  id.vendor_id, id.product_id, id.bcd_device, USB_BUS, address, id.interfaces.size(), USB_MAJOR,
                  (USB_BUS - 1) * 128 + address - 1, sim_bus_port(device));
    record += text;
    if (!id.manufacturer.empty())
        record += "A: manufacturer=" + id.manufacturer + "\n";
    if (!id.product.empty())
        record += "A: product=" + id.product + "\n";
    if (!id.serial.empty())
        record += "A: serial=" + id.serial + "\n";
    std::vector<std::uint8_t> descriptors = device_descriptor(id);
    const std::vector<std::uint8_t> config = config_descriptor(id);
    descriptors.insert(descriptors.end(), config.begin(), config.end());
    record += "H: descriptors=" + hex_of(descriptors) + "\n\n";

    struct hidraw_node {
        std::string devnode;
        std::uint8_t iface;
    };
    std::vector<hidraw_node> hidraws;
    std::vector<std::string> syspaths{"/sys" + usb_path};
    for (const sim_interface& i : id.interfaces) {
        const std::string ipath = usb_path + "/" + port + ":1." + std::to_string(i.number);
        std::snprintf(text, sizeof text,
                      "P: %s\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\n%s"
                      "A: bInterfaceNumber=%02x\nA: bInterfaceClass=%02x\nA: bInterfaceSubClass=%02x\n"
                      "A: bInterfaceProtocol=%02x\nA: bNumEndpoints=%02zx\n\n",
                      ipath.c_str(), i.driver == SIM_DRIVER_HID ? "E: DRIVER=usbhid\n" : "", i.number,
                      i.iface_class, i.iface_subclass, i.iface_protocol, i.pipes.size());
        record += text;
        syspaths.push_back("/sys" + ipath);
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
        record += text;
        syspaths.push_back("/sys" + hpath);
        syspaths.push_back("/sys" + hpath + "/hidraw/hidraw" + std::to_string(minor));
        hidraws.push_back({"/dev/hidraw" + std::to_string(minor), i.number});
    }
    GError* error = nullptr;
    if (std::getenv("UM_BED_DEBUG"))
        std::fprintf(stderr, "%s", record.c_str());
    if (!umockdev_testbed_add_from_string(bed->testbed, record.c_str(), &error)) {
        std::fprintf(stderr, "umockdev bed: cannot add device: %s\n", error->message);
        g_clear_error(&error);
        return;
    }
    p.present = true;
    p.generation = generation;
    p.syspaths = syspaths;
    attach_node(bed, p, NODE_USB, device, generation, 0, "/dev/" + std::string(devname));
    for (const hidraw_node& h : hidraws)
        attach_node(bed, p, NODE_HIDRAW, device, generation, h.iface, h.devnode);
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
    p.present = false;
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
    delete bed;
}

}  // namespace

std::unique_ptr<um_bed, void (*)(um_bed*)> um_bed_new()
{
    sim_bus_reset();
    sim_bus_set_realtime(true);
    auto* bed = new um_bed{};
    bed->testbed = umockdev_testbed_new();
    return {bed, bed_free};
}

void um_bed_lock(um_bed* bed) { bed->mutex.lock(); }
void um_bed_unlock(um_bed* bed) { bed->mutex.unlock(); }

void um_bed_sync(um_bed* bed)
{
    std::lock_guard lock(bed->mutex);
    const int count = sim_bus_device_count();
    bed->devices.resize(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        published& p = bed->devices[static_cast<std::size_t>(i)];
        const bool attached = sim_bus_attached(i);
        if (p.present && (!attached || sim_bus_generation(i) != p.generation))
            unpublish(bed, p);
        if (!p.present && attached)
            publish(bed, i);
    }
}

bool um_bed_wait_for(um_bed* bed, const sim_controller& c, std::uint16_t product_id, int limit_ms)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    for (;;) {
        um_bed_sync(bed);
        {
            std::lock_guard lock(bed->mutex);
            if (sim_bus_attached(c.device) && sim_bus_identity(c.device).product_id == product_id)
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

child start_child(const std::vector<std::string>& args, int index)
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
        execv(argv[0], argv.data());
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
    for (std::size_t i = 0; i < commands.size(); ++i)
        children.push_back(start_child(commands[i], static_cast<int>(i)));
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
