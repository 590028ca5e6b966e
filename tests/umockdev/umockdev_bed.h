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

// The mutex every touch of the virtual bus or a controller goes through,
// as the ioctl handlers run on umockdev's own thread.
void um_bed_lock(um_bed* bed);
void um_bed_unlock(um_bed* bed);

class sim_controller;

// Waits, syncing the bed, until the controller is on the bus with this
// product ID; false after `limit_ms`.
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
