// The queue discipline every ordered request follows: started at once as the current request of
// its kind, or queued with a cancel routine until the requests before it have left.
#pragma once

#include "driver/port_extension.h"

// Starts the request in a kind's current slot; returns the status for the dispatch routine of
// the request that was current when it was called.
typedef NTSTATUS (*RequestStarter)(PortExtension* Port);
// Makes the oldest queued request current (see AdvanceQueue); a kind may wrap it.
typedef VOID (*QueueAdvanceRoutine)(PIRP* CurrentSlot, PLIST_ENTRY Queue, PIRP* NextOut, BOOLEAN CompleteCurrent,
                                    PortExtension* Port);

// Starts the request when its kind is idle, or queues it. Counts writes and xoff-counter
// requests into QueuedCharCount. Returns the status for the dispatch routine to return.
NTSTATUS RunOrQueue(PortExtension* Port, PIRP Irp, PLIST_ENTRY Queue, PIRP* CurrentSlot, RequestStarter Starter);
// Cancel routine of every request waiting in a queue.
VOID NTAPI CancelQueued(PDEVICE_OBJECT DeviceObject, PIRP Irp);
// Makes the oldest waiting request current and stores it in *NextOut (NULL when the queue is
// empty); with CompleteCurrent, completes the previous request with the status it holds. The
// caller starts the new request.
VOID AdvanceQueue(PIRP* CurrentSlot, PLIST_ENTRY Queue, PIRP* NextOut, BOOLEAN CompleteCurrent, PortExtension* Port);
// The same, entered holding the cancel spin lock acquired at CancelIrql; releases it.
VOID AdvanceQueueLocked(PIRP* CurrentSlot, PLIST_ENTRY Queue, PIRP* NextOut, BOOLEAN CompleteCurrent,
                        PortExtension* Port, KIRQL CancelIrql);
