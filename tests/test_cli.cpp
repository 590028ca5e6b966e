// The front end as a whole process: options, run modes, image loading,
// the probe's no-device outcome, banners, key wait and exit status.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support.h"

namespace {

const std::string FILE_HEADING = "Upgrade Mode Override\n=====================\n\n";
const std::string NO_DEVICE = "No Ovandrel device detected\n\n";

const std::string USAGE =
    "Bad arguments. Usage is " FLASH_TOOL_SIM " [-r]\n"
    "Without options performs a firmware upgrade with the internal binary.\n"
    "\n"
    "  -i/--image <dfu_image>  Performs a firmware upgrade with the specified binary.\n"
    "  -r/--read_info          Reads diagnostic information from the device.\n"
    "  -d/--force_dfu          Force USB DFU mode.\n"
    "  -f/--enable_tqp         Enable use of USB TQP mode.\n"
    "  -R/--reset              Reset/Restart device.\n"
    "  -s/--skip_reset         Skip reset after upgrade.\n"
    "  -n/--non_interactive    Executes in non-interactive mode, i.e. does not\n"
    "                          require final user approval before application exit.\n"
    "  -S/--serial_number <serial>  Request device with serial number <serial>\n"
    "  -h/--help               Diplays this help text.\n"
    "  -P/--port <location>    Request the device at the USB location <location>\n"
    "                          (as --list shows it).\n"
    "  -l/--list               Lists the attached devices and exits.\n"
    "\n";

std::string failure(bool key_wait) { return std::string(FAILURE_BANNER) + (key_wait ? KEY_WAIT : ""); }
std::string success(bool key_wait) { return std::string(SUCCESS_BANNER) + (key_wait ? KEY_WAIT : ""); }

}  // namespace

