// The DFU side of the simulated controller: the run-time interface (DETACH
// into DFU mode) and the DFU 1.1 state machine of its bootloader, with the
// faults a test can ask for.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "sim/sim_controller.h"
#include "base/crc32.h"
#include "base/wire.h"

namespace {

enum : std::uint8_t {
    REQ_DETACH = 0,
    REQ_DNLOAD = 1,
    REQ_UPLOAD = 2,
    REQ_GETSTATUS = 3,
    REQ_CLRSTATUS = 4,
    REQ_GETSTATE = 5,
    REQ_ABORT = 6,
    REQ_KINDS = 7,
};

enum : std::uint8_t {
    APP_IDLE = 0,
    DFU_IDLE = 2,
    DNLOAD_SYNC = 3,
    DNBUSY = 4,
    DNLOAD_IDLE = 5,
    MANIFEST_SYNC = 6,
    MANIFEST = 7,
    UPLOAD_IDLE = 9,
    DFU_ERROR = 10,
};

enum : std::uint8_t {
    ST_OK = 0,
    ST_ERR_FILE = 2,
    ST_ERR_VERIFY = 7,
    ST_ERR_ADDRESS = 8,
    ST_ERR_UNKNOWN = 14,
    ST_ERR_STALLEDPKT = 15,
};

const char* const KIND_NAMES[REQ_KINDS] = {"detach", "dnload", "upload", "getstatus",
                                           "clrstatus", "getstate", "abort"};

constexpr std::uint32_t VENDOR_ID = 0x3F1C;
constexpr std::uint32_t SUFFIX_SIZE = 16;
constexpr std::uint32_t TEXT_ROOM = 16383;          // the most the host can take
constexpr std::size_t FLASH_SIZE = 8u << 20;         // what its flash holds
constexpr std::uint32_t CONTROL_TIMEOUT_MS = 5000;  // WinUSB's default for control transfers
constexpr std::uint32_t DETACH_LEAVE_MS = 20;  // from DFU_DETACH in DFU mode to leaving the bus

// The functional descriptor's claims, which the state machine below keeps:
// it can download and upload, goes back to dfuIDLE after manifestation
// (manifestation tolerant) and leaves the bus by itself on DFU_DETACH.
constexpr std::uint8_t ATTR_CAN_DNLOAD = 0x01, ATTR_CAN_UPLOAD = 0x02, ATTR_MANIFESTATION_TOLERANT = 0x04,
                       ATTR_WILL_DETACH = 0x08;
constexpr std::uint16_t DETACH_TIMEOUT_MS = 1000;
constexpr std::uint16_t TRANSFER_SIZE = 4096;
constexpr std::uint16_t DFU_VERSION = 0x0110;

// Which occurrences of something an item picks.
struct sim_pick {
    bool on = false;
    std::uint32_t nth = 1, times = 1;
    std::uint32_t value = 0;
    bool hit(std::uint32_t k) const { return on && sim_occurrence_picked(nth, times, k); }
};

struct sim_dfu_counts {
    std::uint32_t requests[REQ_KINDS] = {};
    std::uint32_t manifest_polls = 0;  // GETSTATUS answered while manifesting, in all
    std::uint32_t data_blocks = 0;     // DNLOAD with data, in all
    std::uint32_t manifestations = 0;
    std::uint32_t detaches = 0;
};

}  // namespace

struct sim_dfu_state {
    // The bootloader's state machine.
    std::uint8_t state = DFU_IDLE;
    std::uint8_t status = ST_OK;
    std::uint16_t next_block = 0;
    std::vector<std::uint8_t> received;  // the download under way, then the image in manifestation
    bool manifesting = false;            // writing `received` until manifest_end_us
    std::uint64_t manifest_end_us = 0;
    std::uint64_t block_end_us = 0;      // strict: dfuDNBUSY until then
    std::uint64_t busy_until_us = 0;     // poll-naks: the bwPollTimeout it announced runs until then
    bool downloaded = false;             // a manifestation has run in this DFU session
    bool flashed_ok = false;             // ... and kept the image
    std::uint32_t upload_offset = 0;
    std::string text;                    // what UPLOAD reads in this upload
    bool first_session = true;

