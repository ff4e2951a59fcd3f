// Requests held while a stop is pending, and their re-dispatch at restart.
#pragma once

#include "driver/port_extension.h"

// Holds a request in StalledQueue with CancelStalled as its cancel routine and returns
// STATUS_PENDING, or STATUS_CANCELLED (stored in the request) when it is cancelled already.
// A stalled request holds no share of PendingCount.
NTSTATUS StallRequest(PIRP Irp, PortExtension* Port);
// Cancel routine of a stalled request: completes it with STATUS_CANCELLED and 0 bytes.
VOID NTAPI CancelStalled(PDEVICE_OBJECT DeviceObject, PIRP Irp);
// Hands every stalled request, the oldest first, back to its dispatch routine, where it passes
// admission again.
VOID RedispatchStalled(PortExtension* Port);
