#include "serial/error_abort.h"

#include "serial/deferred_work.h"
#include "serial/request_cancellation.h"

VOID NTAPI ErrorAbortDpc(PKDPC, PVOID DeferredContext, PVOID, PVOID) {
    auto* port = static_cast<PortExtension*>(DeferredContext);
    NT_ASSERT(port->PortDevice != NULL);
    // The active write is cancelled too, not left to finish.
    CancelQueueAndCurrent(port->PortDevice, &port->WriteQueue, &port->ActiveWrite, FALSE);
    CancelQueueAndCurrent(port->PortDevice, &port->ReadQueue, &port->ActiveRead, FALSE);
    DeferredDone(port);
}
