// The port's two ways of sending a USB request block to the bus driver below it, and the pieces
// every URB sender shares.
#pragma once

#include "platform/kernel.h"
#include "platform/usb.h"

struct PortExtension;

// Sends Urb to LowerDevice. Below DISPATCH_LEVEL it waits at most 1 second; a request held
// longer is cancelled and, once its IRP has come back, gives STATUS_IO_TIMEOUT, unless it
// completed on its own before the cancel reached it: then its own status. At
// DISPATCH_LEVEL it returns STATUS_PENDING at once, whatever the bus driver did, and the
// completion frees the URB. For every other result the caller still owns the URB.
NTSTATUS SubmitUrb(PortExtension* Port, PURB Urb);

// Sends Urb and waits without limit; PASSIVE_LEVEL only (above it STATUS_UNSUCCESSFUL and nothing
// is sent). The URB always stays with the caller.
NTSTATUS SubmitUrbAndWait(PortExtension* Port, PURB Urb);

// A zeroed URB of Length bytes from non-paged pool with its header filled, or NULL.
PURB AllocateUrb(ULONG Length, USHORT Function);

// Points the next stack location of Irp at the bus driver's URB submission, completing into
// Routine for success, error and cancel.
void PrepareUrbIrp(PIRP Irp, PURB Urb, PIO_COMPLETION_ROUTINE Routine, PVOID Context);
