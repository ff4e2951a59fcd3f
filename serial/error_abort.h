// The error abort: with SERIAL_ERROR_ABORT, a line error or a receive-buffer overrun ends every
// read and write. New requests are refused by the admission's error-abort rule until
// IOCTL_SERIAL_GET_COMMSTATUS has cleared the errors.
#pragma once

#include "driver/port_extension.h"

// Context: the port. Cancels every queued and current write and read, the newest first.
VOID NTAPI ErrorAbortDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2);
