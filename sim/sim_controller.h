// A simulated touch controller on the virtual bus. It keeps its firmware
// across restarts and has two personalities: run-time mode (its firmware
// running: on interface 0 a HID interface with a touchscreen collection and,
// for the report protocol and TQP, the vendor collection; the DFU run-time
// interface on interface 1) and DFU mode (product ID 0x0004, one DFU
// interface). What it speaks beyond its descriptors comes from the protocol
// parts: DFU (sim/dfu_sim.cpp), the report protocol and the bridge
// (sim/report_sim.cpp) and TQP (sim/tqp_sim.cpp).
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sim/sim_bus.h"

enum sim_mode { SIM_MODE_RUNTIME, SIM_MODE_DFU };

constexpr std::uint16_t SIM_RUNTIME_PRODUCT_ID = 0x0150;
constexpr std::uint16_t SIM_RUNTIME_BCD = 0x0213;
constexpr std::uint16_t SIM_DFU_BCD = 0x0100;
constexpr std::uint16_t SIM_BRIDGE_BCD = 0x0101;

struct sim_dfu_state;
struct sim_report_state;
struct sim_tqp_state;
class sim_controller;

// One item of the fault language: NAME[=VALUE][@N[-|*T]]. Which occurrences
// it picks is sim_occurrence_picked(nth, times, k), for every item.
struct sim_fault_item {
    std::string name;
    std::string value;        // empty when not given
    bool has_value = false;
    std::uint32_t nth = 1;    // @N: the Nth occurrence (1-based)
    std::uint32_t times = 1;  // *T: so many occurrences; '-' (0): all from N on
    bool has_nth = false;
};

// What an item's value must be: absent, a number, an optional number, or
// any text (none at all included; the setter reads it).
enum sim_value_rule { SIM_VALUE_NONE, SIM_VALUE_NUMBER, SIM_VALUE_OPTIONAL, SIM_VALUE_TEXT };

// One item of the fault language and what it sets. Every table of items,
// the bus's, the controller's and each protocol part's, is a list of these.
// The setter gets the item and its value's number (0 without one); it
// returns false for a value it cannot take.
struct sim_setting {
    const char* name;
    sim_value_rule rule;
    bool (*set)(sim_controller& c, const sim_fault_item& item, std::uint32_t v);
};

// Applies an item from a table: 1 taken, 0 not in the table, -1 a bad value.
int sim_setting_apply(std::span<const sim_setting> table, sim_controller& c, const sim_fault_item& item);

// A protocol part of the controller as the controller sees each of them: it
// makes and frees its state (behind the controller's pointer for it), takes
// its fault items, moves on with the clock and adds its lines to the dump.
// What it answers on the wire the controller hands it by protocol.
struct sim_part {
    void (*create)(sim_controller& c);
    void (*destroy)(sim_controller& c);
    std::span<const sim_setting> settings;
    void (*tick)(sim_controller& c);  // brings it up to date with the clock
    void (*dump)(const sim_controller& c, std::FILE* out);
};

extern const sim_part SIM_DFU_PART;     // sim/dfu_sim.cpp
extern const sim_part SIM_REPORT_PART;  // sim/report_sim.cpp
extern const sim_part SIM_TQP_PART;     // sim/tqp_sim.cpp

class sim_controller : public sim_peer {
public:
    // Which protocols the firmware speaks.
    bool speaks_report = false;
    bool speaks_tqp = false;
    bool is_bridge = false;
    bool has_vendor_hid = true;  // for the report protocol and TQP
    std::uint16_t feature_length = 257;
    // The interfaces flash-tool.inf binds (its DFU interfaces, the bridge's
    // bulk interface) have no driver: the INF is not installed.
    bool unbound = false;
    // Another program holds its WinUSB interfaces, or its HID interface's
    // collections (opened without sharing).
    bool in_use = false;
    bool hid_in_use = false;

    std::uint16_t runtime_product_id = SIM_RUNTIME_PRODUCT_ID;
    std::string product = "Ovandrel Touch Controller";
    std::string serial = "OV2C7F0012";
    // The serial number its bootloader (DFU mode) reports: the run-time one
    // unless set; empty for none, as many bootloaders have.
    bool dfu_serial_set = false;
    std::string dfu_serial;
    std::uint32_t return_delay_ms = 300;  // off the bus after a detach or restart
    // Its bootloader's first arrival takes this long instead (0: as any
    // other): Windows installs and starts a driver the first time a device
    // appears, and the device is not usable before (Microsoft's "Overview of
    // Device and Driver Installation").
    std::uint32_t bootloader_arrival_ms = 0;
    bool bootloader_arrived = false;

    // How it comes back after leaving the bus.
    bool never_back = false;
    std::uint32_t back_after_probes = 0;  // 0: after return_delay_ms instead
    bool back_in_runtime = false;         // a run-time detach comes back in run-time mode

    // How it restarts (a DFU-mode detach, the report protocol's reset, the
    // TQP restart): it may stay on the bus a while after answering, or for
    // good, or restart before its answer can be read.
    std::uint32_t restart_linger_ms = 0;
    bool restart_never = false;
    bool restart_early = false;
    int device = -1;  // its id on the bus
    sim_mode mode = SIM_MODE_RUNTIME;
    std::vector<std::uint8_t> firmware;  // what it runs; replaced only by a complete upgrade

    // Single-bank flash: the image under way overwrites the application, so
    // from the first block until a whole image is verified there is no
    // firmware and every detach, reset or restart comes back in DFU mode.
    bool single_bank = false;
    bool firmware_valid = true;  // false: no application (no-application), it boots into DFU mode
    std::uint32_t firmware_revision = 0;  // moves on whenever the flash changes
    bool unplugged = false;               // gone for good (power lost)
    bool unplug_armed = false;            // unplug-at: it is pulled at unplug_at_ms
    std::uint32_t unplug_at_ms = 0;

