#include "usb/transfer_threads.h"

#include "driver/port_extension.h"
#include "serial/interrupt_service.h"
#include "serial/irql_spin_lock.h"
#include "serial/purge.h"
#include "serial/status_services.h"
#include "usb/pipe_requests.h"
#include "usb/register_lock.h"
#include "usb/transfer_pumps.h"
#include "usb/uart_bridge.h"
#include "usb/uart_registers.h"
#include "usb/usb_requests.h"

namespace {

constexpr KPRIORITY PortThreadPriority = 16;  // the lowest real-time priority
constexpr KPRIORITY ThreadEventIncrement = 1;
constexpr LONGLONG TxPollInterval = -30000;      // 3 ms, relative, 100-ns units
constexpr LONGLONG RxFirstStartDelay = -1000000;  // 100 ms after the open
constexpr LONGLONG StopRecheckInterval = -100000;  // 10 ms
// CTS goes on again once the transmit ring holds less than this share of its size.
constexpr ULONG CtsRaiseFillPercent = 20;

BOOLEAN Stopped(PortExtension* Port) {
    const KIRQL irql = AcquireSpinLockForIrql(&Port->ServiceLock);
    const BOOLEAN stopped = Port->Bridge->Stopped;
    ReleaseSpinLockForIrql(&Port->ServiceLock, irql);
    return stopped;
}

// Under the ServiceLock with a test of Stopped, so that StopBridge, which sets Stopped before it
// cancels the timer, leaves no poll set.
void ArmTxPoll(PortExtension* Port) {
    UartBridge* bridge = Port->Bridge;
    const KIRQL irql = AcquireSpinLockForIrql(&Port->ServiceLock);
    if (!bridge->Stopped) {
        LARGE_INTEGER due;
        due.QuadPart = TxPollInterval;
        KeSetTimer(&bridge->TxTimer, due, &bridge->TxDpc);
    }
    ReleaseSpinLockForIrql(&Port->ServiceLock, irql);
}

void Wait(PKEVENT Event) { KeWaitForSingleObject(Event, Executive, KernelMode, FALSE, NULL); }

void Pause(LONGLONG Interval) {
    KEVENT never;
    KeInitializeEvent(&never, SynchronizationEvent, FALSE);
    LARGE_INTEGER due;
    due.QuadPart = Interval;
    KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &due);
}

// Under the ServiceLock: a flag of the bridge that StopBridge looks at while others change it.
BOOLEAN ReadFlag(PortExtension* Port, const BOOLEAN UartBridge::*Flag) {
    const KIRQL irql = AcquireSpinLockForIrql(&Port->ServiceLock);
    const BOOLEAN value = Port->Bridge->*Flag;
    ReleaseSpinLockForIrql(&Port->ServiceLock, irql);
    return value;
}

NTSTATUS CreateThread(PKSTART_ROUTINE Routine, PortExtension* Port) {
    HANDLE handle;
    const NTSTATUS status = PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, NULL, NULL, NULL, Routine, Port);
    if (status != STATUS_SUCCESS) return status;
    // Only the thread's exited event tells that it has ended.
    ZwClose(handle);
    return STATUS_SUCCESS;
}

// What one transmit pass took from the ring, and what the serial side showed at that moment.
struct TransmitPass {
    ULONG Taken;
    // What is left is under 20 % of the ring, whose size a queue-size request may change.
    BOOLEAN BelowCtsMark;
    BOOLEAN MoreToSend;
};

TransmitPass TakeTransmitBytes(PortExtension* Port, PUCHAR Buffer) {
    UartBridge* bridge = Port->Bridge;
    const KIRQL irql = AcquireSpinLockForIrql(&Port->ServiceLock);
    TransmitPass pass;
    pass.Taken = RingGet(&bridge->TxRing, Buffer, TxTransferSize);
    const ULONG left = bridge->TxRing.Count;
    pass.BelowCtsMark = left < bridge->TxRing.Size * CtsRaiseFillPercent / 100;
    // Bytes taken are on their way from this hold on: whoever waits for the ring to drain sees
    // them in the ring or pending, never neither.
    if (pass.Taken != 0) bridge->TxTransferPending = TRUE;
    // A pending XON or XOFF is something to send as much as a write or an immediate character.
    pass.MoreToSend = Port->TxHoldReasons == 0 && Port->ThrEmpty && TransmitPending(Port);
    NT_ASSERT(pass.Taken <= TxTransferSize && left <= bridge->TxRing.Size);
    ReleaseSpinLockForIrql(&Port->ServiceLock, irql);
    return pass;
}

