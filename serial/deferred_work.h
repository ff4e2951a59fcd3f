// The port's DPCs and timers, counted in DeferredCount so that close can wait until none of
// them is queued or set.
#pragma once

#include "driver/port_extension.h"

// Queues one of the port's DPCs, counted; FALSE when it was queued already (counted once).
BOOLEAN QueueDeferred(PKDPC Dpc, PVOID Argument1, PVOID Argument2, PortExtension* Port);
// Sets one of the port's timers (relative DueTime, negative, 100-ns units), counted; TRUE when
// it was set already and its earlier expiry is replaced (counted once).
BOOLEAN ArmTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc, PortExtension* Port);
// Cancels one of the port's timers; TRUE when it was set and its DPC will not run.
BOOLEAN DisarmTimer(PKTIMER Timer, PortExtension* Port);
// The last step of every DPC routine of the port; the count reaching 0 sets DeferredIdleEvent.
VOID DeferredDone(PortExtension* Port);
// Routine of DrainSignalDpc (context: the port), queued uncounted when the interrupt service
// logic brings DeferredCount to 0: sets DeferredIdleEvent.
VOID NTAPI DrainSignalDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2);