TEST(Cli, OptionWordsChooseTheModeHeadingAndOutcome)
{
    struct {
        std::vector<std::string> args;
        std::string out;  // after the banner
        bool parser_message;
        int status;
    } cases[] = {
        {{}, BUILTIN_HEADING + NO_DEVICE + failure(true), false, 1},
        {{"-n"}, BUILTIN_HEADING + NO_DEVICE + failure(false), false, 1},
        {{"--non_interactive"}, BUILTIN_HEADING + NO_DEVICE + failure(false), false, 1},
        {{"-rn"}, INFO_HEADING + NO_DEVICE + failure(false), false, 1},
        // -r wins over -i, and the file is never opened.
        {{"-n", "-i", "/no/such/file", "-r"}, INFO_HEADING + NO_DEVICE + failure(false), false, 1},
        // -R wins over everything and prints no heading.
        {{"-R", "-i", "/no/such/file", "-r", "-s", "-n"}, NO_DEVICE + failure(false), false, 1},
        {{"--reset", "--non_interactive"}, NO_DEVICE + failure(false), false, 1},
        {{"-n", "-h"}, USAGE + success(false), false, 0},
        // -h ends parsing before -n is read, so the key wait happens.
        {{"-h", "-n"}, USAGE + success(true), false, 0},
        {{"--help"}, USAGE + success(true), false, 0},
        {{"-n", "-x"}, failure(false), true, 1},
        {{"-x", "-n"}, failure(true), true, 1},
        {{"-n", "-i"}, failure(false), true, 1},
        {{"-n", "--serial_number"}, failure(false), true, 1},
        {{"-n", "--re"}, failure(false), true, 1},  // fits --read_info and --reset
        {{"-n", "--skip"}, BUILTIN_HEADING + NO_DEVICE + failure(false), false, 1},
        {{"-n", "--read"}, INFO_HEADING + NO_DEVICE + failure(false), false, 1},
        {{"stray", "-n", "words", "-r"}, INFO_HEADING + NO_DEVICE + failure(false), false, 1},
        {{"-n", "-S", "NOSUCHSERIAL", "-d", "-f"}, BUILTIN_HEADING + NO_DEVICE + failure(false), false, 1},
    };
    for (auto& c : cases) {
        std::vector<std::string> args{"--sim-controller=none"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const sim_run r = run_sim(args);
        std::string words;
        for (auto& a : c.args)
            words += a + " ";
        EXPECT_EQ(r.out, BANNER + c.out) << words;
        EXPECT_EQ(r.status, c.status) << words;
        if (c.parser_message)
            EXPECT_NE(r.err, "") << words;
        else
            EXPECT_EQ(r.err, "") << words;
    }
}

TEST(Cli, VersionWinsWhereverItStands)
{
    const std::string version = "flash-tool " FLASH_TOOL_VERSION "\n";
    const std::vector<std::vector<std::string>> version_runs = {
        {"--version"},
        {"--vers"},  // a unique prefix
        {"-h", "--version"},
        {"--version", "-h"},
        {"-x", "--version", "-i"},
        {"-R", "-i", "/no/such/file", "words", "--version", "-n"},
    };
    for (auto& args : version_runs) {
        std::vector<std::string> sim_args{"--sim-controller=none"};
        sim_args.insert(sim_args.end(), args.begin(), args.end());
        const sim_run r = run_sim(sim_args, "");
        EXPECT_EQ(r.out, version) << args.at(0);
        EXPECT_EQ(r.err, "") << args.at(0);
        EXPECT_EQ(r.status, 0) << args.at(0);
    }

    // Where getopt_long does not see the option, the run is what it was.
    const sim_run as_image = run_sim({"--sim-controller=none", "-n", "-i", "--version"});
    EXPECT_EQ(as_image.out, BANNER + FILE_HEADING + "Read file: <--version>..." + failure(false));
    EXPECT_EQ(as_image.status, 1);
    const sim_run after_dashes = run_sim({"--sim-controller=none", "-n", "--", "--version"});
    EXPECT_EQ(after_dashes.out, BANNER + BUILTIN_HEADING + NO_DEVICE + failure(false));
    const sim_run with_argument = run_sim({"--sim-controller=none", "-n", "--version=2"});
    EXPECT_EQ(with_argument.out, BANNER + failure(false));
    EXPECT_NE(with_argument.err, "");
    EXPECT_EQ(with_argument.status, 1);
}

TEST(Cli, KeyWaitReadsOneCharacter)
{
    const sim_run r = run_sim({"--sim-controller=none"}, "xyz\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, BANNER + BUILTIN_HEADING + NO_DEVICE + failure(true));
}

TEST(Cli, QuickEditIsSwitchedOffAndOtherModeBitsKept)
{
    const sim_run r = run_sim({"--sim-controller=none", "-n"});
    EXPECT_EQ(r.dump.at("console_mode"), "0x1b7");  // 0x1f7 without 0x40
}

// The could-not-find-file message, and under it why (none for a missing file).
std::string file_error(const std::string& path, const std::string& why)
{
    return "\nERROR: Could not find file <" + path + ">.\n" + (why.empty() ? "" : why + "\n");
}

const std::string A_DIRECTORY = "The path names a directory, not a file.";
const std::string NOT_REGULAR = "The path names a device, pipe or socket, not a regular file.";

TEST(Cli, ImageFileThatCannotBeLoaded)
{
    const std::string dir = temp_path("dir");
    struct case_t {
        std::string path;
        std::string why;
    };
#ifdef _WIN32
    ASSERT_EQ(mkdir(dir.c_str()), 0);
    std::vector<case_t> cases{{"/no/such/file", ""}, {dir, A_DIRECTORY}, {"NUL", NOT_REGULAR}};
#else
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    const std::string fifo = temp_path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::vector<case_t> cases{
        {"/no/such/file", ""}, {dir, A_DIRECTORY}, {fifo, NOT_REGULAR}, {"/dev/null", NOT_REGULAR}};
    // Unreadable: only where permissions bind (not for root).
    const std::string locked = temp_path("locked.dfu");
    write_file(locked, std::vector<unsigned char>(100, 1));
    chmod(locked.c_str(), 0);
    if (access(locked.c_str(), R_OK) != 0)
        cases.push_back({locked, "There is no permission to read the file."});
#endif
    // A file that is shorter when read than its status says: sysfs
    // attributes report a page but hold a few bytes.
    for (const char* p : {"/sys/kernel/mm/transparent_hugepage/enabled", "/sys/kernel/profiling",
                          "/sys/power/state"}) {
        struct stat st;
        if (stat(p, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 4096 && access(p, R_OK) == 0) {
            cases.push_back(
                {p, "The file held another number of bytes than its size said: it changed while it was read."});
            break;
        }
    }
    for (const case_t& c : cases) {
        const sim_run r = run_sim({"-n", "-i", c.path});
        EXPECT_EQ(r.out, BANNER + FILE_HEADING + "Read file: <" + c.path + ">..." + failure(false)) << c.path;
        EXPECT_EQ(r.err, file_error(c.path, c.why)) << c.path;
        EXPECT_EQ(r.status, 1) << c.path;
        EXPECT_EQ(r.dump.at("firmware_size"), "4096") << "no device may be touched";
    }
    rmdir(dir.c_str());
#ifndef _WIN32
    unlink(fifo.c_str());
    unlink(locked.c_str());
#endif
}

TEST(Cli, ImageFileIsReadWhole)
{
    const std::string big = temp_path("big.dfu");
    write_file(big, std::vector<unsigned char>(100000, 0x5A));
    const sim_run r = run_sim({"--sim-controller=none", "-n", "-i", big});
    EXPECT_EQ(r.out,
              BANNER + FILE_HEADING + "Read file: <" + big + ">... [100000 bytes].\n" + NO_DEVICE + failure(false));
    unlink(big.c_str());
}

// An empty image is nothing to flash: every transport would end its
// transfer as a success. It is refused before any controller is touched.
TEST(Cli, AnEmptyImageIsRefusedOnEveryTransport)
{
    const std::string empty = temp_path("empty.dfu");
    write_file(empty, {});
    for (const std::vector<std::string>& transport :
         {std::vector<std::string>{"--sim-controller=dfu"}, {"--sim-controller=report"},
          {"--sim-controller=tqp", "-f"}, {"--sim-controller=bridge"}}) {
        std::vector<std::string> args = transport;
        args.insert(args.end(), {"-n", "-i", empty});
        const sim_run r = run_sim(args);
        EXPECT_EQ(r.out, BANNER + FILE_HEADING + "Read file: <" + empty + ">... [0 bytes].\n" + failure(false))
            << transport[0];
        EXPECT_EQ(r.err, "\nERROR: The image <" + empty + "> is empty: there is nothing to flash.\n") << transport[0];
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.dump.at("firmware_size"), "4096") << transport[0] << ": no device may be touched";
        EXPECT_EQ(r.dump.at("report_info_requests"), "0") << transport[0];
    }
    unlink(empty.c_str());
}

TEST(Cli, FileOfTwoGibibytesOrMoreIsRefused)
{
    // A sparse file: its size does not fit the image's signed 32-bit size.
    const std::string huge = temp_path("huge.dfu");
    {
        std::ofstream out(huge, std::ios::binary);
    }
#ifdef _WIN32
    // mingw's truncate takes a 32-bit length.
    std::error_code resized;
    std::filesystem::resize_file(huge, 0x80000000ULL, resized);
    ASSERT_FALSE(resized) << resized.message();
#else
    ASSERT_EQ(truncate(huge.c_str(), 0x80000000LL), 0);
#endif
    const sim_run r = run_sim({"--sim-controller=none", "-n", "-i", huge});
    EXPECT_EQ(r.err, file_error(huge, "The file is 2 GiB or larger; an image must be smaller."));
    EXPECT_EQ(r.status, 1);
    unlink(huge.c_str());
}

TEST(Cli, SimulatorRefusesUnknownOptionsOfItsOwn)
{
    EXPECT_EQ(run_sim({"--sim-controller=toaster", "-n"}).status, 2);
    EXPECT_EQ(run_sim({"--sim-fault=no-such-fault", "-n"}).status, 2);
    EXPECT_EQ(run_sim({"--sim-frobnicate", "-n"}).status, 2);
}

// The state file is replaced by a rename: an empty directory in its place
// would be removed. A state path that is not a regular file is refused.
TEST(Cli, SimulatorRefusesAStateFileThatIsADirectory)
{
    const std::string dir = temp_path("state-dir");
#ifdef _WIN32
    ASSERT_EQ(mkdir(dir.c_str()), 0);
#else
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
#endif
    const sim_run r = run_sim_once({"--sim-state=" + dir, "-n"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "flash-tool-sim: the state file '" + dir + "' is not a regular file\n");
    struct stat st;
    EXPECT_TRUE(stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) << "the directory is still there";
    rmdir(dir.c_str());
}

// The list: one line per controller, banner and status by whether any is there.
TEST(Cli, ListShowsEachControllerOnItsOwnLine)
{
    const struct {
        std::vector<std::string> args;
        std::string lines;
        int status;
    } cases[] = {
        {{"--sim-controller=report", "-n", "-l"},
         "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(1)  3f1c:0150  run-time  v0213  serial \"OV2C7F0012\"  "
         "product \"Ovandrel Touch Controller\"  DFU on WinUSB, vendor HID\n\n",
         0},
        // A DFU-only controller's HID interface holds its touchscreen alone;
        // without flash-tool.inf its DFU interface has no driver.
        {{"-n", "-l"},
         "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(1)  3f1c:0150  run-time  v0213  serial \"OV2C7F0012\"  "
         "product \"Ovandrel Touch Controller\"  DFU on WinUSB\n\n",
         0},
        {{"--sim-fault=unbound", "-n", "-l"},
         "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(1)  3f1c:0150  run-time  v0213  serial \"OV2C7F0012\"  "
         "product \"Ovandrel Touch Controller\"  serves nothing\n\n",
         0},
        {{"--sim-fault=start-dfu,dfu-serial", "--sim-port=3", "-n", "--list"},
         "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(3)  3f1c:0004  DFU mode  v0100  serial \"\"  "
         "product \"Ovandrel Touch Controller DFU\"  DFU on WinUSB\n\n",
         0},
        {{"--sim-controller=bridge", "-n", "-l"},
         "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(1)  3f1c:800e  bridge  v0101  serial \"OV2C7F0012\"  "
         "product \"Ovandrel USB Bridge\"  DFU on WinUSB, bulk on WinUSB\n\n",
         0},
        {{"--sim-controller=none", "-n", "-l"}, NO_DEVICE, 1},
    };
    for (const auto& c : cases) {
        const sim_run r = run_sim(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, BANNER + c.lines + (c.status == 0 ? success(false) : failure(false))) << c.args[0];
    }
}

TEST(Cli, PortSelectsTheControllerAtThatLocation)
{
    sim_run r = run_sim({"--sim-port=2", "-n", "-r", "-d", "-P", "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    r = run_sim({"--sim-port=2", "-n", "-r", "-P", "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(1)"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find(NO_DEVICE), std::string::npos) << r.out;
}
