// The virtual bus: a process-wide set of simulated USB devices behind the
// sim backend of the platform seam (sim/sim_backend.cpp). Tests and
// flash-tool-sim fill it; the beds that stand in for an operating system's
// USB stack (tests/winbed/, tests/umockdev/) reach its devices through the
// calls at the end of this header.
//
// Time is virtual unless real-time mode is on: sleeps advance the clock at
// once, and every transfer costs roughly what it costs at USB full speed, so
// waits and time-outs behave as they would on hardware.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/platform.h"

enum sim_driver {
    SIM_DRIVER_WINUSB,  // WinUSB serves the interface
    SIM_DRIVER_HID,     // the HID class driver serves it
    SIM_DRIVER_OTHER,   // some other driver, under its own interface class: nobody here can use it
    SIM_DRIVER_NONE,    // no driver installed: the interface's node is there, but no name leads to it
};

struct sim_pipe {
    std::uint8_t id;    // bit 7 set: IN
    std::uint8_t type;  // PLAT_USB_PIPE_*
    std::uint16_t max_packet;
};

// A top-level collection of a HID interface, as HidP_GetCaps tells it.
struct sim_collection {
    std::uint16_t usage_page = 0;
    std::uint16_t usage = 0;
    std::uint8_t report_id = 0;        // of its feature report (0: its reports carry no ID)
    std::uint16_t feature_length = 0;  // FeatureReportByteLength, the ID byte included; 0: none
};

// Whether Windows opens the collection for its own use, exclusively (mouse,
// keyboard, pen, touchscreen, touchpad): an application's open of it with
// read or write access is refused. Microsoft's "Top-level collections
// opened by Windows for system use".
bool sim_collection_held_by_windows(const sim_collection& c);

struct sim_interface {
    std::uint8_t number = 0;
    std::uint8_t iface_class = 0xFF;
    std::uint8_t iface_subclass = 0;
    std::uint8_t iface_protocol = 0;
    sim_driver driver = SIM_DRIVER_WINUSB;
    std::vector<sim_pipe> pipes;
    // HID interfaces: the top-level collections, in the report descriptor's
    // order. Windows names each its own HID device (&Col01, &Col02, ...)
    // when there are several.
    std::vector<sim_collection> collections;
    // Another program holds the interface: every open of it is refused as
    // the interface's driver refuses a second one.
    bool held_elsewhere = false;
    // Class descriptors that follow the interface descriptor (a DFU
    // interface's functional descriptor).
    std::vector<std::uint8_t> class_descriptors;
};

struct sim_identity {
    std::uint16_t vendor_id = 0x3F1C;
    std::uint16_t product_id = 0;
    std::uint16_t bcd_device = 0x0100;
    std::string manufacturer = "Ovandrel";
    std::string product;
    std::string serial;
    std::vector<sim_interface> interfaces;
};

// What a device does with the transfers it is sent. Every hook returns true
// with the count moved, or false with the Windows error code the host sees.
class sim_peer {
public:
    virtual ~sim_peer() = default;
    virtual bool control(int device, std::uint8_t iface, const std::uint8_t setup[8],
                         std::uint8_t* data, std::uint32_t length, std::uint32_t* done,
                         std::uint32_t* error);
    virtual bool bulk(int device, std::uint8_t iface, std::uint8_t pipe, std::uint8_t* data,
                      std::uint32_t length, std::uint32_t* done, std::uint32_t* error);
    virtual bool get_feature(int device, std::uint8_t iface, std::uint8_t* report,
                             std::uint32_t length);
    virtual bool set_feature(int device, std::uint8_t iface, const std::uint8_t* report,
                             std::uint32_t length);
    // Descriptor requests. The bus answers them from the identity, as any
    // sound firmware would, unless the peer wants to answer them itself.
    virtual bool answers_descriptors() const;
    virtual bool descriptor(int device, std::uint8_t type, std::uint8_t index, std::uint8_t* data,
                            std::uint32_t length, std::uint32_t* done, std::uint32_t* error);
    // A reset of the port the device sits on. True when the device answered
    // the reset (it may leave the bus and enumerate anew afterwards); false
    // when it is gone.
    virtual bool port_reset(int device);
};