    // Settings and faults.
    std::uint32_t manifest_ms = 450;     // five of the host's 100 ms polls
    std::uint32_t poll_timeout_ms = 100; // bwPollTimeout while manifesting
    bool poll_naks = false;              // takes the time it announced, NAKing meanwhile
    bool strict = false;                 // a generic DFU 1.1 bootloader, by the letter
    std::uint32_t block_ms = 5;          // strict: time to write one block
    bool manifest_error = false;
    std::uint8_t manifest_error_status = ST_OK;
    std::uint8_t start_state = DFU_IDLE;
    bool detach_resets = false;
    // What the host sees of such a detach: a stall, or (1167) the device
    // gone before the status stage ended.
    std::uint32_t detach_reset_error = PLAT_ERROR_GEN_FAILURE;
    bool upload_endless = false;
    std::uint32_t info_length = 0;  // 0: the text as it stands
    std::vector<std::uint32_t> info_nul;
    sim_pick stall[REQ_KINDS];
    sim_pick fail[REQ_KINDS];
    sim_pick dnload_zero;     // counted over DNLOAD with data
    sim_pick manifest_fail;   // counted over GETSTATUS while manifesting

    sim_dfu_counts counts;
    std::uint32_t last_download_size = 0;
};

namespace {

// What a bootloader checks before it keeps an image: the DFU suffix.
bool suffix_ok(const std::vector<std::uint8_t>& file)
{
    if (file.size() < SUFFIX_SIZE)
        return false;
    const std::uint8_t* s = file.data() + file.size() - SUFFIX_SIZE;
    if (s[8] != 'U' || s[9] != 'F' || s[10] != 'D' || s[11] < SUFFIX_SIZE || s[11] > file.size())
        return false;
    if (wire_get16(s + 4) != VENDOR_ID)
        return false;
    return wire_get32(s + 12) == crc32_dfu(file.data(), file.size() - 4);
}

// The CRC a DFU file carries (over all but its last 4 bytes): over the whole
// file, with its own CRC, every good file gives the same residue.
// A DFU file that passed the check carries it in its suffix.
std::uint32_t image_crc(const std::vector<std::uint8_t>& file)
{
    if (file.size() >= SUFFIX_SIZE) {
        const std::uint8_t* s = file.data() + file.size() - SUFFIX_SIZE;
        if (s[8] == 'U' && s[9] == 'F' && s[10] == 'D')
            return wire_get32(s + 12);
    }
    return crc32_dfu(file.data(), file.size() < 4 ? file.size() : file.size() - 4);
}

// FNV-1a 64: tells any two images apart, good DFU files included.
std::uint64_t image_hash(const std::vector<std::uint8_t>& file)
{
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (std::uint8_t b : file)
        h = (h ^ b) * 0x100000001b3ull;
    return h;
}

std::string info_text(const sim_controller& c, const sim_dfu_state& s)
{
    char text[512];
    if (s.downloaded && s.flashed_ok) {
        std::snprintf(text, sizeof text, "Flash OK: %zu bytes written, CRC %08x verified.",
                      c.firmware.size(), image_crc(c.firmware));
    } else if (s.downloaded) {
        std::snprintf(text, sizeof text,
                      "Flash FAILED (status %u): image rejected, firmware of %zu bytes kept.",
                      static_cast<unsigned>(s.manifest_error ? s.manifest_error_status : std::uint8_t{ST_ERR_VERIFY}), c.firmware.size());
    } else {
        std::snprintf(text, sizeof text,
                      "%s\nSerial number: %s\nBootloader: DFU 1.1, %u-byte transfers\n"
                      "Firmware: %zu bytes, CRC %08x",
                      c.product.c_str(), c.serial.c_str(), 4096u, c.firmware.size(),
                      image_crc(c.firmware));
    }
    std::string t = text;
    if (s.info_length) {
        std::string filler = " Ovandrel";
        while (t.size() < s.info_length)
            t += filler;
        t.resize(s.info_length);
    }
    for (std::uint32_t pos : s.info_nul) {
        if (pos < t.size())
            t[pos] = '\0';
    }
    if (t.size() > TEXT_ROOM)
        t.resize(TEXT_ROOM);
    return t;
}

// A new boot of the bootloader: what was under way is lost.
void enter_dfu(sim_controller& c, sim_dfu_state& s)
{
    s.state = s.first_session ? s.start_state : std::uint8_t{DFU_IDLE};
    s.status = s.state == DFU_ERROR ? std::uint8_t{ST_ERR_UNKNOWN} : std::uint8_t{ST_OK};
    s.first_session = false;
    s.received.clear();
    s.received.shrink_to_fit();
    s.manifesting = false;
    s.busy_until_us = 0;
    s.next_block = s.state == DNLOAD_IDLE || s.state == DNLOAD_SYNC || s.state == DNBUSY ? 1 : 0;
    s.downloaded = false;
    s.flashed_ok = false;
    s.upload_offset = 0;
    const std::uint64_t now = sim_bus_now_us();
    s.block_end_us = now + std::uint64_t{s.block_ms} * 1000;
    if (s.state == MANIFEST_SYNC || s.state == MANIFEST) {
        // Started mid-manifestation: it rewrites the firmware it has.
        s.received = c.firmware;
        s.manifesting = true;
        s.manifest_end_us = now + std::uint64_t{s.manifest_ms} * 1000;
    }
}

bool stall(sim_dfu_state& s, std::uint8_t status, std::uint32_t* error)
{
    s.state = DFU_ERROR;
    s.status = status;
    *error = PLAT_ERROR_GEN_FAILURE;
    return false;
}

bool reject(std::uint32_t* error)
{
    *error = PLAT_ERROR_GEN_FAILURE;
    return false;
}

void put_status(const sim_dfu_state& s, std::uint8_t* data, std::uint32_t length, std::uint32_t* done,
                std::uint32_t poll_timeout)
{
    std::uint8_t answer[6] = {s.status, 0, 0, 0, s.state, 0};
    answer[1] = static_cast<std::uint8_t>(poll_timeout);
    answer[2] = static_cast<std::uint8_t>(poll_timeout >> 8);
    answer[3] = static_cast<std::uint8_t>(poll_timeout >> 16);
    const std::uint32_t n = length < 6 ? length : 6;
    std::memcpy(data, answer, n);
    *done = n;
}

// The end of manifestation: keeps the image or refuses it.
void finish_manifestation(sim_controller& c, sim_dfu_state& s)
{
    s.manifesting = false;
    ++s.counts.manifestations;
    s.downloaded = true;
    s.last_download_size = static_cast<std::uint32_t>(s.received.size());
    if (s.manifest_error) {
        s.state = DFU_ERROR;
        s.status = s.manifest_error_status;
    } else if (!suffix_ok(s.received)) {
        s.state = DFU_ERROR;
        s.status = ST_ERR_VERIFY;
    } else {
        c.keep_firmware(s.received.data(), s.received.size());
        s.flashed_ok = true;
        s.state = DFU_IDLE;
        s.status = ST_OK;
    }
    s.received.clear();
    s.received.shrink_to_fit();
}

// Time moves the controller on, whether the host asks or not.
void advance(sim_controller& c, sim_dfu_state& s)
{
    const std::uint64_t now = sim_bus_now_us();
    if (s.manifesting && now >= s.manifest_end_us)
        finish_manifestation(c, s);
    if (s.state == DNBUSY && now >= s.block_end_us)
        s.state = DNLOAD_IDLE;
}

// A request the device never answers fails only when the host's control
// transfer gives up, on every platform; other errors come at once.
bool fail_after(std::uint32_t code, std::uint32_t* error)
{
    if (code == PLAT_ERROR_SEM_TIMEOUT)
        sim_bus_advance_us(std::uint64_t{CONTROL_TIMEOUT_MS} * 1000);
    *error = code;
    return false;
}

// poll-naks: a device still busy with what it announced NAKs every request
// until then; the host's control transfer gives up after its time-out.
bool wait_until_ready(sim_dfu_state& s, std::uint32_t* error)
{
    const std::uint64_t now = sim_bus_now_us();
    if (!s.poll_naks || now >= s.busy_until_us)
        return true;
    const std::uint64_t wait = s.busy_until_us - now;
    if (wait > std::uint64_t{CONTROL_TIMEOUT_MS} * 1000) {
        sim_bus_advance_us(std::uint64_t{CONTROL_TIMEOUT_MS} * 1000);
        *error = PLAT_ERROR_SEM_TIMEOUT;
        return false;
    }
    sim_bus_advance_us(wait);
    return true;
}

bool runtime_control(sim_controller& c, sim_dfu_state& s, std::uint8_t request, std::uint8_t* data,
                     std::uint32_t length, std::uint32_t* done, std::uint32_t* error)
{
    switch (request) {
    case REQ_DETACH:
        ++s.counts.detaches;
        c.leave_bus(SIM_MODE_DFU);
        if (s.detach_resets) {
            *error = s.detach_reset_error;
            return false;
        }
        return true;
    case REQ_GETSTATUS: {
        sim_dfu_state shown{};
        shown.state = APP_IDLE;
        put_status(shown, data, length, done, 0);
        return true;
    }
    case REQ_GETSTATE:
        if (length)
            data[0] = APP_IDLE;
        *done = length ? 1 : 0;
        return true;
    default:
        return reject(error);
    }
}

bool dnload(sim_controller& c, sim_dfu_state& s, std::uint16_t value, const std::uint8_t* data,
            std::uint32_t length, std::uint32_t* done, std::uint32_t* error)
{
    const std::uint8_t bad = s.strict ? ST_ERR_STALLEDPKT : ST_ERR_UNKNOWN;
    if (length == 0) {
        // The end of the download: manifestation follows, on its own clock.
        if (s.state != DNLOAD_IDLE)
            return stall(s, bad, error);
        s.state = MANIFEST_SYNC;
        s.manifesting = true;
        s.manifest_end_us = sim_bus_now_us() + std::uint64_t{s.manifest_ms} * 1000;
        return true;
    }
    ++s.counts.data_blocks;
    if (s.state == DFU_IDLE && value == 0) {
        s.received.clear();
        s.next_block = 0;
    } else if (s.state != DNLOAD_IDLE || value != s.next_block) {
        return stall(s, bad, error);
    }
    if (s.received.size() + length > FLASH_SIZE)
        return stall(s, ST_ERR_ADDRESS, error);
    // The first block overwrites the application of a single-bank part.
    c.begin_image();
    s.state = s.strict ? DNLOAD_SYNC : DNLOAD_IDLE;
    if (s.dnload_zero.hit(s.counts.data_blocks)) {
        *done = 0;  // took none of it, and says so
        return true;
    }
    s.received.insert(s.received.end(), data, data + length);
    s.next_block = static_cast<std::uint16_t>(value + 1);
    *done = length;
    return true;
}

bool upload(const sim_controller& c, sim_dfu_state& s, std::uint8_t* data, std::uint32_t length,
            std::uint32_t* done, std::uint32_t* error)
{
    if (s.state == DFU_IDLE) {
        s.text = info_text(c, s);
        s.upload_offset = 0;
    } else if (s.state != UPLOAD_IDLE) {
        return stall(s, s.strict ? ST_ERR_STALLEDPKT : ST_ERR_UNKNOWN, error);
    }
    if (s.upload_endless) {
        std::memset(data, 'x', length);
        *done = length;
        s.state = UPLOAD_IDLE;
        return true;
    }
    // As much as was asked for; a shorter answer ends the upload.
    const std::uint32_t rest = static_cast<std::uint32_t>(s.text.size()) - s.upload_offset;
    const std::uint32_t n = rest < length ? rest : length;
    std::memcpy(data, s.text.data() + s.upload_offset, n);
    s.upload_offset += n;
    *done = n;
    s.state = n < length ? DFU_IDLE : UPLOAD_IDLE;
    return true;
}

bool get_status(sim_dfu_state& s, bool was_manifesting, std::uint8_t* data, std::uint32_t length,
                std::uint32_t* done, std::uint32_t* error)
{
    std::uint32_t timeout = 0;
    if (was_manifesting) {
        ++s.counts.manifest_polls;
        if (s.manifest_fail.hit(s.counts.manifest_polls))
            return fail_after(PLAT_ERROR_SEM_TIMEOUT, error);
    }
    switch (s.state) {
    case MANIFEST_SYNC:
    case MANIFEST:
        s.state = MANIFEST;
        timeout = s.poll_timeout_ms;
        break;
    case DNLOAD_SYNC:
        s.state = DNBUSY;
        s.block_end_us = sim_bus_now_us() + std::uint64_t{s.block_ms} * 1000;
        timeout = s.block_ms;
        break;
    case DNBUSY:
        // DFU 1.1: no answer while it writes.
        return stall(s, ST_ERR_STALLEDPKT, error);
    default:
        break;
    }
    put_status(s, data, length, done, timeout);
    if (timeout)
        s.busy_until_us = sim_bus_now_us() + std::uint64_t{timeout} * 1000;
    return true;
}

bool dfu_mode_control(sim_controller& c, sim_dfu_state& s, std::uint8_t request, std::uint16_t value,
                      std::uint8_t* data, std::uint32_t length, std::uint32_t* done, std::uint32_t* error)
{
    const bool was_manifesting = s.state == MANIFEST_SYNC || s.state == MANIFEST;
    advance(c, s);
    if (s.strict && s.state == DNBUSY && request != REQ_GETSTATUS)
        return stall(s, ST_ERR_STALLEDPKT, error);
    switch (request) {
    case REQ_DETACH:
        // A generic bootloader leaves DFU mode only on a USB reset.
        if (s.strict)
            return stall(s, ST_ERR_STALLEDPKT, error);
        ++s.counts.detaches;
        if (s.detach_resets || (c.restart_early && !c.restart_never)) {
            c.leave_bus(SIM_MODE_RUNTIME);
            *error = s.detach_resets ? s.detach_reset_error : PLAT_ERROR_GEN_FAILURE;
            return false;
        }
        // It answers, then reboots: a host's USB reset right after the
        // request still reaches it.
        c.leave_bus(SIM_MODE_RUNTIME, DETACH_LEAVE_MS);
        return true;
    case REQ_DNLOAD:
        return dnload(c, s, value, data, length, done, error);
    case REQ_UPLOAD:
        return upload(c, s, data, length, done, error);
    case REQ_GETSTATUS:
        return get_status(s, was_manifesting, data, length, done, error);
    case REQ_CLRSTATUS:
        if (s.strict && s.state != DFU_ERROR)
            return stall(s, ST_ERR_STALLEDPKT, error);
        // Lenient, as many bootloaders are: it returns to dfuIDLE from any
        // state, giving up a manifestation under way.
        s.state = DFU_IDLE;
        s.status = ST_OK;
        s.received.clear();
        s.manifesting = false;
        return true;
    case REQ_GETSTATE:
        if (length)
            data[0] = s.state;
        *done = length ? 1 : 0;
        return true;
    case REQ_ABORT:
        if (s.state != DFU_IDLE && s.state != DNLOAD_IDLE && s.state != UPLOAD_IDLE &&
            !(s.strict && (s.state == DNLOAD_SYNC || s.state == MANIFEST_SYNC)))
            return stall(s, s.strict ? ST_ERR_STALLEDPKT : ST_ERR_UNKNOWN, error);
        s.state = DFU_IDLE;
        s.received.clear();
        s.manifesting = false;
        s.next_block = 0;
        return true;
    default:
        return stall(s, ST_ERR_STALLEDPKT, error);
    }
}

void set_pick(sim_pick* p, const sim_fault_item& item, std::uint32_t value)
{
    p->on = true;
    p->nth = item.nth;
    p->times = item.times;
    p->value = value;
}

struct state_name {
    const char* name;
    std::uint8_t state;
};

const state_name STATE_NAMES[] = {
    {"idle", DFU_IDLE},           {"dnload-sync", DNLOAD_SYNC},     {"dnbusy", DNBUSY},
    {"dnload-idle", DNLOAD_IDLE}, {"manifest-sync", MANIFEST_SYNC}, {"manifest", MANIFEST},
    {"upload-idle", UPLOAD_IDLE}, {"error", DFU_ERROR},
};

template <std::uint8_t KIND>
bool stall_item(sim_controller& c, const sim_fault_item& item, std::uint32_t)
{
    set_pick(&c.dfu->stall[KIND], item, 0);
    return true;
}

template <std::uint8_t KIND>
bool fail_item(sim_controller& c, const sim_fault_item& item, std::uint32_t v)
{
    set_pick(&c.dfu->fail[KIND], item, item.has_value ? v : PLAT_ERROR_SEM_TIMEOUT);
    return true;
}

const sim_setting DFU_SETTINGS[] = {
    {"detach-stall", SIM_VALUE_NONE, stall_item<REQ_DETACH>},
    {"detach-fail", SIM_VALUE_OPTIONAL, fail_item<REQ_DETACH>},
    {"dnload-stall", SIM_VALUE_NONE, stall_item<REQ_DNLOAD>},
    {"dnload-fail", SIM_VALUE_OPTIONAL, fail_item<REQ_DNLOAD>},
    {"upload-stall", SIM_VALUE_NONE, stall_item<REQ_UPLOAD>},
    {"upload-fail", SIM_VALUE_OPTIONAL, fail_item<REQ_UPLOAD>},
    {"getstatus-stall", SIM_VALUE_NONE, stall_item<REQ_GETSTATUS>},
    {"getstatus-fail", SIM_VALUE_OPTIONAL, fail_item<REQ_GETSTATUS>},
    {"clrstatus-stall", SIM_VALUE_NONE, stall_item<REQ_CLRSTATUS>},
    {"clrstatus-fail", SIM_VALUE_OPTIONAL, fail_item<REQ_CLRSTATUS>},
    {"getstate-stall", SIM_VALUE_NONE, stall_item<REQ_GETSTATE>},
    {"getstate-fail", SIM_VALUE_OPTIONAL, fail_item<REQ_GETSTATE>},
    {"abort-stall", SIM_VALUE_NONE, stall_item<REQ_ABORT>},
    {"abort-fail", SIM_VALUE_OPTIONAL, fail_item<REQ_ABORT>},
    {"start-state", SIM_VALUE_TEXT,
     [](sim_controller& c, const sim_fault_item& item, std::uint32_t) {
         for (const state_name& st : STATE_NAMES) {
             if (item.value == st.name) {
                 c.dfu->start_state = st.state;
                 return true;
             }
         }
         return false;
     }},
    {"dnload-zero", SIM_VALUE_NONE,
     [](sim_controller& c, const sim_fault_item& i, std::uint32_t) { set_pick(&c.dfu->dnload_zero, i, 0); return true; }},
    {"manifest-status-fail", SIM_VALUE_NONE,
     [](sim_controller& c, const sim_fault_item& i, std::uint32_t) { set_pick(&c.dfu->manifest_fail, i, 0); return true; }},
    {"manifest-error", SIM_VALUE_OPTIONAL,
     [](sim_controller& c, const sim_fault_item& i, std::uint32_t v) {
         c.dfu->manifest_error = true;
         c.dfu->manifest_error_status = static_cast<std::uint8_t>(i.has_value ? v : std::uint32_t{ST_ERR_VERIFY});
         return v <= 255;
     }},
    {"manifest-polls", SIM_VALUE_NUMBER,
     [](sim_controller& c, const sim_fault_item&, std::uint32_t v) {
         // As long as so many of the host's 100 ms polls: the last one sees the end.
         c.dfu->manifest_ms = v * 100 - 50;
         return v != 0 && v <= 40000000;
     }},
    {"manifest-ms", SIM_VALUE_NUMBER,
     [](sim_controller& c, const sim_fault_item&, std::uint32_t v) { c.dfu->manifest_ms = v; return true; }},
    {"poll-timeout", SIM_VALUE_NUMBER,
     [](sim_controller& c, const sim_fault_item&, std::uint32_t v) { c.dfu->poll_timeout_ms = v; return v <= 0xFFFFFF; }},
    {"poll-naks", SIM_VALUE_NONE,
     [](sim_controller& c, const sim_fault_item&, std::uint32_t) { return c.dfu->poll_naks = true; }},
    {"strict", SIM_VALUE_NONE, [](sim_controller& c, const sim_fault_item&, std::uint32_t) { return c.dfu->strict = true; }},
    {"block-ms", SIM_VALUE_NUMBER,
     [](sim_controller& c, const sim_fault_item&, std::uint32_t v) { c.dfu->block_ms = v; return v <= 0xFFFFFF; }},
    {"upload-endless", SIM_VALUE_NONE,
     [](sim_controller& c, const sim_fault_item&, std::uint32_t) { return c.dfu->upload_endless = true; }},
    {"detach-reset", SIM_VALUE_OPTIONAL,
     [](sim_controller& c, const sim_fault_item& item, std::uint32_t v) {
         c.dfu->detach_reset_error = item.has_value ? v : PLAT_ERROR_GEN_FAILURE;
         return c.dfu->detach_resets = true;
     }},
    {"info-length", SIM_VALUE_NUMBER,
     [](sim_controller& c, const sim_fault_item&, std::uint32_t v) {
         c.dfu->info_length = v;
         return v != 0 && v <= TEXT_ROOM;
     }},
    {"info-nul", SIM_VALUE_NUMBER,
     [](sim_controller& c, const sim_fault_item&, std::uint32_t v) { c.dfu->info_nul.push_back(v); return true; }},
};

void create(sim_controller& c) { c.dfu = new sim_dfu_state{}; }

void destroy(sim_controller& c)
{
    delete c.dfu;
    c.dfu = nullptr;
}

// A manifestation or a block write that has run its time ends.
void tick(sim_controller& c)
{
    if (c.mode == SIM_MODE_DFU && !c.dfu->first_session)
        advance(c, *c.dfu);
}

void dump(const sim_controller& c, std::FILE* out)
{
    const sim_dfu_state& s = *c.dfu;
    std::fprintf(out, "firmware_hash=%016llx\n", static_cast<unsigned long long>(image_hash(c.firmware)));
    std::fprintf(out, "dfu_state=%u\n", s.state);
    std::fprintf(out, "dfu_status=%u\n", s.status);
    for (std::uint8_t kind = 0; kind < REQ_KINDS; ++kind)
        std::fprintf(out, "dfu_%s_requests=%u\n", KIND_NAMES[kind], s.counts.requests[kind]);
    std::fprintf(out, "dfu_data_blocks=%u\n", s.counts.data_blocks);
    std::fprintf(out, "dfu_manifest_polls=%u\n", s.counts.manifest_polls);
    std::fprintf(out, "dfu_manifestations=%u\n", s.counts.manifestations);
    std::fprintf(out, "dfu_last_download_size=%u\n", s.last_download_size);
}

}  // namespace

