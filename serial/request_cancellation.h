// Cancelling whole queues, current requests and every request of a port.
#pragma once

#include "driver/port_extension.h"

// Cancels every request waiting in Queue, the newest first, then the one in CurrentSlot. With
// SpareActiveWrite and CurrentSlot the active write, that write is not cancelled: the bridge's
// TxAbort makes the interrupt side drop the rest of it, and its done DPC ends it.
VOID CancelQueueAndCurrent(PDEVICE_OBJECT DeviceObject, PLIST_ENTRY Queue, PIRP* CurrentSlot, BOOLEAN SpareActiveWrite);
// Cancels every stalled request, the newest first.
VOID CancelAllStalled(PDEVICE_OBJECT DeviceObject);
// Cancels every request of the port: each queue and current request, the xoff counter, the wait,
// the immediate character and the stalled requests.
VOID CancelAllRequests(PDEVICE_OBJECT DeviceObject);
