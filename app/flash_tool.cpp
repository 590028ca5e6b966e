#include "app/flash_tool.h"

#include <getopt.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "app/image.h"
#include "app/run_json.h"
#include "base/console.h"
#include "base/safe_text.h"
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
#include "usb/usb_wait.h"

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
    std::uint32_t wait_seconds = 0;  // --wait: how long a run waits for a controller to arrive
};

// --wait's bound: a day.
constexpr std::uint32_t WAIT_SECONDS_MAX = 86400;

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
constexpr int OPTION_JSON = 0x102;
constexpr int OPTION_WAIT = 0x103;

const char* const SHORT_OPTIONS = "i:rdfRsnS:hP:l";

// The options that write a file: a replay leaves them out.
bool writes_a_file(int option) { return option == OPTION_TRACE; }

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
    {"json", no_argument, nullptr, OPTION_JSON},
    {"wait", required_argument, nullptr, OPTION_WAIT},
    {nullptr, 0, nullptr, 0},
};

// How option parsing ended: the run goes on, or the process ends.
enum parse_end { PARSE_DONE, PARSE_HELP, PARSE_BAD, PARSE_EMPTY_SELECTION, PARSE_BAD_WAIT };

// --wait's argument: decimal digits only, at most WAIT_SECONDS_MAX.
bool parse_wait_seconds(const char* text, std::uint32_t* seconds)
{
    std::uint64_t value = 0;
    if (!text || !*text)
        return false;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9')
            return false;
        value = value * 10 + static_cast<std::uint64_t>(*p - '0');
        if (value > WAIT_SECONDS_MAX)
            return false;
    }
    *seconds = static_cast<std::uint32_t>(value);
    return true;
}

// One option into the run's options, as the run acts on them: left to
// right, up to -h or a bad one. An empty -S or -P would select nothing (or,
// for -P, whichever controller comes first): a bad argument, too.
parse_end apply_option(int c, char* arg, run_options* o)
{
    switch (c) {
    case 'i': o->image_path = arg; break;
    case 'r': o->read_info = true; break;
    case 'd': o->force_dfu = true; break;
    case 'f': o->enable_tqp = true; break;
    case 'R': o->reset = true; break;
    case 's': o->reset_after_upgrade = false; break;
    case 'n': o->non_interactive = true; break;
    case 'S':
        o->serial_number = arg;
        return *arg ? PARSE_DONE : PARSE_EMPTY_SELECTION;
    case 'P':
        o->port = arg;
        return *arg ? PARSE_DONE : PARSE_EMPTY_SELECTION;
    case 'l': o->list = true; break;
    case OPTION_VERSION: break;  // acted on before the run (scan_early_options)
    case OPTION_TRACE: break;    // begun before the run (scan_early_options)
    case OPTION_JSON: break;     // likewise
    case OPTION_WAIT: return parse_wait_seconds(arg, &o->wait_seconds) ? PARSE_DONE : PARSE_BAD_WAIT;
    case 'h': return PARSE_HELP;
    default: return PARSE_BAD;
    }
    return PARSE_DONE;
}

run_mode mode_of(const run_options& o)
{
    if (o.reset)
        return MODE_RESET;
    if (o.read_info)
        return MODE_GET_INFO;
    return o.image_path ? MODE_FILE_UPGRADE : MODE_BUILTIN_UPGRADE;
}

// The options that act before anything else: --version wins wherever it
// stands, so that its output never depends on the other words, and --trace
// must begin before the first seam call, but after the image is read. A
// silent scan of its own, over a copy, because getopt_long reorders the
// words it scans; the run parses the same words again, aloud.
struct early_options {
    bool version = false;
    const char* trace = nullptr;          // the last --trace given
    bool json = false;                    // --json: it must catch the console from the start
    std::vector<const char*> image_paths; // every -i, wherever it stands
    run_options run;                      // what the run will parse
    bool run_parsed = false;              // the run gets past its options
};

early_options scan_early_options(int argc, char** argv)
{
    std::vector<char*> words(argv, argv + argc);
    words.push_back(nullptr);
    optind = 0;
    opterr = 0;
    early_options e;
    bool stopped = false;
    for (int c; (c = getopt_long(argc, words.data(), SHORT_OPTIONS, LONG_OPTIONS, nullptr)) != -1;) {
        if (c == OPTION_VERSION)
            e.version = true;
        else if (c == OPTION_TRACE)
            e.trace = optarg;
        else if (c == 'i')
            e.image_paths.push_back(optarg);
        else if (c == OPTION_JSON)
            e.json = true;
        if (!stopped)
            stopped = apply_option(c, optarg, &e.run) != PARSE_DONE;
    }
    e.run_parsed = !stopped;
    return e;
}

