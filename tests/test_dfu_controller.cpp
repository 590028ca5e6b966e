// The simulated DFU controller on its own, request by request: what a
// generic DFU 1.1 host relies on (upload lengths, the functional
// descriptor, manifestation on the device's clock, bwPollTimeout), the
// strict generic bootloader, single-bank flash, port resets and the state
// file.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support.h"
#include "base/wire.h"

namespace {

enum : std::uint8_t { DETACH = 0, DNLOAD = 1, UPLOAD = 2, GETSTATUS = 3, CLRSTATUS = 4, ABORT = 6 };

struct answer {
    bool ok = false;
    std::uint32_t done = 0;
    std::uint32_t error = 0;
    std::vector<std::uint8_t> data;
};

class DfuController : public ::testing::Test {
protected:
    std::unique_ptr<sim_controller> c = std::make_unique<sim_controller>();

    void start(const char* faults, sim_mode mode = SIM_MODE_DFU)
    {
        c = std::make_unique<sim_controller>();
        c->mode = mode;
        put_on_fresh_bus(*c, nullptr, faults);
    }
    answer request(std::uint8_t req, std::uint16_t value, std::uint32_t length,
                   const std::vector<std::uint8_t>& out = {})
    {
        answer a;
        const bool in = req == UPLOAD || req == GETSTATUS;
        std::uint8_t setup[8] = {static_cast<std::uint8_t>(in ? 0xA1 : 0x21), req, 0, 0, 0, 0, 0, 0};
        wire_put16(setup + 2, value);
        wire_put16(setup + 4, c->mode == SIM_MODE_DFU ? 0 : 1);
        wire_put16(setup + 6, static_cast<std::uint16_t>(length));
        a.data = in ? std::vector<std::uint8_t>(length) : out;
        a.ok = c->control(c->device, c->mode == SIM_MODE_DFU ? 0 : 1, setup, a.data.data(), length, &a.done,
                         &a.error);
        a.data.resize(a.ok ? a.done : 0);
        return a;
    }
    // DFU_DETACH, answered; the controller leaves 20 ms later, as one that
    // reboots after its status stage.
    void detach()
    {
        EXPECT_TRUE(request(DETACH, 1000, 0).ok);
        sim_bus_advance_us(20000);
    }
    // bState and bwPollTimeout of a DFU_GETSTATUS.
    std::pair<int, std::uint32_t> status()
    {
        const answer a = request(GETSTATUS, 0, 6);
        if (!a.ok || a.done != 6)
            return {-1, 0};
        return {a.data[4], a.data[1] | a.data[2] << 8 | a.data[3] << 16};
    }
    void download(const std::vector<std::uint8_t>& image, bool status_between = false)
    {
        std::uint16_t block = 0;
        for (std::size_t at = 0; at < image.size(); at += 4096, ++block) {
            const std::size_t n = std::min<std::size_t>(4096, image.size() - at);
            ASSERT_TRUE(request(DNLOAD, block, static_cast<std::uint32_t>(n),
                                {image.begin() + static_cast<long>(at), image.begin() + static_cast<long>(at + n)})
                            .ok);
            if (status_between) {
                ASSERT_EQ(status().first, 4);  // dfuDNBUSY
                sim_bus_advance_us(10000);
            }
        }
        ASSERT_TRUE(request(DNLOAD, block, 0).ok);
    }
};

}  // namespace

TEST_F(DfuController, UploadAnswersWhatWasAskedAndEndsOnAShortAnswer)
{
    struct row {
        std::uint32_t text;     // info-length
        std::uint32_t wlength;
        std::vector<std::uint32_t> answers;
        int state_after;        // after the last answer
    } rows[] = {
        {1000, 4096, {1000}, 2},           // a whole text in one request, dfuIDLE at once
        {1000, 64, std::vector<std::uint32_t>(15, 64), 9},
        {128, 64, {64, 64, 0}, 2},         // ended by a zero-length answer
        {16383, 4096, {4096, 4096, 4096, 4095}, 2},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.wlength);
        start(("info-length=" + std::to_string(r.text)).c_str());
        std::string text;
        for (std::size_t k = 0; k < r.answers.size(); ++k) {
            const answer a = request(UPLOAD, static_cast<std::uint16_t>(k), r.wlength);
            ASSERT_TRUE(a.ok);
            EXPECT_EQ(a.done, r.answers[k]) << k;
            text.append(a.data.begin(), a.data.end());
        }
        EXPECT_EQ(status().first, r.state_after);
        if (r.state_after == 2) {
            EXPECT_EQ(text.size(), r.text);
        }
    }
}