constinit const sim_part SIM_DFU_PART = {create, destroy, DFU_SETTINGS, tick, dump};

void sim_dfu_boot(sim_controller& c) { enter_dfu(c, *c.dfu); }

std::vector<std::uint8_t> sim_dfu_functional_descriptor(const sim_controller&)
{
    std::vector<std::uint8_t> d(9, 0);
    d[0] = 9;
    d[1] = 0x21;
    d[2] = ATTR_CAN_DNLOAD | ATTR_CAN_UPLOAD | ATTR_MANIFESTATION_TOLERANT | ATTR_WILL_DETACH;
    wire_put16(&d[3], DETACH_TIMEOUT_MS);
    wire_put16(&d[5], TRANSFER_SIZE);
    wire_put16(&d[7], DFU_VERSION);
    return d;
}

bool sim_dfu_control(sim_controller& c, std::uint8_t, const std::uint8_t setup[8], std::uint8_t* data,
                     std::uint32_t length, std::uint32_t* done, std::uint32_t* error)
{
    sim_dfu_state& s = *c.dfu;
    *done = 0;
    *error = PLAT_ERROR_GEN_FAILURE;
    const std::uint8_t request = setup[1];
    const std::uint16_t value = wire_get16(setup + 2);
    const bool in = setup[0] & 0x80;
    if (request >= REQ_KINDS)
        return reject(error);
    // The direction must fit the request.
    const bool wants_in = request == REQ_UPLOAD || request == REQ_GETSTATUS || request == REQ_GETSTATE;
    if (in != wants_in)
        return reject(error);
    if (s.first_session && c.mode == SIM_MODE_DFU)
        enter_dfu(c, s);  // it was started in DFU mode
    if (c.mode == SIM_MODE_DFU && !wait_until_ready(s, error))
        return false;
    const std::uint32_t k = ++s.counts.requests[request];
    if (s.fail[request].hit(k))
        return fail_after(s.fail[request].value, error);
    if (s.stall[request].hit(k)) {
        if (c.mode == SIM_MODE_DFU)
            return stall(s, ST_ERR_STALLEDPKT, error);
        return reject(error);
    }
    if (c.mode == SIM_MODE_RUNTIME)
        return runtime_control(c, s, request, data, length, done, error);
    return dfu_mode_control(c, s, request, value, data, length, done, error);
}

