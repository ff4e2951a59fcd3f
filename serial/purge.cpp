#include "serial/purge.h"

#include "serial/irql_spin_lock.h"
#include "serial/modem_control.h"
#include "serial/queue_discipline.h"
#include "serial/request_cancellation.h"
#include "serial/status_services.h"
#include "serial/transmit_service.h"
#include "usb/pipe_requests.h"
#include "usb/uart_bridge.h"

namespace {

constexpr ULONG PurgeMaskAll = SERIAL_PURGE_TXABORT | SERIAL_PURGE_RXABORT | SERIAL_PURGE_TXCLEAR | SERIAL_PURGE_RXCLEAR;

// TxTransferPending changes under the ServiceLock.
BOOLEAN TransferPending(PortExtension* Port) {
    const KIRQL irql = AcquireSpinLockForIrql(&Port->ServiceLock);
    const BOOLEAN pending = Port->Bridge->TxTransferPending;
    ReleaseSpinLockForIrql(&Port->ServiceLock, irql);
    return pending;
}

// TxAbort changes under the cancel spin lock, with the active write it spares.
BOOLEAN WriteAborting(PortExtension* Port) {
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    const BOOLEAN aborting = Port->Bridge->TxAbort;
    IoReleaseCancelSpinLock(irql);
    return aborting;
}

// Queued writes, flushes and xoff counters are cancelled; the active write is left to the
// interrupt side, which drops its rest at the transmit pass raised here, held or not, and its done
// DPC ends it. A bulk OUT transfer in the bus driver is aborted.
VOID AbortTransmission(PortExtension* Port) {
    UartBridge* bridge = Port->Bridge;
    CancelQueueAndCurrent(Port->PortDevice, &Port->WriteQueue, &Port->ActiveWrite, TRUE);
    CancelQueueAndCurrent(Port->PortDevice, &Port->WriteQueue, &Port->ActiveXoffCounter, FALSE);
    if (TransferPending(Port)) AbortPipe(Port, &bridge->BulkOutPipe);
    if (WriteAborting(Port)) RaiseTxEmpty(Port);
}

// The aborted write ends on another thread, which clears TxAbort before it sets the event.
VOID WaitForAbortedWrite(PortExtension* Port) {
    NT_ASSERT(KeGetCurrentIrql() < DISPATCH_LEVEL);
    UartBridge* bridge = Port->Bridge;
    BOOLEAN waited = FALSE;
    // A signal left from an earlier abort wakes the wait once more.
    while (WriteAborting(Port)) {
        KeWaitForSingleObject(&bridge->TxAbortDoneEvent, Executive, KernelMode, FALSE, NULL);
        waited = TRUE;
    }
    // A purge dispatched meanwhile may wait for the same write, and the event wakes one waiter.
    if (waited) KeSetEvent(&bridge->TxAbortDoneEvent, IO_NO_INCREMENT, FALSE);
}

}  // namespace

VOID ClearInterruptBuffer(PortExtension* Port) {
    NT_ASSERT(KeGetCurrentIrql() == DISPATCH_LEVEL);
    if (Port->RxTargetBase != Port->RxBuffer) return;
    Port->RxBufferCount = 0;
    Port->RxStorePtr = Port->RxBuffer;
    Port->RxReadPtr = Port->RxBuffer;
    Port->RxLastSlot = Port->RxBuffer + Port->RxBufferSize - 1;
    OnRxBufferReduced(Port);
}

namespace {

VOID SetPurgeRunning(PortExtension* Port, BOOLEAN Running) {
    const KIRQL irql = AcquireSpinLockForIrql(&Port->ServiceLock);
    Port->PurgeRunning = Running;
    ReleaseSpinLockForIrql(&Port->ServiceLock, irql);
}

}  // namespace

BOOLEAN IsPurgeRunning(PortExtension* Port) {
    const KIRQL irql = AcquireSpinLockForIrql(&Port->ServiceLock);
    const BOOLEAN running = Port->PurgeRunning;
    ReleaseSpinLockForIrql(&Port->ServiceLock, irql);
    return running;
}

NTSTATUS PurgeStarter(PortExtension* Port) {
    PIRP purge = Port->ActivePurge;
    NT_ASSERT(purge != NULL);
    while (purge != NULL) {
        const ULONG mask = *static_cast<const ULONG*>(purge->AssociatedIrp.SystemBuffer);
        // The dispatch routine refused any other mask.
        NT_ASSERT(mask != 0 && (mask & ~PurgeMaskAll) == 0);

        // The read side first: a read cancelled here cannot take bytes from a buffer emptied next.
        if (mask & SERIAL_PURGE_RXABORT) CancelQueueAndCurrent(Port->PortDevice, &Port->ReadQueue, &Port->ActiveRead, FALSE);
        if (mask & SERIAL_PURGE_RXCLEAR) {
            const KIRQL irql = AcquireSpinLockForIrql(&Port->ServiceLock);
            ClearInterruptBuffer(Port);
            ReleaseSpinLockForIrql(&Port->ServiceLock, irql);
        }

        // New writes are refused while the transmit side is cleared.
        SetPurgeRunning(Port, TRUE);
        if (mask & SERIAL_PURGE_TXABORT) AbortTransmission(Port);
        if (mask & SERIAL_PURGE_TXCLEAR) DiscardTransmitRing(Port);
        SetPurgeRunning(Port, FALSE);

        purge->IoStatus.Status = STATUS_SUCCESS;
        purge->IoStatus.Information = 0;
        AdvanceQueue(&Port->ActivePurge, &Port->PurgeQueue, &purge, TRUE, Port);
    }
    if (KeGetCurrentIrql() < DISPATCH_LEVEL) WaitForAbortedWrite(Port);
    return STATUS_SUCCESS;
}
