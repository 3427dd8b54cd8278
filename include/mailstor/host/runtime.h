// Start-up of the runtime library for a module (the host's _CRT_init).
#pragma once

#include "mailstor/export.h"

MAILSTOR_API_BEGIN

// Readies the runtime library for the calling module: 0 when it is ready, -1
// when it failed. The C and C++ runtimes of Linux are started by the loader
// before a library's constructors run, so there is nothing left to do here;
// the step stays so that a module's attach has one place that can refuse.
int HostRuntimeInit();

MAILSTOR_API_END
