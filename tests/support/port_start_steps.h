// The start of a port device made by its own steps, for tests and benchmarks that run before the
// Plug and Play start request is handled: configuring the handset, the port record's locks,
// timers, DPCs and start defaults, the emulated UART brought to the settings with DTR and RTS
// down, the COM name published, the notification reader started, and the port marked started.
#pragma once

#include "platform/kernel.h"

// PASSIVE_LEVEL. The first failing step's status; the port is not started then.
NTSTATUS StartPortWithStartSteps(PDEVICE_OBJECT Port);