TEST_F(DfuController, FunctionalDescriptorSaysWhatItDoes)
{
    // Download, upload, manifestation tolerant, will detach; 1000 ms, 4096 bytes, DFU 1.1.
    const std::vector<std::uint8_t> expected = {9, 0x21, 0x0F, 0xE8, 0x03, 0x00, 0x10, 0x10, 0x01};
    EXPECT_EQ(c->identity(SIM_MODE_DFU).interfaces.at(0).class_descriptors, expected);
    EXPECT_EQ(c->identity(SIM_MODE_RUNTIME).interfaces.at(1).class_descriptors, expected);

    // Manifestation tolerant: after manifestation it takes requests again in dfuIDLE.
    start("manifest-ms=300");
    download(dfu_file(5000));
    sim_bus_advance_us(300000);
    EXPECT_EQ(status().first, 2);
    EXPECT_TRUE(request(UPLOAD, 0, 4096).ok);
    // Will detach: DFU_DETACH alone takes it off the bus, once answered.
    detach();
    EXPECT_FALSE(sim_bus_attached(c->device));
}

TEST_F(DfuController, ManifestationRunsOnTheDevicesClock)
{
    const auto image = dfu_file(9000);
    // Nobody asks while it writes: the image is kept all the same.
    start("manifest-ms=2000");
    download(image);
    sim_bus_advance_us(1999000);
    sim_controller_tick(*c);
    EXPECT_NE(c->firmware, image);
    sim_bus_advance_us(1000);
    sim_controller_tick(*c);
    EXPECT_EQ(c->firmware, image);
    EXPECT_EQ(status().first, 2);

    // Asked on the way: dfuMANIFEST with the announced bwPollTimeout, then dfuIDLE.
    start("manifest-ms=250,poll-timeout=80");
    download(image);
    EXPECT_EQ(status(), std::make_pair(7, 80u));
    sim_bus_advance_us(100000);
    EXPECT_EQ(status().first, 7);
    sim_bus_advance_us(200000);
    EXPECT_EQ(status(), std::make_pair(2, 0u));
}

TEST_F(DfuController, PollNaksHoldsEveryRequestUntilTheAnnouncedTime)
{
    start("manifest-ms=3000,poll-timeout=3000,poll-naks");
    download(dfu_file(5000));
    const std::uint64_t t0 = sim_bus_now_us();
    EXPECT_EQ(status(), std::make_pair(7, 3000u));
    // The next request completes only once the announced time has passed.
    EXPECT_EQ(status().first, 2);
    EXPECT_GE(sim_bus_now_us() - t0, 3000000u);

    // Announced beyond the host's 5 s control time-out: the request times out.
    start("manifest-ms=8000,poll-timeout=8000,poll-naks");
    download(dfu_file(5000));
    EXPECT_EQ(status().first, 7);
    const std::uint64_t t1 = sim_bus_now_us();
    const answer a = request(GETSTATUS, 0, 6);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.error, PLAT_ERROR_SEM_TIMEOUT);
    EXPECT_EQ(sim_bus_now_us() - t1, 5000000u);
    // ... and the one after it completes at the announced time.
    EXPECT_EQ(status().first, 2);
}

TEST_F(DfuController, StrictBootloaderKeepsToTheLetter)
{
    const auto image = dfu_file(9000);
    // GETSTATUS between blocks: dfuDNLOAD-SYNC, dfuDNBUSY, then dfuDNLOAD-IDLE.
    start("strict,manifest-ms=100");
    download(image, true);
    sim_bus_advance_us(100000);
    EXPECT_EQ(status().first, 2);
    EXPECT_EQ(c->firmware, image);

    struct row {
        const char* what;
        std::vector<std::uint8_t> before;  // requests that go well first
        std::uint8_t req;
        std::uint32_t length;
    } rows[] = {
        {"blocks back to back", {DNLOAD}, DNLOAD, 4096},
        {"CLRSTATUS outside dfuERROR", {}, CLRSTATUS, 0},
        {"DETACH in DFU mode", {}, DETACH, 0},
        {"GETSTATUS while it writes", {DNLOAD, GETSTATUS}, GETSTATUS, 6},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        start("strict");
        for (std::uint8_t b : r.before)
            ASSERT_TRUE(b == DNLOAD ? request(DNLOAD, 0, 4096, std::vector<std::uint8_t>(4096)).ok : status().first > 0);
        const answer a = request(r.req, 1, r.length, std::vector<std::uint8_t>(r.length));
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.error, PLAT_ERROR_GEN_FAILURE);
        EXPECT_TRUE(sim_bus_attached(c->device));
        const answer s = request(GETSTATUS, 0, 6);
        ASSERT_TRUE(s.ok);
        EXPECT_EQ(s.data[4], 10);  // dfuERROR, errSTALLEDPKT
        EXPECT_EQ(s.data[0], 15);
        EXPECT_TRUE(request(CLRSTATUS, 0, 0).ok);
        EXPECT_EQ(status().first, 2);
    }
}

