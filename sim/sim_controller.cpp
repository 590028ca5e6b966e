#include "sim/sim_controller.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "base/crc32.h"
#include "platform/platform.h"

namespace {

constexpr std::uint16_t VENDOR_ID = 0x3F1C;
constexpr std::uint32_t RESET_LEAVE_MS = 20;  // from a port reset to leaving the bus

}  // namespace

bool sim_parse_number(const std::string& text, std::uint32_t* out)
{
    if (text.empty())
        return false;
    char* end = nullptr;
    const unsigned long v = std::strtoul(text.c_str(), &end, 0);
    if (*end != '\0' || v > 0xFFFFFFFFul)
        return false;
    *out = static_cast<std::uint32_t>(v);
    return true;
}

namespace {

// Checks an item's value against a rule; the number (0 when absent) in *out.
bool value_fits(const sim_fault_item& item, sim_value_rule rule, std::uint32_t* out)
{
    *out = 0;
    switch (rule) {
    case SIM_VALUE_NONE: return !item.has_value;
    case SIM_VALUE_NUMBER: return item.has_value && sim_parse_number(item.value, out);
    case SIM_VALUE_OPTIONAL: return !item.has_value || sim_parse_number(item.value, out);
    case SIM_VALUE_TEXT: return true;
    }
    return false;
}

}  // namespace

int sim_setting_apply(std::span<const sim_setting> table, sim_controller& c, const sim_fault_item& item)
{
    for (const sim_setting& s : table) {
        if (item.name != s.name)
            continue;
        std::uint32_t v = 0;
        if (!value_fits(item, s.rule, &v))
            return -1;
        return s.set(c, item, v) ? 1 : -1;
    }
    return 0;
}

std::string sim_hex_encode(const std::vector<std::uint8_t>& bytes)
{
    static const char DIGITS[] = "0123456789abcdef";
    std::string s(bytes.size() * 2, '0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        s[2 * i] = DIGITS[bytes[i] >> 4];
        s[2 * i + 1] = DIGITS[bytes[i] & 15];
    }
    return s;
}

bool sim_hex_decode(const std::string& text, std::vector<std::uint8_t>* out)
{
    if (text.size() % 2)
        return false;
    out->assign(text.size() / 2, 0);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char ch = text[i];
        int v = ch >= '0' && ch <= '9' ? ch - '0' : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10 : -1;
        if (v < 0)
            return false;
        (*out)[i / 2] = static_cast<std::uint8_t>((*out)[i / 2] << 4 | v);
    }
    return true;
}