// 0: parsed; 1: the process ends with the given status.
int parse_options(int argc, char** argv, run_options* o, int* status)
{
    optind = 0;  // a fresh scan, also when called more than once in a process
    opterr = 1;
    for (int c; (c = getopt_long(argc, argv, SHORT_OPTIONS, LONG_OPTIONS, nullptr)) != -1;) {
        switch (apply_option(c, optarg, o)) {
        case PARSE_DONE:
            break;
        case PARSE_HELP:
            print_usage(argv[0]);
            *status = print_success_banner(o->non_interactive);
            return 1;
        case PARSE_EMPTY_SELECTION:
            std::fflush(stdout);
            std::fprintf(stderr, c == 'S' ? "%s: the serial number (-S) is empty\n" : "%s: the port (-P) is empty\n",
                         argv[0]);
            print_usage(argv[0]);
            *status = print_failure_banner(o->non_interactive);
            return 1;
        case PARSE_BAD:
            std::fflush(stderr);
            *status = print_failure_banner(o->non_interactive);
            return 1;
        case PARSE_BAD_WAIT:
            std::fflush(stdout);
            std::fprintf(stderr, "%s: --wait takes a number of seconds from 0 to %u, not '%s'\n", argv[0],
                         WAIT_SECONDS_MAX, optarg);
            *status = print_failure_banner(o->non_interactive);
            return 1;
        }
    }
    return 0;
}

// What the run is to do, built once from the options.
struct run_request {
    run_mode mode;
    const std::uint8_t* image;  // null: no image (restart, read information)
    std::int32_t size;
    const char* serial;  // null or the serial filter
    bool restart;        // restart the device at the end (always, to restart)
};

// Prints the mode's heading and, for a file, what became of the image
// read before the run (image): false when it cannot be flashed (its
// message printed).
bool build_request(const run_options& o, const image_file& image, run_request* r)
{
    *r = run_request{mode_of(o), nullptr, 0, o.serial_number, o.reset || o.reset_after_upgrade};
    switch (r->mode) {
    case MODE_RESET:
        break;
    case MODE_GET_INFO:
        std::puts("Get Info Mode");
        std::puts("=============\n");
        break;
    case MODE_FILE_UPGRADE:
        std::puts("Upgrade Mode Override");
        std::puts("=====================\n");
        std::printf("Read file: <%s>...", o.image_path);
        if (!image_file_report(o.image_path, image))
            return false;
        r->image = image.data;
        r->size = image.size;
        break;
    case MODE_BUILTIN_UPGRADE:
        std::puts("Built-in Upgrade Mode");
        std::puts("=====================\n");
        std::printf("- Using built-in firmware image, %d bytes.\n\n", BUILTIN_IMAGE_SIZE);
        r->image = builtin_image;
        r->size = BUILTIN_IMAGE_SIZE;
        break;
    }
    std::fflush(stdout);
    return true;
}

enum transport { TRANSPORT_DFU, TRANSPORT_REPORT, TRANSPORT_TQP, TRANSPORT_REFUSED };

