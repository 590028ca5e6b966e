// The simulated controllers of the virtual bus behind umockdev's emulated
// sysfs and device nodes. The bed publishes every attached device as the
// kernel would (a usb_device with its descriptors, its interfaces, and for a
// HID interface a hid device with its report descriptor and a hidraw node),
// answers the usbdevfs and hidraw ioctls of the program under test from the
// device's sim_peer, and follows each device off the bus and back.
//
// The process that owns a bed must run under umockdev's preload library
// (umockdev-wrapper); the programs it starts inherit the testbed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct um_bed;

// A fresh testbed on an empty virtual bus in real-time mode.
std::unique_ptr<um_bed, void (*)(um_bed*)> um_bed_new();

// Brings the testbed up to date with the virtual bus: devices that left
// are removed, devices that came back are published anew.
void um_bed_sync(um_bed* bed);

// --- how the system presents the devices (set before they are published) ---

// The controllers sit behind a USB 2.0 hub on this root port: a controller
// on port P of the virtual bus is at location 1-<root_port>.P.
void um_bed_put_behind_hub(um_bed* bed, int root_port);
// A device's first arrival with this product ID is published `ms` after
// it is on the bus (as a system that binds a driver the first time it
// sees a device); later arrivals at once.
void um_bed_slow_first_arrival(um_bed* bed, std::uint16_t product_id, int ms);
// The HID devices and hidraw nodes of every publication come `ms` after
// the USB device and its usbfs node, as usbhid binds after enumeration.
void um_bed_delay_hidraw(um_bed* bed, int ms);

// The permission model (the programs the bed runs are root, whom no file
// mode refuses; its preload library, um_access.cpp, refuses for them):
// every node published from now on refuses open(2) with EACCES for `ms`,
// as udev grants the seat's user access a moment after a node appears.
void um_bed_grant_late(um_bed* bed, int ms);
// The device's usbfs node, its hidraw nodes, or both, refuse open(2) with
// EACCES for good, in every publication from now on (no rule grants them).
void um_bed_refuse_access(um_bed* bed, int device, bool usbfs, bool hidraw);
// Where the runs started from now on lock their controllers, in place of
// the bed's own directory ("": the bed's own again).
void um_bed_use_lock_dir(um_bed* bed, const std::string& dir);

// The mutex every touch of the virtual bus or a controller goes through,
// as the ioctl handlers run on umockdev's own thread.
void um_bed_lock(um_bed* bed);
void um_bed_unlock(um_bed* bed);

class sim_controller;

// Waits, syncing the bed, until the controller is on the bus with this
// product ID and published; false after `limit_ms`.
bool um_bed_wait_for(um_bed* bed, const sim_controller& c, std::uint16_t product_id, int limit_ms);

struct um_run {
    std::string out;
    std::string err;
    int status = -1;  // exit status; -1 when killed at the time limit
};

// Runs a program against the testbed until it exits (killed after
// `limit_s` seconds), syncing the bed all along. With `kill_at`, the program
// is killed (SIGKILL) as soon as its standard output contains that text.
// The run is over as soon as the program has been reaped: its files count as
// closed then, and every interface it claimed is free again.
um_run um_bed_run(um_bed* bed, const std::vector<std::string>& args, int limit_s,
                  const std::string& kill_at = "");

// Runs several programs at once, as a station does, until all have exited;
// `kill_at` applies to each on its own. Each one's claims go when it is
// reaped; until then the others find them held.
std::vector<um_run> um_bed_run_all(um_bed* bed, const std::vector<std::vector<std::string>>& commands,
                                   int limit_s, const std::string& kill_at = "");

// The file to give dfu-util for an image: dfu-util sends a file without its
// DFU suffix, and the controller checks the suffix of what it receives, so
// the image (its own suffix included) gets a second suffix around it.
std::vector<std::uint8_t> um_dfu_util_file(const std::vector<std::uint8_t>& image);
