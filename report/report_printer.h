// The report-protocol printer: turns the report commands' progress events
// into the console's dots and lines.
#pragma once

#include "base/run_events.h"
#include "report/report_commands.h"

// Owned by the run and handed down to the report driver. The protocol
// makes one transfer per run, so the counter starts at 0 and stays.
struct report_printer {
    int dots = 0;
    const run_events* events = nullptr;  // the run's (--json), or null
};

// A progress_fn; context is the run's report_printer.
int report_progress_printer(void* context, int event, int arg);
