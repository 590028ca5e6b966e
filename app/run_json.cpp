#include "app/run_json.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#define ft_dup _dup
#define ft_dup2 _dup2
#define ft_close _close
#define ft_write _write
#define ft_fileno _fileno
#else
#include <unistd.h>
#define ft_dup dup
#define ft_dup2 dup2
#define ft_close close
#define ft_write write
#define ft_fileno fileno
#endif

#include "base/safe_text.h"
#include "platform/platform.h"
#include "usb/ids.h"
#include "usb/usb_list.h"

struct run_json {
    int out = -1;        // the real standard output: the JSON lines
    int saved_err = -1;  // the real standard error
    std::FILE* text = nullptr;  // where the console text goes meanwhile
    std::uint64_t start_ms = 0;
    bool failed = false;
    run_reason reason = RUN_OK;
    std::uint64_t phase_start_ms[RUN_PHASE_RESTART + 1] = {};
    int percent[RUN_PHASE_RESTART + 1] = {};
    run_events events;
};

namespace {

const char* const PHASE_NAMES[] = {"wait", "detach", "transfer", "program", "restart"};
const char* const REASON_NAMES[] = {
    "ok",         "bad_arguments", "image_unreadable", "no_controller", "busy",
    "no_permission", "no_driver",  "transfer_failed",  "refused",       "did_not_restart",
    "restarted_in_upgrade_mode",   "lost",             "failed",
};

std::uint64_t elapsed(const run_json* j) { return plat_tick_count_ms() - j->start_ms; }

void write_line(run_json* j, nlohmann::ordered_json line)
{
    line["t_ms"] = elapsed(j);
    // Text that is not UTF-8 has been made so before it got here; replace
    // is the last guard, never a throw.
    const std::string text = line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
    std::size_t done = 0;
    while (done < text.size()) {
        const auto n = ft_write(j->out, text.data() + done, static_cast<unsigned>(text.size() - done));
        if (n <= 0)
            return;  // a closed pipe: the console text still decides nothing
        done += static_cast<std::size_t>(n);
    }
}

void note_failure(run_json* j, run_reason reason)
{
    if (reason == RUN_OK || j->failed)
        return;
    j->failed = true;
    j->reason = reason;
}

void on_begin(void* context, run_phase phase)
{
    auto* j = static_cast<run_json*>(context);
    j->phase_start_ms[phase] = elapsed(j);
    j->percent[phase] = -1;
    write_line(j, {{"event", "phase"}, {"phase", PHASE_NAMES[phase]}, {"state", "begin"}});
}

void on_end(void* context, run_phase phase, run_reason result)
{
    auto* j = static_cast<run_json*>(context);
    note_failure(j, result);
    write_line(j, {{"event", "phase"},
                   {"phase", PHASE_NAMES[phase]},
                   {"state", "end"},
                   {"result", REASON_NAMES[result]},
                   {"duration_ms", elapsed(j) - j->phase_start_ms[phase]}});
}

void on_progress(void* context, run_phase phase, int percent)
{
    auto* j = static_cast<run_json*>(context);
    percent = percent < 0 ? 0 : percent > 100 ? 100 : percent;
    if (percent == j->percent[phase])
        return;
    j->percent[phase] = percent;
    write_line(j, {{"event", "progress"}, {"phase", PHASE_NAMES[phase]}, {"percent", percent}});
}

void on_failed(void* context, run_reason reason) { note_failure(static_cast<run_json*>(context), reason); }

// A file for the console text that goes when it is closed.
std::FILE* text_file()
{
#ifdef _WIN32
    // tmpfile() would make it in the drive's root, which a user may not write.
    wchar_t* name = _wtempnam(nullptr, L"flash-tool-");
    if (!name)
        return nullptr;
    std::FILE* f = _wfopen(name, L"w+bTD");
    std::free(name);
    return f;
#else
    return std::tmpfile();
#endif
}

std::string hex4(unsigned value)
{
    char text[8];
    std::snprintf(text, sizeof text, "%.4x", value & 0xFFFFu);
    return text;
}

std::string caught_text(std::FILE* f)
{
    std::string text;
    std::rewind(f);
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;)
        text.append(buffer, n);
#ifdef _WIN32
    // The console's line ends, as the text streams wrote them.
    std::string folded;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n'))
            folded += text[i];
    text.swap(folded);
#endif
    return text;
}

}  // namespace

