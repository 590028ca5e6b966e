// The console sinks that the front end installs into a TQP connection:
// notices with the "LOG:" prefix once per line, errors with "ERROR:".
#pragma once

#include "tqp/tqp_connection.h"

// Owned by the run; the context of both sinks.
struct log_printer {
    // Printed before console_log's next output: "LOG:" at a line's start.
    const char* pending_prefix = "LOG:";
};

int console_log(void* context, const char* format, ...) __attribute__((format(printf, 2, 3)));
int console_error(void* context, const char* format, ...) __attribute__((format(printf, 2, 3)));
