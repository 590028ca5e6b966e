// Shared test helpers: running flash-tool-sim as a process, and a bus with
// a fresh controller for in-process tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <istream>
#include <map>
#include <string>
#include <vector>

#include "base/crc32.h"
#include "sim/sim_bus.h"
#include "sim/sim_controller.h"

struct sim_run {
    std::string out;                          // standard output
    std::string err;                          // standard error
    std::string merged;                       // both, in the order written (second run)
    int status = -1;                          // exit status
    std::map<std::string, std::string> dump;  // the controller after the run
};

// Runs build/flash-tool-sim with the arguments and standard input, twice:
// once with separate streams, once with both on one pipe for their order.
sim_run run_sim(const std::vector<std::string>& args, const std::string& input = "");
// One run only (no `merged`), for runs whose controller state carries over
// (--sim-state).
sim_run run_sim_once(const std::vector<std::string>& args);
// One run in the directory `dir`, its output as printed (date and all).
sim_run run_sim_in(const std::string& dir, const std::vector<std::string>& args);

// Output with the banner's build date replaced by "DATE".
std::string without_build_date(const std::string& text);

// The texts every run begins with, and the two closing banners.
extern const char* const BANNER;
extern const char* const FAILURE_BANNER;
extern const char* const SUCCESS_BANNER;
extern const char* const KEY_WAIT;

// The two mode headings the upgrade and information runs print.
inline const std::string BUILTIN_HEADING =
    "Built-in Upgrade Mode\n"
    "=====================\n"
    "\n"
    "- Using built-in firmware image, 857808 bytes.\n"
    "\n";
inline const std::string INFO_HEADING = "Get Info Mode\n=============\n\n";

std::vector<unsigned char> read_file(const std::string& path);
std::string temp_path(const std::string& name);
void write_file(const std::string& path, const std::vector<unsigned char>& bytes);
std::string crc_hex(const std::vector<unsigned char>& bytes);
// FNV-1a of the bytes, as the dump's firmware_hash gives it: unlike the DFU
// CRC, it tells any two valid DFU files apart.
std::string hash_hex(const std::vector<unsigned char>& bytes);

// An empty bus (virtual clock at 0) for in-process tests.
void fresh_bus();
// A fresh bus with this controller alone on it: configured as `kind` (null:
// as it is), with these fault items, attached.
void put_on_fresh_bus(sim_controller& c, const char* kind, const char* faults);

// The key=value lines of a controller dump.
std::map<std::string, std::string> parse_dump(std::istream& in);
// sim_controller_dump of a controller in this process, parsed.
std::map<std::string, std::string> controller_dump(const sim_controller& c);

// A peer that records the last control request and answers it from reply,
// or fails it with fail_error.
class recording_peer : public sim_peer {
public:
    std::vector<std::uint8_t> setup;     // the last setup packet
    std::uint32_t length = 0;            // the room the platform gave its data stage
    std::vector<std::uint8_t> data_out;  // what a host-to-device request carried
    std::vector<std::uint8_t> reply;
    std::uint32_t fail_error = 0;

    bool control(int device, std::uint8_t iface, const std::uint8_t setup[8], std::uint8_t* data,
                 std::uint32_t length, std::uint32_t* done, std::uint32_t* error) override;
};

// In-process tests on the virtual bus: a fresh bus before each, and after
// each, once close_all has released what the test holds, nothing open.
class bus_test : public ::testing::Test {
protected:
    void SetUp() override { fresh_bus(); }
    void TearDown() override
    {
        close_all();
        expect_nothing_open();
    }
    virtual void close_all() {}
    static void expect_nothing_open() { EXPECT_EQ(sim_bus_open_objects(), 0) << "something was left open"; }
};

// A HID collection on interface `number`: by default the maker's vendor
// collection with 257-byte feature reports.
sim_interface hid_interface(std::uint8_t number, std::uint16_t usage_page = 0xFF01, std::uint16_t usage = 0xF1,
                            std::uint16_t feature_length = 257);
// An interface WinUSB serves, with these pipes.
sim_interface winusb_interface(std::uint8_t number, std::vector<sim_pipe> pipes = {});

// A DFU file the simulated controller accepts: `size` bytes of payload from
// `seed` and a good suffix (vendor 0x3F1C, any product).
std::vector<std::uint8_t> dfu_file(std::size_t size, std::uint32_t seed = 7);
