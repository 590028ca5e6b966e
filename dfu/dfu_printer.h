// The DFU printer: turns the DFU engine's events into the console's dots
// and lines, and remembers whether one of them reported a failure.
#pragma once

#include <cstdint>

#include "base/run_events.h"
#include "dfu/dfu_engine.h"

// Owned by the run and handed down to the DFU driver.
struct dfu_printer {
    int dots = 0;                // the percentage up to which dots are printed
    bool failure_reported = false;  // set by failure events, never cleared
    // The run's events (--json), or null; and which of its phases is under way.
    const run_events* events = nullptr;
    bool in_transfer = false;
    bool in_program = false;
    bool in_detach = false;
};

// A dfu_progress_fn; context is the run's dfu_printer.
int dfu_progress_printer(void* context, dfu_handle* handle, int event, std::intptr_t arg);
