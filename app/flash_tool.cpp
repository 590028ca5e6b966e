#include "app/flash_tool.h"

#include <getopt.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/image.h"
#include "base/console.h"
#include "dfu/dfu_printer.h"
#include "dfu/dfu_upgrade.h"
#include "platform/platform.h"
#include "platform/trace.h"
#include "report/report_driver.h"
#include "report/report_printer.h"
#include "tqp/tqp_branch.h"
#include "tqp/tqp_printer.h"
#include "usb/usb_device_win.h"
#include "usb/usb_list.h"

namespace {

constexpr std::uint32_t CONSOLE_QUICK_EDIT = 0x40;
// Windows ignores a change of the quick-edit bit unless this flag is part of
// the same SetConsoleMode call.
constexpr std::uint32_t CONSOLE_EXTENDED_FLAGS = 0x80;

enum run_mode { MODE_RESET, MODE_GET_INFO, MODE_FILE_UPGRADE, MODE_BUILTIN_UPGRADE };

struct run_options {
    const char* image_path = nullptr;
    bool read_info = false;
    bool force_dfu = false;
    bool enable_tqp = false;
    bool reset = false;
    bool reset_after_upgrade = true;
    bool non_interactive = false;
    const char* serial_number = nullptr;
    const char* port = nullptr;
    bool list = false;
};

void wait_for_key()
{
    std::puts("Press any key to continue...");
    std::fflush(stdout);
    (void)std::getchar();
}

int print_failure_banner(bool non_interactive)
{
    std::puts("*********************************************************");
    std::puts("* Operations failed! Please retry or call tech support. *");
    std::puts("*********************************************************\n");
    std::fflush(stdout);
    if (!non_interactive)
        wait_for_key();
    return 1;
}

int print_success_banner(bool non_interactive)
{
    std::puts("*************************");
    std::puts("* Operations succeeded! *");
    std::puts("*************************\n");
    std::fflush(stdout);
    if (!non_interactive)
        wait_for_key();
    return 0;
}

void print_usage(const char* program)
{
    std::printf("Bad arguments. Usage is %s [-r]\n", program);
    std::puts("Without options performs a firmware upgrade with the internal binary.");
    std::puts("");
    std::puts("  -i/--image <dfu_image>  Performs a firmware upgrade with the specified binary.");
    std::puts("  -r/--read_info          Reads diagnostic information from the device.");
    std::puts("  -d/--force_dfu          Force USB DFU mode.");
    std::puts("  -f/--enable_tqp         Enable use of USB TQP mode.");
    std::puts("  -R/--reset              Reset/Restart device.");
    std::puts("  -s/--skip_reset         Skip reset after upgrade.");
    std::puts("  -n/--non_interactive    Executes in non-interactive mode, i.e. does not");
    std::puts("                          require final user approval before application exit.");
    std::puts("  -S/--serial_number <serial>  Request device with serial number <serial>");
    std::puts("  -h/--help               Diplays this help text.");
    std::puts("  -P/--port <location>    Request the device at the USB location <location>");
    std::puts("                          (as --list shows it).");
    std::puts("  -l/--list               Lists the attached devices and exits.");
    std::puts("");
}

void quick_edit_off()
{
    plat_handle console = plat_get_std_input_handle();
    std::uint32_t mode = 0;
    if (console == nullptr || console == PLAT_INVALID_HANDLE || !plat_get_console_mode(console, &mode))
        return;
    plat_set_console_mode(console, (mode & ~CONSOLE_QUICK_EDIT) | CONSOLE_EXTENDED_FLAGS);
}

void print_banner()
{
    std::puts("*************************************************");
    std::printf("* Ovandrel Flash-Tool [Build Info: %s] *\n", __DATE__);
    std::puts("*************************************************");
    std::puts("");
    std::fflush(stdout);  // ahead of any parser message on standard error
}

// Long only: they have no letter in the short-option string.
constexpr int OPTION_VERSION = 0x100;
constexpr int OPTION_TRACE = 0x101;

const char* const SHORT_OPTIONS = "i:rdfRsnS:hP:l";

const option LONG_OPTIONS[] = {
    {"image", required_argument, nullptr, 'i'},
    {"read_info", no_argument, nullptr, 'r'},
    {"force_dfu", no_argument, nullptr, 'd'},
    {"enable_tqp", no_argument, nullptr, 'f'},
    {"reset", no_argument, nullptr, 'R'},
    {"skip_reset", no_argument, nullptr, 's'},
    {"non_interactive", no_argument, nullptr, 'n'},
    {"serial_number", required_argument, nullptr, 'S'},
    {"help", no_argument, nullptr, 'h'},
    {"port", required_argument, nullptr, 'P'},
    {"list", no_argument, nullptr, 'l'},
    {"version", no_argument, nullptr, OPTION_VERSION},
    {"trace", required_argument, nullptr, OPTION_TRACE},
    {nullptr, 0, nullptr, 0},
};

// The options that act before anything else: --version wins wherever it
// stands, so that its output never depends on the other words, and --trace
// must begin before the first seam call. A silent scan of its own, over a
// copy, because getopt_long reorders the words it scans.
struct early_options {
    bool version = false;
    const char* trace = nullptr;  // the last --trace given
};

early_options scan_early_options(int argc, char** argv)
{
    std::vector<char*> words(argv, argv + argc);
    words.push_back(nullptr);
    optind = 0;
    opterr = 0;
    early_options e;
    for (int c; (c = getopt_long(argc, words.data(), SHORT_OPTIONS, LONG_OPTIONS, nullptr)) != -1;) {
        if (c == OPTION_VERSION)
            e.version = true;
        else if (c == OPTION_TRACE)
            e.trace = optarg;
    }
    return e;
}

// 0: parsed; 1: the process ends with the given status.
int parse_options(int argc, char** argv, run_options* o, int* status)
{
    optind = 0;  // a fresh scan, also when called more than once in a process
    opterr = 1;
    for (;;) {
        const int c = getopt_long(argc, argv, SHORT_OPTIONS, LONG_OPTIONS, nullptr);
        switch (c) {
        case -1:
            return 0;
        case 'i': o->image_path = optarg; break;
        case 'r': o->read_info = true; break;
        case 'd': o->force_dfu = true; break;
        case 'f': o->enable_tqp = true; break;
        case 'R': o->reset = true; break;
        case 's': o->reset_after_upgrade = false; break;
        case 'n': o->non_interactive = true; break;
        case 'S': o->serial_number = optarg; break;
        case 'P': o->port = optarg; break;
        case 'l': o->list = true; break;
        case OPTION_TRACE: break;  // begun before the run (scan_early_options)
        case 'h':
            print_usage(argv[0]);
            *status = print_success_banner(o->non_interactive);
            return 1;
        default:
            std::fflush(stderr);
            *status = print_failure_banner(o->non_interactive);
            return 1;
        }
    }
}

// What the run is to do, built once from the options.
struct run_request {
    run_mode mode;
    const std::uint8_t* image;  // null: no image (restart, read information)
    std::int32_t size;
    const char* serial;  // null or the serial filter
    bool restart;        // restart the device at the end (always, to restart)
};

// Prints the mode's heading and, for a file, loads it: false when the file
// could not be read (its message printed). *file_image: to be freed.
bool build_request(const run_options& o, run_request* r, std::uint8_t** file_image)
{
    *r = run_request{MODE_BUILTIN_UPGRADE, nullptr, 0, o.serial_number,
                     o.reset || o.reset_after_upgrade};
    *file_image = nullptr;
    if (o.reset) {
        r->mode = MODE_RESET;
    } else if (o.read_info) {
        r->mode = MODE_GET_INFO;
        std::puts("Get Info Mode");
        std::puts("=============\n");
    } else if (o.image_path) {
        r->mode = MODE_FILE_UPGRADE;
        std::puts("Upgrade Mode Override");
        std::puts("=====================\n");
        std::printf("Read file: <%s>...", o.image_path);
        *file_image = load_image_file(o.image_path, &r->size);
        if (!*file_image)
            return false;
        r->image = *file_image;
    } else {
        std::puts("Built-in Upgrade Mode");
        std::puts("=====================\n");
        std::printf("- Using built-in firmware image, %d bytes.\n\n", BUILTIN_IMAGE_SIZE);
        r->image = builtin_image;
        r->size = BUILTIN_IMAGE_SIZE;
    }
    std::fflush(stdout);
    return true;
}

enum transport { TRANSPORT_DFU, TRANSPORT_REPORT, TRANSPORT_TQP, TRANSPORT_REFUSED };

// A bridge speaks DFU only; a device that does not answer the report
// protocol's probe is taken to be in DFU mode, unless another program
// holds its vendor collection: the run leaves it to that program.
transport choose_transport(const run_options& o, usb_selection* selection, std::uint16_t product_id)
{
    if (product_id == BRIDGE_PRODUCT_ID) {
        if (o.enable_tqp)
            std::puts("Talking to a bridge, will ignore option --enable_tqp");
        return TRANSPORT_DFU;
    }
    usb_refusal refusal = USB_REFUSAL_NONE;
    if (o.force_dfu)
        return TRANSPORT_DFU;
    if (report_driver_probe(DEVICE_VENDOR_ID, product_id, selection, &refusal) != 0) {
        selection->refusal = refusal;
        return refusal == USB_REFUSAL_NONE ? TRANSPORT_DFU : TRANSPORT_REFUSED;
    }
    return o.enable_tqp ? TRANSPORT_TQP : TRANSPORT_REPORT;
}

// The printers' state for one run, handed down to the driver that uses it.
struct run_printers {
    dfu_printer dfu;
    report_printer report;
    log_printer log;
};

// Runs the request on the transport's driver: 0 or above is success.
int dispatch(transport t, const run_request& r, usb_selection* selection, std::uint16_t product_id,
             run_printers* printers)
{
    switch (t) {
    case TRANSPORT_TQP: {
        std::string connection = "USB";
        if (r.serial)
            connection += std::string(":") + r.serial;
        const int branch =
            tqp_branch(connection.c_str(), "Ovandrel/Flashtool", r.image, r.size, r.mode == MODE_RESET,
                       r.restart, selection, console_log, console_error, &printers->log);
        if (branch != TQP_BRANCH_FALLBACK)
            return branch;
        [[fallthrough]];  // TQP could not start: the report protocol runs instead
    }
    case TRANSPORT_REPORT:
        std::puts("flash-tool using USB HID interface\n");
        if (r.mode == MODE_RESET) {
            std::puts("Restarting System...");
            std::fflush(stdout);
            return report_driver_reset(DEVICE_VENDOR_ID, product_id, selection);
        }
        std::fflush(stdout);
        return report_driver_run(DEVICE_VENDOR_ID, product_id, selection, r.image, r.size, r.restart,
                                 &printers->report);
    case TRANSPORT_REFUSED:
        return -1;
    case TRANSPORT_DFU:
        std::puts("flash-tool using USB DFU interface\n");
        if (r.mode == MODE_RESET)
            std::puts("Restarting System...");
        std::fflush(stdout);
        return dfu_upgrade(selection, r.image, r.size, r.restart, &printers->dfu);
    }
    return -1;
}

// One line per controller: where it is, what it is, and what it serves.
int list_controllers(bool non_interactive)
{
    const std::vector<usb_list_entry> list = usb_list_controllers();
    for (const usb_list_entry& e : list) {
        const char* personality = e.product_id == DFU_MODE_PRODUCT_ID    ? "DFU mode"
                                  : e.product_id == BRIDGE_PRODUCT_ID ? "bridge"
                                                                      : "run-time";
        std::string served;
        if (e.dfu_on_winusb)
            served += ", DFU on WinUSB";
        if (e.bulk_on_winusb)
            served += ", bulk on WinUSB";
        if (e.vendor_hid)
            served += ", vendor HID";
        std::printf("%s  %.4x:%.4x  %s  v%.4x  serial \"%s\"  product \"%s\"  %s\n", e.location.c_str(), e.vendor_id,
                    e.product_id, personality, e.bcd_device, e.serial.c_str(), e.product.c_str(),
                    served.empty() ? "serves nothing" : served.c_str() + 2);
    }
    if (list.empty())
        std::puts("No Ovandrel device detected");
    std::puts("");
    std::fflush(stdout);
    return list.empty() ? print_failure_banner(non_interactive) : print_success_banner(non_interactive);
}

// A controller that is there but cannot be used is not missing: the run
// says why.
void report_refusal(usb_refusal refusal, const usb_selection& selection)
{
    switch (refusal) {
    case USB_REFUSAL_NONE:
        break;
    case USB_REFUSAL_HELD:
        console_error_line("\nERROR: The Ovandrel device is in use by another program.\n");
        break;
    case USB_REFUSAL_NO_DRIVER: {
        const std::string text = "\nERROR: The Ovandrel device found at " + selection.refused_at +
                                 " cannot be used: its DFU interface needs the WinUSB driver from flash-tool.inf"
                                 " (see docs/windows.md).\n";
        console_error_line(text.c_str());
        break;
    }
    }
}

// The run itself, between the early options and the trace's end.
int run(int argc, char** argv)
{
    quick_edit_off();
    print_banner();

    run_options o;
    int status = 0;
    if (parse_options(argc, argv, &o, &status))
        return status;
    if (o.list)
        return list_controllers(o.non_interactive);

    run_request request;
    std::uint8_t* file_image = nullptr;
    if (!build_request(o, &request, &file_image))
        return print_failure_banner(o.non_interactive);

    int result = -1;
    usb_selection selection = usb_selection_of(o.serial_number, o.port);
    usb_refusal refusal = USB_REFUSAL_NONE;
    const std::uint16_t product_id = usb_device_probe(&selection, &refusal);
    if (product_id == 0 && refusal != USB_REFUSAL_NONE) {
        report_refusal(refusal, selection);
    } else if (product_id == 0) {
        std::puts("No Ovandrel device detected\n");
    } else {
        run_printers printers;
        result = dispatch(choose_transport(o, &selection, product_id), request, &selection, product_id, &printers);
        if (result < 0)
            report_refusal(selection.refusal, selection);
    }

    std::free(file_image);
    return result >= 0 ? print_success_banner(o.non_interactive)
                       : print_failure_banner(o.non_interactive);
}

}  // namespace

int flash_tool_main(int argc, char** argv)
{
    // Error lines must appear where they are written. The Windows C runtime
    // buffers stderr when it is a pipe or a file, which would move them to
    // the end of a captured log.
    std::setvbuf(stderr, nullptr, _IONBF, 0);
    const early_options early = scan_early_options(argc, argv);
    if (early.version) {
        std::printf("flash-tool %s\n", FLASH_TOOL_VERSION);
        std::fflush(stdout);
        return 0;
    }
    if (early.trace) {
        std::string error;
        if (!trace_start(early.trace, FLASH_TOOL_VERSION, argc, argv, &error)) {
            std::fprintf(stderr, "flash-tool: %s\n", error.c_str());
            return 1;
        }
    }
    const int status = run(argc, argv);
    trace_stop(status);
    return status;
}