// A bridge speaks DFU only; a device that does not answer the report
// protocol's probe is taken to be in DFU mode, unless its vendor collection
// was there but refused (held by another program, or refused to the run's
// user): the run names the refusal.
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
    // --json: where the run reports, and the controller it chose.
    run_json* json = nullptr;
    usb_list_entry controller;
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
        const int branch = tqp_branch(connection.c_str(), "Ovandrel/Flashtool", r.image, r.size,
                                      r.mode == MODE_RESET, r.restart, selection, console_log, console_error,
                                      &printers->log, run_json_events(printers->json));
        if (branch != TQP_BRANCH_FALLBACK)
            return branch;
        run_json_controller(printers->json, printers->controller, "report");
        [[fallthrough]];  // TQP could not start: the report protocol runs instead
    }
    case TRANSPORT_REPORT:
        std::puts("flash-tool using USB HID interface\n");
        if (r.mode == MODE_RESET) {
            std::puts("Restarting System...");
            std::fflush(stdout);
            return report_driver_reset(DEVICE_VENDOR_ID, product_id, selection, run_json_events(printers->json));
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
int list_controllers(bool non_interactive, run_json* json)
{
    const std::vector<usb_list_entry> list = usb_list_controllers();
    for (const usb_list_entry& e : list) {
        run_json_controller(json, e, nullptr);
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
        // The controller's strings are data: shown, never obeyed by the terminal.
        std::printf("%s  %.4x:%.4x  %s  v%.4x  serial \"%s\"  product \"%s\"  %s\n", e.location.c_str(), e.vendor_id,
                    e.product_id, personality, e.bcd_device, safe_text_console(e.serial, false).c_str(),
                    safe_text_console(e.product, false).c_str(), served.empty() ? "serves nothing" : served.c_str() + 2);
    }
    if (list.empty()) {
        run_json_failed(json, RUN_NO_CONTROLLER);
        std::puts("No Ovandrel device detected");
    }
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
    case USB_REFUSAL_NO_LOCK:
        // Without its lock a run could not keep other runs off the controller.
        console_error_line("\nERROR: The Ovandrel device cannot be locked for this run.\n");
        break;
    case USB_REFUSAL_PERMISSION:
        console_error_line("\nERROR: Permission to use the Ovandrel device was refused; the flash-tool udev rule "
                           "grants it (see docs/linux.md).\n");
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

// --json: a refusal in the run's words.
run_reason refusal_reason(usb_refusal refusal, const usb_selection& selection)
{
    if (refusal == USB_REFUSAL_HELD)
        return RUN_BUSY;
    if (refusal == USB_REFUSAL_PERMISSION)
        return RUN_NO_PERMISSION;
    if (refusal == USB_REFUSAL_NO_DRIVER)
        return RUN_NO_DRIVER;
    return selection.lock_error == PLAT_ERROR_ACCESS_DENIED ? RUN_NO_PERMISSION : RUN_FAILED;
}

void print_wait_dot(void*)
{
    std::fputs(".", stdout);
    std::fflush(stdout);
}

// A run that names no controller waits past the ones other runs hold, for
// any free one; it remembers having seen them, for the report.
bool accept_free(void* context, std::uint16_t product_id, usb_refusal* refusal)
{
    if (*refusal == USB_REFUSAL_HELD) {
        *static_cast<bool*>(context) = true;
        *refusal = USB_REFUSAL_NONE;
    }
    return product_id != 0;
}

// --wait: a run with no controller yet waits up to `seconds` for one (the
// selected one, or any free one) with the wait line of the other waits.
std::uint16_t wait_for_controller(usb_selection* selection, std::uint32_t seconds, usb_refusal* refusal,
                                  const run_events* events)
{
    bool held_seen = *refusal == USB_REFUSAL_HELD;
    std::fputs("Waiting for Ovandrel device to appear.", stdout);
    std::fflush(stdout);
    run_events_begin(events, RUN_PHASE_WAIT);
    usb_wait wait;
    wait.selection = selection;
    wait.pause_ms = USB_WAIT_PERIOD_MS;  // the run's own probe has just missed
    wait.attempts = seconds * 1000 / USB_WAIT_PERIOD_MS;
    wait.timeout_ms = seconds * 1000;
    wait.missed = print_wait_dot;
    if (!usb_selection_names_controller(selection)) {
        wait.accept = accept_free;
        wait.context = &held_seen;
    }
    const usb_wait_result seen = usb_wait_for_device(wait);
    if (seen.found)
        std::printf(" [OK - %.4x:%.4x]\n", DEVICE_VENDOR_ID, seen.product_id);
    else
        std::puts(" [FAIL]");
    std::fflush(stdout);
    *refusal = seen.found ? USB_REFUSAL_NONE
               : seen.refusal != USB_REFUSAL_NONE ? seen.refusal
               : held_seen ? USB_REFUSAL_HELD
                           : USB_REFUSAL_NONE;
    run_events_end(events, RUN_PHASE_WAIT,
                   seen.found                         ? RUN_OK
                   : *refusal != USB_REFUSAL_NONE ? refusal_reason(*refusal, *selection)
                                                      : RUN_NO_CONTROLLER);
    return seen.found ? seen.product_id : 0;
}

// --json: what the run found of the controller at its location.
usb_list_entry chosen_controller(const usb_selection& selection, std::uint16_t product_id)
{
    for (const usb_list_entry& e : usb_list_controllers())
        if (e.location == selection.followed)
            return e;
    usb_list_entry e;
    e.location = selection.followed;
    e.vendor_id = DEVICE_VENDOR_ID;
    e.product_id = product_id;
    return e;
}

// --json: why no controller was found, when none was held.
run_reason missing_reason()
{
    const std::vector<usb_list_entry> list = usb_list_controllers();
    for (const usb_list_entry& e : list)
        if (e.dfu_on_winusb || e.bulk_on_winusb || e.vendor_hid)
            return RUN_NO_CONTROLLER;
    return list.empty() ? RUN_NO_CONTROLLER : RUN_NO_DRIVER;
}

const char* transport_name(transport t)
{
    return t == TRANSPORT_DFU ? "dfu" : t == TRANSPORT_REPORT ? "report" : "tqp";
}


// The run itself, between the early options and the trace's end. image:
// the file read before the run, in the file upgrade mode; freed here.
// json: the run's --json output, or null.
int run(int argc, char** argv, image_file* image, run_json* json)
{
    quick_edit_off();
    print_banner();

    run_options o;
    // A line's control software presses no key.
    if (json)
        o.non_interactive = true;
    int status = 0;
    if (parse_options(argc, argv, &o, &status)) {
        if (status != 0)
            run_json_failed(json, RUN_BAD_ARGUMENTS);
        return status;
    }
    if (o.list)
        return list_controllers(o.non_interactive, json);

    run_request request;
    if (!build_request(o, *image, &request)) {
        run_json_failed(json, RUN_IMAGE_UNREADABLE);
        image_file_free(image);
        return print_failure_banner(o.non_interactive);
    }

    int result = -1;
    usb_selection selection = usb_selection_of(o.serial_number, o.port);
    usb_refusal refusal = USB_REFUSAL_NONE;
    std::uint16_t product_id = usb_device_probe(&selection, &refusal);
    if (product_id == 0 && o.wait_seconds > 0 &&
        (refusal == USB_REFUSAL_NONE || (refusal == USB_REFUSAL_HELD && !usb_selection_names_controller(&selection))))
        product_id = wait_for_controller(&selection, o.wait_seconds, &refusal, run_json_events(json));
    if (product_id == 0 && refusal != USB_REFUSAL_NONE) {
        run_json_failed(json, refusal_reason(refusal, selection));
        report_refusal(refusal, selection);
    } else if (product_id == 0) {
        if (json)
            run_json_failed(json, missing_reason());
        std::puts("No Ovandrel device detected\n");
    } else {
        run_printers printers;
        printers.json = json;
        printers.dfu.events = printers.report.events = run_json_events(json);
        const transport t = choose_transport(o, &selection, product_id);
        if (json && t != TRANSPORT_REFUSED) {
            printers.controller = chosen_controller(selection, product_id);
            run_json_controller(json, printers.controller, transport_name(t));
        }
        result = dispatch(t, request, &selection, product_id, &printers);
        if (result < 0 && selection.refusal != USB_REFUSAL_NONE) {
            run_json_failed(json, refusal_reason(selection.refusal, selection));
            report_refusal(selection.refusal, selection);
        }
    }

    usb_selection_release(&selection);
    image_file_free(image);
    return result >= 0 ? print_success_banner(o.non_interactive)
                       : print_failure_banner(o.non_interactive);
}

// The image path, of those given, that names the same file as the trace
// path (by any path or link): writing the trace would destroy it. Null when
// none does.
const char* image_named_by_trace(const char* trace, const std::vector<const char*>& images)
{
    for (const char* image : images) {
        std::error_code ec;
        try {
            if (std::filesystem::equivalent(trace, image, ec))
                return image;
        } catch (const std::exception&) {
            // A name the system cannot convert names no file the trace could reach.
        }
    }
    return nullptr;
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
    // The image is read before anything is written, and the run flashes
    // what was read then.
    image_file image;
    if (early.run_parsed && !early.run.list && mode_of(early.run) == MODE_FILE_UPGRADE)
        image = image_file_read(early.run.image_path);
    if (early.trace) {
        std::string error;
        if (const char* named = image_named_by_trace(early.trace, early.image_paths))
            error = std::string("cannot write the trace file '") + early.trace + "': it is the image file '" + named +
                    "'";
        if (!error.empty() || !trace_start(early.trace, FLASH_TOOL_VERSION, argc, argv, &error)) {
            std::fprintf(stderr, "flash-tool: %s\n", error.c_str());
            image_file_free(&image);
            return 1;
        }
    }
    run_json* json = nullptr;
    if (early.json && !(json = run_json_begin(argc, argv))) {
        trace_stop(1);
        image_file_free(&image);
        return 1;
    }
    const int status = run_json_end(json, run(argc, argv, &image, json));
    trace_stop(status);
    image_file_free(&image);
    return status;
}

std::vector<std::string> flash_tool_replay_words(const std::vector<std::string>& recorded)
{
    // The parser itself says which words an option took, as in the run: the
    // option's word, and its argument's when that is the next word.
    std::vector<std::string> words = recorded;
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    std::set<const char*> dropped;
    optind = 0;
    opterr = 0;
    const int argc = static_cast<int>(words.size());
    for (int c; argc > 0 && (c = getopt_long(argc, argv.data(), SHORT_OPTIONS, LONG_OPTIONS, nullptr)) != -1;) {
        if (!writes_a_file(c))
            continue;
        dropped.insert(argv[optind - 1]);
        if (optarg == argv[optind - 1] && optind >= 2)
            dropped.insert(argv[optind - 2]);
    }
    std::vector<std::string> kept;
    for (std::string& w : words)
        if (!dropped.count(w.data()))
            kept.push_back(w);
    return kept;
}