    // --sim-state: the file that follows the controller across runs.
    std::string state_path;

    // Its protocol parts, in order, and the state each keeps.
    std::vector<const sim_part*> parts;
    sim_dfu_state* dfu = nullptr;
    sim_report_state* report = nullptr;
    sim_tqp_state* tqp = nullptr;

    sim_controller();
    ~sim_controller() override;
    sim_controller(const sim_controller&) = delete;
    sim_controller& operator=(const sim_controller&) = delete;

    // Its descriptors in a mode.
    sim_identity identity(sim_mode m) const;
    // Puts it on the bus in the current mode.
    void attach();
    // Leaves the bus and comes back in `next` as the return settings say;
    // back to run-time mode is a restart requested of it, as the restart
    // settings say; with `after_ms`, it stays that much longer on the bus
    // first (it finishes the request at hand before it reboots).
    void leave_bus(sim_mode next, std::uint32_t after_ms = 0);
    // Leaves the bus as leave_bus does, whatever the restart settings say (a
    // port reset is not a request it can ignore).
    void reboot(sim_mode next, std::uint32_t after_ms = 0);
    // Keeps an image as the new firmware.
    void keep_firmware(const std::uint8_t* image, std::size_t size);
    // An image transfer has begun: single-bank flash loses its firmware.
    void begin_image();
    // The mode it boots into: its firmware when that is valid.
    sim_mode boot_mode() const;
    // Leaves the bus for good, as a controller that is unplugged.
    void unplug();
    // Unplugs it when its time has come; true once it is gone.
    bool unplug_due();
    // Writes the state file if what it holds has changed since the last write.
    void note_change();
    // A USB port reset: the reset completes, then it re-enumerates, running
    // its firmware when that is valid, else in DFU mode again.
    bool port_reset(int device) override;

    bool control(int device, std::uint8_t iface, const std::uint8_t setup[8], std::uint8_t* data,
                 std::uint32_t length, std::uint32_t* done, std::uint32_t* error) override;
    bool bulk(int device, std::uint8_t iface, std::uint8_t pipe, std::uint8_t* data,
              std::uint32_t length, std::uint32_t* done, std::uint32_t* error) override;
    bool get_feature(int device, std::uint8_t iface, std::uint8_t* report,
                     std::uint32_t length) override;
    bool set_feature(int device, std::uint8_t iface, const std::uint8_t* report,
                     std::uint32_t length) override;

private:
    bool tqp_has_floor_ = false;  // the last report written was a TQP frame
    std::string saved_signature_;
};

// Sets up a controller by name: dfu, report, tqp or bridge. False for an
// unknown name.
bool sim_controller_configure(sim_controller& c, std::string_view kind);

// Applies a comma-separated list of fault items. On an unknown or malformed
// item, writes a message to *error and returns false.
bool sim_controller_faults(sim_controller& c, std::string_view text, std::string* error);

// Parses one item; false when malformed.
bool sim_fault_item_parse(std::string_view text, sim_fault_item* out);

// A number as the fault language writes it (decimal, 0x hex, 0 octal).
bool sim_parse_number(const std::string& text, std::uint32_t* out);
// Bytes as lower-case hex, and back (false when malformed).
std::string sim_hex_encode(const std::vector<std::uint8_t>& bytes);
bool sim_hex_decode(const std::string& text, std::vector<std::uint8_t>* out);

// A key=value report of the controller and the bus after a run.
void sim_controller_dump(const sim_controller& c, std::FILE* out);

// The state file: loads the controller from `path` (a missing file is a new
// controller), and from then on keeps the file current. False with a
// message when the file cannot be read.
bool sim_controller_use_state(sim_controller& c, const std::string& path, std::string* error);
// Writes the state file now.
void sim_controller_save_state(sim_controller& c);
// Brings the controller up to date with the clock, as it would be had
// someone looked (the dump and the bed call it; requests do it anyway).
void sim_controller_tick(sim_controller& c);

// --- what the protocol parts answer -----------------------------------------
// The controller hands each transfer to the part whose protocol it is.

bool sim_dfu_control(sim_controller& c, std::uint8_t iface, const std::uint8_t setup[8],
                     std::uint8_t* data, std::uint32_t length, std::uint32_t* done,
                     std::uint32_t* error);
// The DFU functional descriptor (9 bytes), as its DFU interfaces carry it.
std::vector<std::uint8_t> sim_dfu_functional_descriptor(const sim_controller& c);
// A new boot of the bootloader (power-on, reset or detach into DFU mode).
void sim_dfu_boot(sim_controller& c);
// Its state as state-file lines, and back; `elapsed_ms` is how long it ran
// on its own between the write and the read. Load returns false on a
// malformed value.
void sim_dfu_save(const sim_controller& c, std::string* out);
bool sim_dfu_load(sim_controller& c, const std::string& key, const std::string& value);
void sim_dfu_resume(sim_controller& c, std::uint64_t elapsed_ms);
// What identifies its state, for the state file's change test.
std::string sim_dfu_signature(const sim_controller& c);

bool sim_report_get_feature(sim_controller& c, std::uint8_t* report, std::uint32_t length);
bool sim_report_set_feature(sim_controller& c, const std::uint8_t* report, std::uint32_t length);
bool sim_report_bulk(sim_controller& c, std::uint8_t pipe, std::uint8_t* data,
                     std::uint32_t length, std::uint32_t* done, std::uint32_t* error);

bool sim_tqp_get_feature(sim_controller& c, std::uint8_t* report, std::uint32_t length);
bool sim_tqp_set_feature(sim_controller& c, const std::uint8_t* report, std::uint32_t length);