// --- across runs ------------------------------------------------------------

std::string sim_dfu_signature(const sim_controller& c)
{
    const sim_dfu_state& s = *c.dfu;
    return std::to_string(s.state) + "/" + std::to_string(s.status) + "/" + std::to_string(s.manifesting) + "/" +
           std::to_string(s.first_session);
}

void sim_dfu_save(const sim_controller& c, std::string* out)
{
    const sim_dfu_state& s = *c.dfu;
    *out += "dfu_booted=" + std::to_string(s.first_session ? 0 : 1) + "\n";
    *out += "dfu_state=" + std::to_string(s.state) + "\n";
    *out += "dfu_status=" + std::to_string(s.status) + "\n";
    if (s.manifesting) {
        const std::uint64_t now = sim_bus_now_us();
        const std::uint64_t left = s.manifest_end_us > now ? (s.manifest_end_us - now) / 1000 : 0;
        *out += "dfu_manifest_left_ms=" + std::to_string(left) + "\n";
        *out += "dfu_manifest_image=" + sim_hex_encode(s.received) + "\n";
    }
}

bool sim_dfu_load(sim_controller& c, const std::string& key, const std::string& value)
{
    sim_dfu_state& s = *c.dfu;
    std::uint32_t v = 0;
    if (key == "dfu_manifest_image")
        return sim_hex_decode(value, &s.received);
    if (!sim_parse_number(value, &v))
        return false;
    if (key == "dfu_booted") {
        s.first_session = v == 0;
    } else if (key == "dfu_state") {
        s.state = static_cast<std::uint8_t>(v);
        return v <= DFU_ERROR;
    } else if (key == "dfu_status") {
        s.status = static_cast<std::uint8_t>(v);
        return v <= 255;
    } else if (key == "dfu_manifest_left_ms") {
        s.manifesting = true;
        s.manifest_end_us = std::uint64_t{v} * 1000;
    } else {
        return false;
    }
    return true;
}

void sim_dfu_resume(sim_controller& c, std::uint64_t elapsed_ms)
{
    sim_dfu_state& s = *c.dfu;
    if (!s.manifesting)
        return;
    // It went on writing while no one was asking.
    const std::uint64_t left = s.manifest_end_us > elapsed_ms * 1000 ? s.manifest_end_us - elapsed_ms * 1000 : 0;
    s.manifest_end_us = sim_bus_now_us() + left;
    advance(c, s);
}