namespace {

// The bus's items: a call fails with an error (the item's value, else the
// call's usual one), or a transfer moves at most the value's bytes.
void add_bus_fault(const sim_fault_item& item, sim_call call, sim_fault_kind kind, std::uint32_t error,
                   std::uint32_t short_length)
{
    sim_fault f;
    f.call = call;
    f.kind = kind;
    f.nth = item.nth;
    f.times = item.times;
    f.error = error;
    f.short_length = short_length;
    sim_bus_add_fault(f);
}

template <sim_call CALL, std::uint32_t ERROR>
bool bus_fail(sim_controller&, const sim_fault_item& item, std::uint32_t v)
{
    add_bus_fault(item, CALL, SIM_FAULT_FAIL, item.has_value ? v : ERROR, 0);
    return true;
}

template <sim_call CALL>
bool bus_short(sim_controller&, const sim_fault_item& item, std::uint32_t v)
{
    add_bus_fault(item, CALL, SIM_FAULT_SHORT, 0, v);
    return true;
}

const sim_setting BUS_SETTINGS[] = {
    {"names-overflow", SIM_VALUE_OPTIONAL, bus_fail<SIM_CALL_NAME_LIST, PLAT_ERROR_INSUFFICIENT_BUFFER>},
    {"open-fail", SIM_VALUE_OPTIONAL, bus_fail<SIM_CALL_CREATE_FILE, PLAT_ERROR_FILE_NOT_FOUND>},
    {"no-winusb", SIM_VALUE_OPTIONAL, bus_fail<SIM_CALL_WINUSB_INIT, PLAT_ERROR_BAD_COMMAND>},
    {"descriptor-fail", SIM_VALUE_OPTIONAL, bus_fail<SIM_CALL_GET_DESCRIPTOR, PLAT_ERROR_GEN_FAILURE>},
    {"control-fail", SIM_VALUE_OPTIONAL, bus_fail<SIM_CALL_CONTROL, PLAT_ERROR_GEN_FAILURE>},
    {"control-short", SIM_VALUE_OPTIONAL, bus_short<SIM_CALL_CONTROL>},
    {"read-fail", SIM_VALUE_OPTIONAL, bus_fail<SIM_CALL_READ_PIPE, PLAT_ERROR_GEN_FAILURE>},
    {"read-short", SIM_VALUE_OPTIONAL, bus_short<SIM_CALL_READ_PIPE>},
    {"write-fail", SIM_VALUE_OPTIONAL, bus_fail<SIM_CALL_WRITE_PIPE, PLAT_ERROR_GEN_FAILURE>},
    {"write-short", SIM_VALUE_OPTIONAL, bus_short<SIM_CALL_WRITE_PIPE>},
    {"pipe-policy-fail", SIM_VALUE_OPTIONAL, bus_fail<SIM_CALL_PIPE_POLICY, PLAT_ERROR_INVALID_PARAMETER>},
    {"hid-list-fail", SIM_VALUE_OPTIONAL, bus_fail<SIM_CALL_HID_LIST, PLAT_ERROR_GEN_FAILURE>},
    {"hid-enum-fail", SIM_VALUE_OPTIONAL, bus_fail<SIM_CALL_HID_ENUM, PLAT_ERROR_GEN_FAILURE>},
    {"get-feature-fail", SIM_VALUE_OPTIONAL, bus_fail<SIM_CALL_GET_FEATURE, PLAT_ERROR_GEN_FAILURE>},
    {"get-feature-short", SIM_VALUE_OPTIONAL, bus_short<SIM_CALL_GET_FEATURE>},
    {"set-feature-fail", SIM_VALUE_OPTIONAL, bus_fail<SIM_CALL_SET_FEATURE, PLAT_ERROR_GEN_FAILURE>},
    {"removal-error", SIM_VALUE_NUMBER,
     [](sim_controller&, const sim_fault_item&, std::uint32_t v) { return sim_bus_set_removal_error(v); }},
};

// The controller's own items.
const sim_setting CORE_SETTINGS[] = {
    {"never-back", SIM_VALUE_NONE, [](sim_controller& c, const sim_fault_item&, std::uint32_t) { return c.never_back = true; }},
    {"back-in-runtime", SIM_VALUE_NONE,
     [](sim_controller& c, const sim_fault_item&, std::uint32_t) { return c.back_in_runtime = true; }},
    {"back-after-probes", SIM_VALUE_NUMBER,
     [](sim_controller& c, const sim_fault_item&, std::uint32_t v) { c.back_after_probes = v; return v != 0; }},
    {"return-delay", SIM_VALUE_NUMBER,
     [](sim_controller& c, const sim_fault_item&, std::uint32_t v) { c.return_delay_ms = v; return true; }},
    {"dfu-serial", SIM_VALUE_TEXT,
     [](sim_controller& c, const sim_fault_item& item, std::uint32_t) {
         c.dfu_serial_set = true;
         c.dfu_serial = item.value;  // empty (no value): no serial number
         return true;
     }},
    {"start-dfu", SIM_VALUE_NONE, [](sim_controller& c, const sim_fault_item&, std::uint32_t) { c.mode = SIM_MODE_DFU; return true; }},
    {"no-hid", SIM_VALUE_NONE, [](sim_controller& c, const sim_fault_item&, std::uint32_t) { c.has_vendor_hid = false; return true; }},
    {"bootloader-arrival", SIM_VALUE_NUMBER,
     [](sim_controller& c, const sim_fault_item&, std::uint32_t v) { c.bootloader_arrival_ms = v; return true; }},
    {"unbound", SIM_VALUE_NONE, [](sim_controller& c, const sim_fault_item&, std::uint32_t) { return c.unbound = true; }},
    {"in-use", SIM_VALUE_NONE, [](sim_controller& c, const sim_fault_item&, std::uint32_t) { return c.in_use = true; }},
    {"hid-in-use", SIM_VALUE_NONE,
     [](sim_controller& c, const sim_fault_item&, std::uint32_t) { return c.hid_in_use = true; }},

    {"feature-length", SIM_VALUE_NUMBER,
     [](sim_controller& c, const sim_fault_item&, std::uint32_t v) {
         c.feature_length = static_cast<std::uint16_t>(v);
         return v >= 2 && v <= 4096;
     }},
    {"runtime-pid", SIM_VALUE_NUMBER,
     [](sim_controller& c, const sim_fault_item&, std::uint32_t v) {
         c.runtime_product_id = static_cast<std::uint16_t>(v);
         return v <= 0xFFFF;
     }},
    {"single-bank", SIM_VALUE_NONE, [](sim_controller& c, const sim_fault_item&, std::uint32_t) { return c.single_bank = true; }},
    {"no-application", SIM_VALUE_NONE,
     [](sim_controller& c, const sim_fault_item&, std::uint32_t) {
         c.firmware.clear();
         c.firmware_valid = false;
         return true;
     }},
    {"restart-linger", SIM_VALUE_NUMBER,
     [](sim_controller& c, const sim_fault_item&, std::uint32_t v) { c.restart_linger_ms = v; return true; }},
    {"restart-never", SIM_VALUE_NONE,
     [](sim_controller& c, const sim_fault_item&, std::uint32_t) { return c.restart_never = true; }},
    {"restart-early", SIM_VALUE_NONE,
     [](sim_controller& c, const sim_fault_item&, std::uint32_t) { return c.restart_early = true; }},
    {"unplug-at", SIM_VALUE_NUMBER,
     [](sim_controller& c, const sim_fault_item&, std::uint32_t v) {
         c.unplug_at_ms = v;
         return c.unplug_armed = true;
     }},
};

// What each controller kind speaks beyond DFU.
struct controller_kind {
    const char* name;
    bool speaks_report;
    bool speaks_tqp;
    bool is_bridge;
};

const controller_kind CONTROLLER_KINDS[] = {
    {"dfu", false, false, false},
    {"report", true, false, false},
    {"tqp", true, true, false},
    {"bridge", true, false, true},
};

std::uint64_t wall_ms()
{
    using namespace std::chrono;
    return static_cast<std::uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

}  // namespace

sim_controller::sim_controller() : parts{&SIM_DFU_PART, &SIM_REPORT_PART, &SIM_TQP_PART}
{
    // A factory firmware, so that an upgrade visibly replaces it.
    firmware.assign(4096, 0xA5);
    for (const sim_part* p : parts)
        p->create(*this);
}

sim_controller::~sim_controller()
{
    for (auto p = parts.rbegin(); p != parts.rend(); ++p)
        (*p)->destroy(*this);
}

sim_identity sim_controller::identity(sim_mode m) const
{
    sim_identity id;
    id.vendor_id = VENDOR_ID;
    id.serial = serial;
    // What flash-tool.inf binds: WinUSB, unless the INF is not installed.
    const sim_driver inf_driver = unbound ? SIM_DRIVER_NONE : SIM_DRIVER_WINUSB;
    if (m == SIM_MODE_DFU) {
        if (dfu_serial_set)
            id.serial = dfu_serial;
        id.product_id = 0x0004;
        id.bcd_device = SIM_DFU_BCD;
        id.product = product + " DFU";
        sim_interface dfu_iface;
        dfu_iface.number = 0;
        dfu_iface.iface_class = 0xFE;
        dfu_iface.iface_subclass = 1;
        dfu_iface.iface_protocol = 2;
        dfu_iface.driver = inf_driver;
        dfu_iface.held_elsewhere = in_use;
        dfu_iface.class_descriptors = sim_dfu_functional_descriptor(*this);
        id.interfaces.push_back(dfu_iface);
        return id;
    }
    id.product = product;
    if (is_bridge) {
        id.product_id = 0x800E;
        id.bcd_device = SIM_BRIDGE_BCD;
        id.product = "Ovandrel USB Bridge";
        sim_interface bulk;
        bulk.number = 0;
        bulk.driver = inf_driver;
        bulk.held_elsewhere = in_use;
        bulk.pipes = {{0x81, PLAT_USB_PIPE_BULK, 64}, {0x02, PLAT_USB_PIPE_BULK, 64}};
        id.interfaces.push_back(bulk);
    } else {
        id.product_id = runtime_product_id;
        id.bcd_device = SIM_RUNTIME_BCD;
        // A touch controller's HID interface: the touchscreen collection
        // (with the feature report that tells the most contacts it reports)
        // and, where the firmware speaks to a host program, the vendor one.
        sim_interface hid;
        hid.number = 0;
        hid.iface_class = 3;
        hid.driver = SIM_DRIVER_HID;
        hid.held_elsewhere = hid_in_use;
        hid.collections.push_back(sim_collection{0x000D, 0x0004, 0x02, 2});
        if (has_vendor_hid && speaks_report)
            hid.collections.push_back(sim_collection{0xFF01, 0x00F1, 0xFF, feature_length});
        hid.pipes = {{0x83, PLAT_USB_PIPE_INTERRUPT, 64}};
        id.interfaces.push_back(hid);
    }
    sim_interface runtime;
    runtime.number = static_cast<std::uint8_t>(id.interfaces.size());
    runtime.iface_class = 0xFE;
    runtime.iface_subclass = 1;
    runtime.iface_protocol = 1;
    runtime.driver = inf_driver;
    runtime.held_elsewhere = in_use;
    runtime.class_descriptors = sim_dfu_functional_descriptor(*this);
    id.interfaces.push_back(runtime);
    return id;
}

void sim_controller::attach()
{
    if (mode == SIM_MODE_DFU)
        bootloader_arrived = true;  // it is there already
    if (device < 0)
        device = sim_bus_add_device(identity(mode), this);
}

void sim_controller::leave_bus(sim_mode next, std::uint32_t after_ms)
{
    if (next == SIM_MODE_RUNTIME && restart_never)
        return;  // it answered, and stays as it is
    reboot(next, next == SIM_MODE_RUNTIME ? after_ms + restart_linger_ms : after_ms);
}

void sim_controller::reboot(sim_mode next, std::uint32_t after_ms)
{
    if (next == SIM_MODE_DFU && back_in_runtime && firmware_valid)
        next = SIM_MODE_RUNTIME;
    if (!firmware_valid)
        next = SIM_MODE_DFU;  // its bootloader finds nothing else to start
    mode = next;
    if (next == SIM_MODE_DFU)
        sim_dfu_boot(*this);
    tqp_has_floor_ = false;
    std::uint32_t delay_ms = return_delay_ms;
    if (next == SIM_MODE_DFU && !bootloader_arrived && bootloader_arrival_ms > 0)
        delay_ms = bootloader_arrival_ms;
    if (next == SIM_MODE_DFU)
        bootloader_arrived = true;
    if (after_ms > 0 && back_after_probes == 0) {
        sim_bus_detach_after(device, after_ms, !never_back, identity(next), delay_ms);
        return;
    }
    sim_bus_detach(device);
    if (never_back)
        return;
    if (back_after_probes > 0)
        sim_bus_attach_after_calls(device, identity(next), SIM_CALL_NAME_LIST, back_after_probes);
    else
        sim_bus_attach_after(device, identity(next), delay_ms);
}

void sim_controller::keep_firmware(const std::uint8_t* image, std::size_t size)
{
    firmware.assign(image, image + size);
    firmware_valid = true;
    ++firmware_revision;
    note_change();
}

void sim_controller::begin_image()
{
    if (!single_bank || !firmware_valid)
        return;
    firmware.clear();
    firmware_valid = false;
    ++firmware_revision;
    note_change();
}

sim_mode sim_controller::boot_mode() const { return firmware_valid ? SIM_MODE_RUNTIME : SIM_MODE_DFU; }

void sim_controller::unplug()
{
    unplugged = true;
    unplug_armed = false;
    if (device >= 0 && sim_bus_attached(device))
        sim_bus_detach(device);
    note_change();
}

bool sim_controller::unplug_due()
{
    if (unplug_armed && sim_bus_now_us() >= std::uint64_t{unplug_at_ms} * 1000)
        unplug();
    return unplugged;
}

bool sim_controller::port_reset(int)
{
    if (unplug_due())
        return false;
    // It answers the reset as what it was, then starts what it boots into:
    // a moment later it leaves the bus and enumerates anew.
    reboot(boot_mode(), RESET_LEAVE_MS);  // a reset, not a request: it cannot be ignored
    note_change();
    return true;
}

void sim_controller::note_change()
{
    if (state_path.empty())
        return;
    std::string signature = std::to_string(mode) + "/" + std::to_string(firmware_revision) + "/" +
                            std::to_string(unplugged) + "/" + sim_dfu_signature(*this);
    if (signature == saved_signature_)
        return;
    saved_signature_ = std::move(signature);
    sim_controller_save_state(*this);
}

bool sim_controller::control(int, std::uint8_t iface, const std::uint8_t setup[8],
                             std::uint8_t* data, std::uint32_t length, std::uint32_t* done,
                             std::uint32_t* error)
{
    if (unplug_due()) {
        *done = 0;
        *error = sim_bus_removal_error();
        return false;
    }
    const std::uint8_t dfu_iface = mode == SIM_MODE_DFU ? 0 : 1;
    if (iface == dfu_iface && (setup[0] & 0x60) == 0x20) {
        const bool ok = sim_dfu_control(*this, iface, setup, data, length, done, error);
        note_change();
        return ok;
    }
    return sim_peer::control(device, iface, setup, data, length, done, error);
}

bool sim_controller::bulk(int, std::uint8_t iface, std::uint8_t pipe, std::uint8_t* data,
                          std::uint32_t length, std::uint32_t* done, std::uint32_t* error)
{
    if (unplug_due()) {
        *done = 0;
        *error = sim_bus_removal_error();
        return false;
    }
    sim_controller_tick(*this);
    if (is_bridge && mode == SIM_MODE_RUNTIME && iface == 0)
        return sim_report_bulk(*this, pipe, data, length, done, error);
    return sim_peer::bulk(device, iface, pipe, data, length, done, error);
}

bool sim_controller::get_feature(int, std::uint8_t, std::uint8_t* report, std::uint32_t length)
{
    if (unplug_due())
        return false;
    sim_controller_tick(*this);
    if (speaks_tqp && tqp_has_floor_)
        return sim_tqp_get_feature(*this, report, length);
    if (speaks_report)
        return sim_report_get_feature(*this, report, length);
    return false;  // the firmware has nothing to say on this collection
}

bool sim_controller::set_feature(int, std::uint8_t, const std::uint8_t* report,
                                 std::uint32_t length)
{
    if (unplug_due())
        return false;
    sim_controller_tick(*this);
    if (speaks_tqp && length > 1 && report[1] == 0x80) {
        tqp_has_floor_ = true;
        return sim_tqp_set_feature(*this, report, length);
    }
    tqp_has_floor_ = false;
    if (speaks_report)
        return sim_report_set_feature(*this, report, length);
    return false;
}

bool sim_controller_configure(sim_controller& c, std::string_view kind)
{
    for (const controller_kind& k : CONTROLLER_KINDS) {
        if (kind != k.name)
            continue;
        c.speaks_report = c.speaks_report || k.speaks_report;
        c.speaks_tqp = c.speaks_tqp || k.speaks_tqp;
        c.is_bridge = c.is_bridge || k.is_bridge;
        return true;
    }
    return false;
}

bool sim_fault_item_parse(std::string_view text, sim_fault_item* out)
{
    *out = sim_fault_item{};
    std::string_view head = text;
    const std::size_t at = text.rfind('@');
    if (at != std::string_view::npos) {
        head = text.substr(0, at);
        std::string tail(text.substr(at + 1));
        out->has_nth = true;
        if (!tail.empty() && tail.back() == '-') {
            out->times = 0;
            tail.pop_back();
        } else if (const std::size_t star = tail.find('*'); star != std::string::npos) {
            std::uint32_t t = 0;
            if (!sim_parse_number(tail.substr(star + 1), &t) || t == 0)
                return false;
            out->times = t;
            tail.resize(star);
        }
        if (!sim_parse_number(tail, &out->nth) || out->nth == 0)
            return false;
    }
    const std::size_t eq = head.find('=');
    if (eq != std::string_view::npos) {
        out->value = std::string(head.substr(eq + 1));
        out->has_value = true;
        head = head.substr(0, eq);
    }
    out->name = std::string(head);
    return !out->name.empty();
}

bool sim_controller_faults(sim_controller& c, std::string_view text, std::string* error)
{
    while (!text.empty()) {
        const std::size_t comma = text.find(',');
        const std::string_view piece = text.substr(0, comma);
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        if (piece.empty())
            continue;
        sim_fault_item item;
        int taken = sim_fault_item_parse(piece, &item) ? 0 : -1;
        if (taken == 0)
            taken = sim_setting_apply(BUS_SETTINGS, c, item);
        if (taken == 0)
            taken = sim_setting_apply(CORE_SETTINGS, c, item);
        for (const sim_part* p : c.parts)
            if (taken == 0)
                taken = sim_setting_apply(p->settings, c, item);
        if (taken != 1) {
            *error = std::string(taken == 0 ? "unknown fault '" : "bad fault '") + std::string(piece) + "'";
            return false;
        }
    }
    return true;
}

void sim_controller_tick(sim_controller& c)
{
    c.unplug_due();
    for (const sim_part* p : c.parts)
        p->tick(c);
    c.note_change();
}

void sim_controller_dump(const sim_controller& c, std::FILE* out)
{
    std::fprintf(out, "attached=%d\n", c.device >= 0 && sim_bus_attached(c.device) ? 1 : 0);
    std::fprintf(out, "mode=%s\n", c.mode == SIM_MODE_DFU ? "dfu" : "runtime");
    std::fprintf(out, "firmware_size=%zu\n", c.firmware.size());
    std::fprintf(out, "firmware_crc=%08x\n", crc32_dfu(c.firmware.data(), c.firmware.size()));
    std::fprintf(out, "firmware_valid=%d\n", c.firmware_valid ? 1 : 0);
    std::fprintf(out, "clock_ms=%llu\n", static_cast<unsigned long long>(sim_bus_now_us() / 1000));
    std::fprintf(out, "sleeps=");
    const auto& sleeps = sim_bus_sleeps();
    for (std::size_t i = 0; i < sleeps.size(); ++i)
        std::fprintf(out, "%s%u", i ? "," : "", sleeps[i]);
    std::fprintf(out, "\nconsole_mode=0x%x\n", sim_bus_console_mode());
    std::fprintf(out, "open_objects=%d\n", sim_bus_open_objects());
    for (const sim_part* p : c.parts)
        p->dump(c, out);
}

// --- the state file ---------------------------------------------------------
// key=value lines; the flash contents in hex. Written whole to a temporary
// file and renamed over the old one, so a run killed while writing leaves
// the previous state, never half of one.

void sim_controller_save_state(sim_controller& c)
{
    if (c.state_path.empty())
        return;
    std::string text = "mode=" + std::string(c.mode == SIM_MODE_DFU ? "dfu" : "runtime") + "\n";
    text += "powered=" + std::string(c.unplugged ? "0" : "1") + "\n";
    text += "saved_at_ms=" + std::to_string(wall_ms()) + "\n";
    text += "firmware_valid=" + std::string(c.firmware_valid ? "1" : "0") + "\n";
    text += "single_bank=" + std::string(c.single_bank ? "1" : "0") + "\n";
    text += "firmware=" + sim_hex_encode(c.firmware) + "\n";
    sim_dfu_save(c, &text);
    const std::string temp = c.state_path + ".new";
    std::FILE* out = std::fopen(temp.c_str(), "wb");
    if (!out)
        return;
    const bool ok = std::fwrite(text.data(), 1, text.size(), out) == text.size();
    if (std::fclose(out) != 0 || !ok)
        return;
    if (std::rename(temp.c_str(), c.state_path.c_str()) != 0) {
        // Windows renames only onto a name that is free.
        std::remove(c.state_path.c_str());
        std::rename(temp.c_str(), c.state_path.c_str());
    }
}

bool sim_controller_use_state(sim_controller& c, const std::string& path, std::string* error)
{
    c.state_path = path;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        sim_controller_save_state(c);  // a new controller starts the file
        return true;
    }
    std::string line;
    bool powered = true;
    std::uint64_t saved_at = 0;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        const std::size_t eq = line.find('=');
        const std::string key = line.substr(0, eq);
        const std::string value = eq == std::string::npos ? std::string{} : line.substr(eq + 1);
        bool ok = eq != std::string::npos;
        if (!ok) {
        } else if (key == "mode") {
            ok = value == "dfu" || value == "runtime";
            c.mode = value == "dfu" ? SIM_MODE_DFU : SIM_MODE_RUNTIME;
        } else if (key == "powered") {
            powered = value != "0";
        } else if (key == "saved_at_ms") {
            saved_at = std::strtoull(value.c_str(), nullptr, 10);
        } else if (key == "firmware_valid") {
            c.firmware_valid = value != "0";
        } else if (key == "single_bank") {
            c.single_bank = c.single_bank || value != "0";
        } else if (key == "firmware") {
            ok = sim_hex_decode(value, &c.firmware);
        } else {
            ok = sim_dfu_load(c, key, value);
        }
        if (!ok) {
            *error = "bad line " + std::to_string(number) + " in state file '" + path + "'";
            return false;
        }
    }
    if (!powered) {
        // Plugged in again: a power-on boot.
        c.mode = c.boot_mode();
        sim_dfu_boot(c);
    } else {
        const std::uint64_t now = wall_ms();
        sim_dfu_resume(c, now > saved_at ? now - saved_at : 0);
    }
    sim_controller_save_state(c);
    return true;
}