// The seam calls that can be counted and made to fail.
enum sim_call {
    SIM_CALL_NAME_LIST,
    SIM_CALL_CREATE_FILE,
    SIM_CALL_WINUSB_INIT,
    SIM_CALL_GET_DESCRIPTOR,
    SIM_CALL_QUERY_INTERFACE,
    SIM_CALL_QUERY_PIPE,
    SIM_CALL_CONTROL,
    SIM_CALL_READ_PIPE,
    SIM_CALL_WRITE_PIPE,
    SIM_CALL_PIPE_POLICY,
    SIM_CALL_RESET_PIPE,
    SIM_CALL_HID_LIST,
    SIM_CALL_HID_ENUM,
    SIM_CALL_HID_DETAIL,
    SIM_CALL_HID_ATTRIBUTES,
    SIM_CALL_HID_PREPARSED,
    SIM_CALL_HID_CAPS,
    SIM_CALL_GET_FEATURE,
    SIM_CALL_SET_FEATURE,
    SIM_CALL_COUNT
};

enum sim_fault_kind {
    SIM_FAULT_FAIL,   // the call fails with `error`
    SIM_FAULT_SHORT,  // a transfer moves at most `short_length` bytes (data delivered is cut)
};

struct sim_fault {
    sim_call call = SIM_CALL_CONTROL;
    std::uint32_t nth = 1;    // the first call (1-based) it applies to
    std::uint32_t times = 1;  // how many calls from there on; 0 for all
    sim_fault_kind kind = SIM_FAULT_FAIL;
    std::uint32_t error = 31;
    std::uint32_t short_length = 0;
};

// The error a handle to a device that has left the bus answers every call
// with. Windows versions differ: ERROR_BAD_COMMAND (22), ERROR_GEN_FAILURE
// (31, also what a stall gives), ERROR_NO_SUCH_DEVICE (433) or
// ERROR_DEVICE_NOT_CONNECTED (1167, the default), as Microsoft's "System
// Error Codes" name them (which version gives which, its pages do not say).
// False for another code.
bool sim_bus_set_removal_error(std::uint32_t error);
std::uint32_t sim_bus_removal_error();

// Whether the kth occurrence (1-based) of something is one a fault picks:
// the nth and times - 1 more after it, or with times 0 every one from the
// nth on. The one rule of every fault, on the bus or in a controller (the
// fault language's @N, @N*T and @N-).
bool sim_occurrence_picked(std::uint32_t nth, std::uint32_t times, std::uint32_t k);

// One transfer as the host saw it, for tests and the fault matrix.
struct sim_transfer_record {
    sim_call call;
    std::uint64_t time_us;
    bool ok;
    std::uint32_t length;
    std::uint32_t done;
};

// Empties the bus: devices, names, faults, counters, clock back to 0.
void sim_bus_reset();

// Adds a device, attached at once. The peer is not owned. Returns its id.
int sim_bus_add_device(const sim_identity& identity, sim_peer* peer);
// A name in the device-name list that no device stands behind (a volume, a
// COM port, or anything a test wants), at this point of the list order.
void sim_bus_add_name(const std::string& name);

// The device leaves the bus; every handle to it fails from now on.
void sim_bus_detach(int device);
// The device stays `linger_ms` more, then leaves as sim_bus_detach does;
// unless `back` is false it comes back with `identity` `delay_ms` after
// that.
void sim_bus_detach_after(int device, std::uint32_t linger_ms, bool back, const sim_identity& identity,
                          std::uint32_t delay_ms);
// The device comes back, with this identity, `delay_ms` after now
// (0: at once). A later call replaces a pending return.
void sim_bus_attach_after(int device, const sim_identity& identity, std::uint32_t delay_ms);
// The device comes back once `count` more calls of `call` have been made
// (for instance: after so many probes, each of which lists the names).
void sim_bus_attach_after_calls(int device, const sim_identity& identity, sim_call call,
                                std::uint32_t count);
bool sim_bus_attached(int device);
// Resets the port of an attached device (USBDEVFS_RESET, or a hub's port
// reset); the device does what it does on a bus reset. False when the
// device is not attached or did not answer the reset.
bool sim_bus_port_reset(int device);
// The port the device is plugged into (by default its position on the bus,
// from 1): its location, and its instance ID when it has no serial number.
void sim_bus_set_port(int device, int port);
// The location the seam reports for a device: its Windows location path.
std::string sim_bus_location(int device);
const sim_identity& sim_bus_identity(int device);

// Device-interface names, in list order, as QueryDosDeviceA gives them.
std::vector<std::string> sim_bus_names();