run_json* run_json_begin(int argc, char** argv)
{
    std::fflush(stdout);
    std::fflush(stderr);
    std::FILE* text = text_file();
    if (!text) {
        std::fputs("flash-tool: --json: no file for the console text\n", stderr);
        return nullptr;
    }
    auto* j = new run_json;
    j->text = text;
    j->out = ft_dup(1);
    j->saved_err = ft_dup(2);
#ifdef _WIN32
    _setmode(j->out, _O_BINARY);  // LF-ended lines on every platform
#endif
    ft_dup2(ft_fileno(text), 1);
    ft_dup2(ft_fileno(text), 2);
    j->events.begin = on_begin;
    j->events.end = on_end;
    j->events.progress = on_progress;
    j->events.failed = on_failed;
    j->events.context = j;
    j->start_ms = plat_tick_count_ms();
    nlohmann::ordered_json arguments = nlohmann::ordered_json::array();
    for (int i = 1; i < argc; ++i)
        arguments.push_back(safe_text_utf8(argv[i]));
    write_line(j, {{"event", "start"}, {"program", "flash-tool"}, {"version", FLASH_TOOL_VERSION}, {"arguments", arguments}});
    return j;
}

const run_events* run_json_events(run_json* j) { return j ? &j->events : nullptr; }

void run_json_failed(run_json* j, run_reason reason)
{
    if (j)
        note_failure(j, reason);
}

void run_json_controller(run_json* j, const usb_list_entry& e, const char* transport)
{
    if (!j)
        return;
    const char* personality = e.product_id == DFU_MODE_PRODUCT_ID    ? "DFU mode"
                              : e.product_id == BRIDGE_PRODUCT_ID ? "bridge"
                                                                  : "run-time";
    nlohmann::ordered_json served = nlohmann::ordered_json::array();
    if (e.dfu_on_winusb)
        served.push_back("DFU on WinUSB");
    if (e.bulk_on_winusb)
        served.push_back("bulk on WinUSB");
    if (e.vendor_hid)
        served.push_back("vendor HID");
    nlohmann::ordered_json line = {{"event", "controller"},
                           {"location", safe_text_utf8(e.location)},
                           {"vendor_id", hex4(e.vendor_id)},
                           {"product_id", hex4(e.product_id)},
                           {"release", hex4(e.bcd_device)},
                           {"serial", safe_text_utf8(e.serial)},
                           {"product", safe_text_utf8(e.product)},
                           {"personality", personality},
                           {"interfaces", served}};
    line["transport"] = transport ? nlohmann::ordered_json(transport) : nlohmann::ordered_json(nullptr);
    write_line(j, line);
}

int run_json_end(run_json* j, int status)
{
    if (!j)
        return status;
    std::fflush(stdout);
    std::fflush(stderr);
    const std::string text = caught_text(j->text);
    if (status != 0 && !j->failed)
        note_failure(j, RUN_FAILED);
    write_line(j, {{"event", "result"},
                   {"success", status == 0},
                   {"exit_status", status},
                   {"reason", status == 0 ? "ok" : REASON_NAMES[j->reason]},
                   {"text", safe_text_utf8(text)}});
    ft_dup2(j->out, 1);
    ft_dup2(j->saved_err, 2);
    ft_close(j->out);
    ft_close(j->saved_err);
    std::fclose(j->text);
    delete j;
    return status;
}