// CTS back on below 20 % fill; otherwise, with room below that mark, the service routine is asked
// for more through a transmitter-empty interrupt.
void SignalTransmitRoom(PortExtension* Port, const TransmitPass& Pass) {
    UartBridge* bridge = Port->Bridge;
    if (!Pass.BelowCtsMark) return;
    const KIRQL irql = LockRegisters(Port);
    const BOOLEAN ctsOff = (bridge->Msr & MsrCts) == 0;
    UnlockRegisters(Port, irql);
    if (ctsOff) {
        ChangeMsr(Port, 0, MsrCts | MsrDeltaCts);
        RaiseInterrupt(Port, ModemStatusSource);
    } else if (Pass.MoreToSend) {
        RaiseInterrupt(Port, TxEmptySource);
    }
}

// One bulk OUT transfer for what the pass took, which marked it pending. Stopped is tested right
// before the submission, under the lock, so StopBridge sees every transfer that goes out. The
// result is not looked at: the bytes of a failed transfer are gone.
void SendTransmitBytes(PortExtension* Port, PUCHAR Buffer, ULONG Length) {
    UartBridge* bridge = Port->Bridge;
    PURB urb = BuildTransferUrb(bridge, Buffer, BulkOutTransfer, Length);
    KIRQL irql = AcquireSpinLockForIrql(&Port->ServiceLock);
    NT_ASSERT(bridge->TxTransferPending);
    const BOOLEAN send = urb != NULL && !bridge->Stopped;
    if (!send) bridge->TxTransferPending = FALSE;
    ReleaseSpinLockForIrql(&Port->ServiceLock, irql);
    if (send) {
        SubmitUrbAndWait(Port, urb);
        irql = AcquireSpinLockForIrql(&Port->ServiceLock);
        NT_ASSERT(bridge->TxTransferPending);
        bridge->TxTransferPending = FALSE;
        ReleaseSpinLockForIrql(&Port->ServiceLock, irql);
    }
    if (urb != NULL) ExFreePool(urb);
}

}  // namespace