void sim_bus_add_fault(const sim_fault& fault);
std::uint32_t sim_bus_call_count(sim_call call);
// Called after every counted seam call, with its record.
void sim_bus_set_recorder(std::function<void(const sim_transfer_record&)> recorder);

// Clock. Virtual: starts at 0 and moves by sleeps and transfer costs.
void sim_bus_set_realtime(bool on);
std::uint64_t sim_bus_now_us();
void sim_bus_advance_us(std::uint64_t us);
// Every sleep the program asked for, in order (milliseconds).
const std::vector<std::uint32_t>& sim_bus_sleeps();

// The console mode the seam hands out and takes back.
std::uint32_t sim_bus_console_mode();
void sim_bus_set_console_mode(std::uint32_t mode);

// Handles, WinUSB handles, device lists and parsed descriptors the program
// has not released yet.
int sim_bus_open_objects();

// --- for the beds --------------------------------------------------------
// A bed serves a real program's USB calls from the bus, partly through the
// sim backend's seam calls and partly by itself (its host lists and opens
// the names, or it stands in for usbfs and hidraw).

// Devices ever added, attached or not: their ids run from 0 to this - 1.
int sim_bus_device_count();
// Moves on at every attach of the device, so that what was opened on an
// earlier one can be told stale.
std::uint32_t sim_bus_generation(int device);
// The port set by sim_bus_set_port (by default its position, from 1).
int sim_bus_port(int device);
// What answers the device's transfers; null when nothing does.
sim_peer* sim_bus_peer(int device);
// A transfer on a bulk or interrupt pipe of the device, as the bus carries
// it: a halted pipe stalls at once (error 31), and a stall of the peer's
// halts the pipe until sim_bus_clear_halt or the device's next attach.
bool sim_bus_pipe_transfer(int device, std::uint8_t iface, std::uint8_t pipe, std::uint8_t* data,
                           std::uint32_t length, std::uint32_t* done, std::uint32_t* error);
void sim_bus_clear_halt(int device, std::uint8_t pipe);
// The device behind a name of sim_bus_names(); -1 when none is.
int sim_bus_name_device(const std::string& name);
// The HID interface paths of attached devices, as SetupDi lists them.
std::vector<std::string> sim_bus_hid_paths();
// Whether a fault is set on the call, at any occurrence.
bool sim_bus_has_fault(sim_call call);
// A file handle of the sim backend to what a device name stands for, on
// the device's present attach: what CreateFileA of its path gives, for a
// bed whose host opens the names itself (no fault counts it, no sharing
// rule applies). Null when no device stands behind the name.
plat_handle sim_bus_open_name(const std::string& name);
// Empties a device list of the sim backend's: the list of an interface
// class this bus has nothing of.
void sim_bus_clear_list(plat_devinfo list);

// Controller locks (plat_lock_take), keyed by location. Another process
// holds this location's lock: every take of it is refused as busy until
// sim_bus_drop_lock.
void sim_bus_hold_lock(const std::string& location);
void sim_bus_drop_lock(const std::string& location);
// Whether anyone (this process or another) holds the location's lock.
bool sim_bus_lock_held(const std::string& location);
// The device nodes behind a name, as the configuration manager walks them
// (Microsoft's "Device tree", "HID Collections"): a HID collection's parent
// is its USB interface's node (of a composite device; of a device with one
// interface, the device itself), an interface's parent is its USB device.
enum sim_node {
    SIM_NODE_NAMED,       // the node the name leads to
    SIM_NODE_INTERFACE,   // the USB interface a named HID collection belongs to
    SIM_NODE_USB_DEVICE,  // the USB device
};
// A property (plat_devnode_property) of one of those nodes: 0 with its
// text, or the Windows error code (ERROR_FILE_NOT_FOUND once the device
// has gone, ERROR_NOT_FOUND for a property the node lacks).
std::uint32_t sim_bus_node_property(const std::string& name, sim_node node, int property, std::string* out);
// The node above `node` of a name's nodes; false for the USB device, or a
// node that is not there.
bool sim_bus_node_parent(const std::string& name, sim_node node, sim_node* parent);
// Whether an open of the name with read or write access is refused with
// ERROR_ACCESS_DENIED whoever asks: a collection Windows holds, or an
// interface another program holds. (WinUSB's own one-handle rule is the
// bed's to keep: it depends on the handles open now.)
bool sim_bus_name_refuses_access(const std::string& name);
