// Abort and reset of one of the port's recorded pipes.
#pragma once

#include "platform/kernel.h"
#include "platform/usb.h"

struct PortExtension;

// Ends every transfer the bus driver holds on Pipe; on the systems after Windows 2000 the pipe is
// then reset as well, and that result is returned. Otherwise STATUS_SUCCESS, whatever the abort
// gave. A pipe without a handle was never opened: nothing is sent and the result is
// STATUS_SUCCESS.
NTSTATUS AbortPipe(PortExtension* Port, PUSBD_PIPE_INFORMATION Pipe);

// Resets Pipe; STATUS_INSUFFICIENT_RESOURCES for a missing pipe or one without a handle.
NTSTATUS ResetPipe(PortExtension* Port, PUSBD_PIPE_INFORMATION Pipe);