TEST_F(DfuController, SingleBankHasNoFirmwareFromTheFirstBlockUntilAGoodImage)
{
    const auto image = dfu_file(9000);
    start("single-bank,return-delay=0");
    ASSERT_TRUE(request(DNLOAD, 0, 4096, std::vector<std::uint8_t>(4096)).ok);
    EXPECT_FALSE(c->firmware_valid);
    // Detach, port reset: back in DFU mode, the bootloader fresh in dfuIDLE.
    detach();
    EXPECT_TRUE(sim_bus_attached(c->device));
    EXPECT_EQ(sim_bus_identity(c->device).product_id, 0x0004);
    EXPECT_EQ(status().first, 2);
    EXPECT_TRUE(sim_bus_port_reset(c->device));
    sim_bus_advance_us(20000);  // it answers the reset, then re-enumerates
    EXPECT_TRUE(sim_bus_attached(c->device));
    EXPECT_EQ(sim_bus_identity(c->device).product_id, 0x0004);

    // A bad image leaves it without firmware too.
    std::vector<std::uint8_t> bad = image;
    bad[100] ^= 1;
    download(bad);
    sim_bus_advance_us(1000000);
    EXPECT_EQ(status().first, 10);
    EXPECT_TRUE(request(CLRSTATUS, 0, 0).ok);
    detach();
    EXPECT_TRUE(sim_bus_attached(c->device));
    EXPECT_EQ(sim_bus_identity(c->device).product_id, 0x0004);

    download(image);
    sim_bus_advance_us(1000000);
    EXPECT_EQ(status().first, 2);
    EXPECT_TRUE(c->firmware_valid);
    // Now a port reset brings up the firmware.
    EXPECT_TRUE(sim_bus_port_reset(c->device));
    sim_bus_advance_us(20000);  // it answers the reset, then re-enumerates
    EXPECT_TRUE(sim_bus_attached(c->device));
    EXPECT_EQ(sim_bus_identity(c->device).product_id, SIM_RUNTIME_PRODUCT_ID);
    EXPECT_EQ(c->firmware, image);
}

TEST_F(DfuController, DualBankKeepsItsFirmwareThroughAnInterruptedDownload)
{
    start("return-delay=0");
    ASSERT_TRUE(request(DNLOAD, 0, 4096, std::vector<std::uint8_t>(4096)).ok);
    EXPECT_TRUE(sim_bus_port_reset(c->device));
    sim_bus_advance_us(20000);  // it answers the reset, then re-enumerates
    EXPECT_TRUE(sim_bus_attached(c->device));
    EXPECT_EQ(sim_bus_identity(c->device).product_id, SIM_RUNTIME_PRODUCT_ID);
    EXPECT_EQ(c->firmware, std::vector<std::uint8_t>(4096, 0xA5));
}

TEST_F(DfuController, StateFileCarriesTheControllerAcrossRuns)
{
    const std::string path = temp_path("dfu_controller_state");
    std::remove(path.c_str());
    const auto image = dfu_file(9000);
    // A run that stops mid-manifestation, with 2 s of it left.
    fresh_bus();
    c = std::make_unique<sim_controller>();
    std::string error;
    ASSERT_TRUE(sim_controller_faults(*c, "single-bank,start-dfu,manifest-ms=2000", &error));
    ASSERT_TRUE(sim_controller_use_state(*c, path, &error)) << error;
    c->attach();
    download(image);
    EXPECT_EQ(status().first, 7);
    {
        // The next run: its clock starts again, the manifestation goes on.
        fresh_bus();
        sim_controller next;
        ASSERT_TRUE(sim_controller_use_state(next, path, &error)) << error;
        EXPECT_EQ(next.mode, SIM_MODE_DFU);
        EXPECT_TRUE(next.single_bank);
        EXPECT_FALSE(next.firmware_valid);
        sim_bus_advance_us(2000000);
        sim_controller_tick(next);
        EXPECT_TRUE(next.firmware_valid);
        EXPECT_EQ(next.firmware, image);
    }
    {
        // ... and left the new firmware in the file.
        fresh_bus();
        sim_controller after;
        ASSERT_TRUE(sim_controller_use_state(after, path, &error)) << error;
        EXPECT_TRUE(after.firmware_valid);
        EXPECT_EQ(after.firmware, image);
    }
    // A file that is not a state file is refused.
    write_file(path, {'m', 'o', 'd', 'e', '=', 'x', '\n'});
    sim_controller bad;
    EXPECT_FALSE(sim_controller_use_state(bad, path, &error));
    EXPECT_NE(error.find("bad line 1"), std::string::npos) << error;
    std::remove(path.c_str());
}

TEST_F(DfuController, NewItemsRejectBadValues)
{
    for (const char* item : {"strict=1", "poll-naks=2", "manifest-ms", "manifest-ms=x", "poll-timeout=16777216",
                             "manifest-polls=0", "start-state=appdetach", "single-bank=1", "unplug-at",
                             "block-ms=-1", "upload-stall=3"}) {
        sim_controller fresh;
        std::string error;
        EXPECT_FALSE(sim_controller_faults(fresh, item, &error)) << item;
        EXPECT_EQ(error, std::string("bad fault '") + item + "'");
    }
}