VOID NTAPI InterruptThread(PVOID StartContext) {
    auto* port = static_cast<PortExtension*>(StartContext);
    UartBridge* bridge = port->Bridge;
    NT_ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
    KeSetPriorityThread(KeGetCurrentThread(), PortThreadPriority);
    KeSetEvent(&bridge->InterruptStartedEvent, ThreadEventIncrement, FALSE);
    PVOID events[] = {&bridge->InterruptEvent, &bridge->InterruptStopEvent};
    while (KeWaitForMultipleObjects(2, events, WaitAny, Executive, KernelMode, FALSE, NULL, NULL) == STATUS_WAIT_0) {
        ServiceInterrupts(NULL, port);
        NT_ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
    }
    KeSetEvent(&bridge->InterruptExitedEvent, ThreadEventIncrement, FALSE);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

VOID NTAPI TransmitThread(PVOID StartContext) {
    auto* port = static_cast<PortExtension*>(StartContext);
    UartBridge* bridge = port->Bridge;
    NT_ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
    KeSetPriorityThread(KeGetCurrentThread(), PortThreadPriority);
    KeSetEvent(&bridge->TxStartedEvent, ThreadEventIncrement, FALSE);
    PVOID events[] = {&bridge->TxKickEvent, &bridge->TxStopEvent};
    while (KeWaitForMultipleObjects(2, events, WaitAny, Executive, KernelMode, FALSE, NULL, NULL) == STATUS_WAIT_0) {
        KeCancelTimer(&bridge->TxTimer);
        // A purge being started empties the ring; the poll keeps going meanwhile.
        if (IsPurgeRunning(port)) {
            ArmTxPoll(port);
            continue;
        }
        if (Stopped(port)) continue;
        const TransmitPass pass = TakeTransmitBytes(port, bridge->TxTransferBuffer);
        if (pass.Taken != 0) {
            SignalTransmitRoom(port, pass);
            SendTransmitBytes(port, bridge->TxTransferBuffer, pass.Taken);
        }
        ArmTxPoll(port);
    }
    KeSetEvent(&bridge->TxExitedEvent, ThreadEventIncrement, FALSE);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

VOID NTAPI TxPollDpcRoutine(PKDPC, PVOID DeferredContext, PVOID, PVOID) {
    auto* port = static_cast<PortExtension*>(DeferredContext);
    NT_ASSERT(KeGetCurrentIrql() == DISPATCH_LEVEL);
    // Under the lock: a poll that was running as the port's USB side went away finds no bridge.
    KefAcquireSpinLockAtDpcLevel(&port->ServiceLock);
    if (port->Bridge != NULL) KeSetEvent(&port->Bridge->TxKickEvent, IO_NO_INCREMENT, FALSE);
    KefReleaseSpinLockFromDpcLevel(&port->ServiceLock);
}

VOID NTAPI RxRestartDpcRoutine(PKDPC, PVOID DeferredContext, PVOID, PVOID) {
    auto* port = static_cast<PortExtension*>(static_cast<PDEVICE_OBJECT>(DeferredContext)->DeviceExtension);
    NT_ASSERT(KeGetCurrentIrql() == DISPATCH_LEVEL);
    KefAcquireSpinLockAtDpcLevel(&port->ServiceLock);
    // As for the poll: a restart that was running as the USB side went away finds no bridge.
    UartBridge* bridge = port->Bridge;
    const BOOLEAN restart = bridge != NULL && bridge->RxRestartPending;
    const BOOLEAN active = bridge != NULL && bridge->RxReaderActive;
    KefReleaseSpinLockFromDpcLevel(&port->ServiceLock);
    if (restart) {
        StartBulkInReader(port);
    } else if (active) {
        AbortPipe(port, &bridge->BulkInPipe);
    }
}

NTSTATUS StartBridge(PortExtension* Port) {
    UartBridge* bridge = Port->Bridge;
    NT_ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
    KIRQL irql = KfAcquireSpinLock(&Port->ServiceLock);
    NT_ASSERT(bridge->Stopped && !bridge->StopInProgress);
    bridge->Stopped = FALSE;
    KfReleaseSpinLock(&Port->ServiceLock, irql);

    NTSTATUS status = CreateThread(InterruptThread, Port);
    if (status == STATUS_SUCCESS) {
        Wait(&bridge->InterruptStartedEvent);
        status = CreateThread(TransmitThread, Port);
        if (status != STATUS_SUCCESS) {
            KeSetEvent(&bridge->InterruptStopEvent, ThreadEventIncrement, FALSE);
            Wait(&bridge->InterruptExitedEvent);
            status = STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    if (status != STATUS_SUCCESS) {
        // A later StopBridge must not wait for threads that do not exist.
        irql = KfAcquireSpinLock(&Port->ServiceLock);
        bridge->Stopped = TRUE;
        KfReleaseSpinLock(&Port->ServiceLock, irql);
        return status;
    }
    Wait(&bridge->TxStartedEvent);

    ChangeMsr(Port, 0, MsrCts | MsrDeltaCts);
    RaiseInterrupt(Port, ModemStatusSource);
    ArmTxPoll(Port);
    irql = KfAcquireSpinLock(&Port->ServiceLock);
    if (!bridge->Stopped) {
        bridge->RxRestartPending = TRUE;
        LARGE_INTEGER due;
        due.QuadPart = RxFirstStartDelay;
        KeSetTimer(&bridge->RxTimer, due, &bridge->RxDpc);
    }
    KfReleaseSpinLock(&Port->ServiceLock, irql);
    return STATUS_SUCCESS;
}

VOID StopBridge(PortExtension* Port) {
    UartBridge* bridge = Port->Bridge;
    NT_ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
    KIRQL irql = KfAcquireSpinLock(&Port->ServiceLock);
    if (bridge->Stopped) {
        KfReleaseSpinLock(&Port->ServiceLock, irql);
        while (ReadFlag(Port, &UartBridge::StopInProgress)) Pause(StopRecheckInterval);
        return;
    }
    // From here on no timer of the bridge is armed again and no transfer is started.
    bridge->Stopped = TRUE;
    bridge->StopInProgress = TRUE;
    KfReleaseSpinLock(&Port->ServiceLock, irql);

    KeCancelTimer(&bridge->RxTimer);
    KeRemoveQueueDpc(&bridge->RxDpc);
    KeCancelTimer(&bridge->TxTimer);
    KeRemoveQueueDpc(&bridge->TxDpc);
    if (ReadFlag(Port, &UartBridge::RxReaderActive)) AbortPipe(Port, &bridge->BulkInPipe);
    if (ReadFlag(Port, &UartBridge::TxTransferPending)) AbortPipe(Port, &bridge->BulkOutPipe);
    KeSetEvent(&bridge->TxStopEvent, IO_NO_INCREMENT, FALSE);
    KeSetEvent(&bridge->InterruptStopEvent, IO_NO_INCREMENT, FALSE);

    // A transfer that went out just before Stopped was set may have missed the first abort.
    LARGE_INTEGER recheck;
    recheck.QuadPart = StopRecheckInterval;
    while (KeWaitForSingleObject(&bridge->TxExitedEvent, Executive, KernelMode, FALSE, &recheck) == STATUS_TIMEOUT) {
        if (ReadFlag(Port, &UartBridge::TxTransferPending)) AbortPipe(Port, &bridge->BulkOutPipe);
    }
    Wait(&bridge->InterruptExitedEvent);
    while (ReadFlag(Port, &UartBridge::RxTransferPending)) {
        Pause(StopRecheckInterval);
        if (ReadFlag(Port, &UartBridge::RxTransferPending)) AbortPipe(Port, &bridge->BulkInPipe);
    }

    irql = KfAcquireSpinLock(&Port->ServiceLock);
    NT_ASSERT(!bridge->TxTransferPending && !bridge->RxTransferPending);
    bridge->StopInProgress = FALSE;
    KfReleaseSpinLock(&Port->ServiceLock, irql);
}
