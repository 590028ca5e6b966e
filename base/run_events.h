// What a run tells a line's control software besides its console text
// (flash-tool --json): each phase as it begins and ends, the transfer's
// percentage, and why the run failed, in one fixed vocabulary. The drivers
// and printers report through the run's record; a null record, or one
// without callbacks, reports nothing.
#pragma once

enum run_phase {
    RUN_PHASE_WAIT,      // for the controller to be there
    RUN_PHASE_DETACH,    // from its firmware into DFU mode
    RUN_PHASE_TRANSFER,  // the image, with its percentage
    RUN_PHASE_PROGRAM,   // the controller writing it into its flash
    RUN_PHASE_RESTART,   // back into its firmware, and the wait for it
};

enum run_reason {
    RUN_OK,
    RUN_BAD_ARGUMENTS,
    RUN_IMAGE_UNREADABLE,
    RUN_NO_CONTROLLER,
    RUN_BUSY,                       // another program holds the controller
    RUN_NO_PERMISSION,              // the controller (or its lock) may not be used by this user
    RUN_NO_DRIVER,                  // attached, but nothing of it is served
    RUN_TRANSFER_FAILED,            // an exchange with the controller failed
    RUN_REFUSED,                    // the controller refused a request or the image
    RUN_DID_NOT_RESTART,
    RUN_RESTARTED_IN_UPGRADE_MODE,
    RUN_LOST,                       // it left the bus, or did not come back
    RUN_FAILED,                     // any other failure
};

struct run_events {
    void (*begin)(void* context, run_phase phase) = nullptr;
    // result: RUN_OK, or why the phase failed (which the run then fails for).
    void (*end)(void* context, run_phase phase, run_reason result) = nullptr;
    void (*progress)(void* context, run_phase phase, int percent) = nullptr;
    // A failure outside any phase; the first reason given is the run's.
    void (*failed)(void* context, run_reason reason) = nullptr;
    void* context = nullptr;
};

inline void run_events_begin(const run_events* e, run_phase phase)
{
    if (e && e->begin)
        e->begin(e->context, phase);
}

inline void run_events_end(const run_events* e, run_phase phase, run_reason result)
{
    if (e && e->end)
        e->end(e->context, phase, result);
}

inline void run_events_progress(const run_events* e, run_phase phase, int percent)
{
    if (e && e->progress)
        e->progress(e->context, phase, percent);
}

inline void run_events_failed(const run_events* e, run_reason reason)
{
    if (e && e->failed)
        e->failed(e->context, reason);
}
