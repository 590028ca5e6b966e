// flash-tool --json: standard output carries one JSON object a line in place
// of the console text, for a line's control software: the start, the
// controller chosen (or, with --list, each one attached), each phase with its
// time, and one result with the text a person would have read. The schema
// is docs/flash-tool-json.schema.json (docs/station.md).
#pragma once

#include "base/run_events.h"

struct usb_list_entry;
struct run_json;

// Starts it: the console text is caught from here on for the result, and the
// start line is written. Null, with a message on standard error, when the
// text cannot be caught.
run_json* run_json_begin(int argc, char** argv);
// The record the drivers and printers report to; null for a null run_json.
const run_events* run_json_events(run_json* j);
// A failure the front end itself found; the first reason given is the run's.
void run_json_failed(run_json* j, run_reason reason);
// A controller: the one the run chose, with its transport ("dfu", "report",
// "tqp"), or one of --list's (transport null).
void run_json_controller(run_json* j, const usb_list_entry& controller, const char* transport);
// Ends it: the console back as it was, and the result line. Returns status.
int run_json_end(run_json* j, int status);
// Each of these does nothing for a null run_json.
