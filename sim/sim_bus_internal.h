// The bus's state as the sim backend of the seam sees it. Private to sim/:
// only sim/sim_bus.cpp and sim/sim_backend.cpp include this; everyone else
// uses sim/sim_bus.h.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/backend_handles.h"
#include "sim/sim_bus.h"

struct sim_device_slot {
    sim_identity identity;
    sim_peer* peer = nullptr;
    bool attached = false;
    std::uint32_t generation = 0;  // moves on at every attach, so old handles go stale
    std::set<std::uint8_t> halted_pipes;  // stalled endpoints, until a pipe reset or a new attach
    bool pending = false;          // a return is scheduled
    std::uint64_t return_at_us = 0;
    bool return_by_calls = false;  // return_at_count of return_call, not a time
    sim_call return_call = SIM_CALL_NAME_LIST;
    std::uint32_t return_at_count = 0;
    sim_identity pending_identity;
    bool leaving = false;          // it leaves at leave_at_us,
    std::uint64_t leave_at_us = 0;
    bool leave_then_back = false;  // and, if so, is back leave_back_us later
    std::uint64_t leave_back_us = 0;
    int port = 0;
};

enum sim_object_kind { SIM_OBJECT_FILE, SIM_OBJECT_WINUSB, SIM_OBJECT_DEVINFO, SIM_OBJECT_PREPARSED, SIM_OBJECT_LOCK };

// What a name in the list stands for.
struct sim_name_target {
    int device = -1;       // -1: nothing behind the name
    int iface = -1;        // index into identity.interfaces; -1: the parent device node
    bool hid = false;      // a HID collection of that USB interface,
    int collection = -1;   // this one (index into its collections)
};

struct sim_object {
    sim_object_kind kind;
    sim_name_target target;
    std::uint32_t generation = 0;
    std::uint32_t access = 0;                 // file: GENERIC_READ/WRITE asked for
    std::uint32_t share = 0;                  // file: FILE_SHARE_* granted to others
    sim_object* file = nullptr;               // WinUSB handle: its file handle
    std::map<std::uint8_t, std::uint32_t> pipe_timeouts;  // WinUSB handle: PIPE_TRANSFER_TIMEOUT
    std::vector<std::string> paths;           // device list: HID paths taken when it was made
    std::string location;                     // lock: the location it holds
};

struct sim_list_entry {
    int device = -1;         // a device's names, or
    std::string name;        // one free-standing name
};

// The device-name list and what each name stands for, index by index.
struct sim_name_table {
    std::vector<std::string> names;
    std::vector<sim_name_target> targets;
};

struct sim_state {
    std::vector<sim_device_slot> devices;
    std::vector<sim_list_entry> list;
    std::vector<sim_fault> faults;
    std::uint32_t counts[SIM_CALL_COUNT] = {};
    std::function<void(const sim_transfer_record&)> recorder;
    bool realtime = false;
    std::uint64_t clock_us = 0;
    std::uint64_t realtime_start_us = 0;
    std::vector<std::uint32_t> sleeps;
    std::uint32_t console_mode = 0x1F7;  // a console's usual mode, quick-edit on
    backend_handles<sim_object> objects;
    std::uint32_t last_error = 0;
    std::uint32_t removal_error = PLAT_ERROR_DEVICE_NOT_CONNECTED;  // a departed device's answer
    // Moves on whenever the list can change (a name, a device or an attach),
    // so the name table is rebuilt only then: a wait lists it hundreds of times.
    std::uint64_t version = 0;
    std::uint64_t table_version = ~std::uint64_t{0};
    sim_name_table table;
    // The locations locked (plat_lock_take): by a lock of this process, or
    // (null) by another process.
    std::map<std::string, sim_object*> locks;
};

sim_state& sim_bus_state();

// Brings pending returns up to date with the clock.
void sim_bus_tick();

// Counts one call and says whether a fault applies to it (copied to *out).
bool sim_bus_fault_for(sim_call call, sim_fault* out);
void sim_bus_record(sim_call call, bool ok, std::uint32_t length, std::uint32_t done);

// Every name of every attached device and every free-standing name, in order,
// with what it stands for.
// Valid until the bus next changes.
const sim_name_table& sim_bus_name_table();
// A device-node property (plat_devnode_property) of one of the nodes
// behind a name (sim_node); 0 with the text, or the Windows error code.
std::uint32_t sim_bus_devnode_property(const sim_name_target& target, sim_node node, int property,
                                       std::string* out);
// The collection a HID name stands for, or null.
const sim_collection* sim_bus_target_collection(const sim_name_target& target);

// The cost of moving `bytes` over the bus, charged to the clock.
void sim_bus_charge_transfer(std::uint32_t bytes);
