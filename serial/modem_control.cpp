#include "serial/modem_control.h"

#include "serial/deferred_work.h"
#include "serial/irql_spin_lock.h"
#include "serial/line_state_bits.h"
#include "serial/status_services.h"
#include "usb/transfer_pumps.h"
#include "usb/uart_bridge.h"
#include "usb/uart_registers.h"

namespace {

constexpr UCHAR LcrBreak = 0x40;
constexpr UCHAR LcrLineBits = 0x3F;  // word length, stop bits and parity
constexpr UCHAR McrOut2 = 0x08;
constexpr UCHAR IirNoInterrupt = 0x01;
constexpr ULONG IirReadsAtReset = 5;
constexpr ULONG BitTimeUnitsPerSecond = 10000000;  // 100-ns units

// A line operation decided under the ServiceLock and made after it is released.
enum class LineChange { None, Raise, Drop };

VOID ChangeLine(PortExtension* Port, LineChange Change, VOID (*Raise)(PortExtension*), VOID (*Drop)(PortExtension*)) {
    if (Change == LineChange::Raise) Raise(Port);
    if (Change == LineChange::Drop) Drop(Port);
}

// Below the XOFF threshold of the given handshake: the peer may send.
BOOLEAN BelowXoffThreshold(const PortExtension* Port, const SERIAL_HANDFLOW& Handflow) {
    return Port->RxBufferSize - static_cast<ULONG>(Handflow.XoffLimit) > Port->RxBufferCount;
}

// A receive handshake on DTR or RTS selected anew: the line follows the buffer's fill. A hold in
// force stays until the buffer has drained to XonLimit; the read side lets it go then. The
// caller holds the ServiceLock.
LineChange SelectReceiveHandshake(PortExtension* Port, const SERIAL_HANDFLOW& Handflow, ULONG HoldBit) {
    if (!BelowXoffThreshold(Port, Handflow)) {
        Port->RxHoldReasons |= HoldBit;
        return LineChange::Drop;
    }
    if (!(Port->RxHoldReasons & HoldBit)) return LineChange::Raise;
    if (Port->RxBufferCount > static_cast<ULONG>(Handflow.XonLimit)) return LineChange::None;
    Port->RxHoldReasons &= ~HoldBit;
    return LineChange::Raise;
}

// The caller holds the ServiceLock.
BOOLEAN TransmitterReleased(const PortExtension* Port) {
    return Port->TxHoldReasons == 0 && TransmitPending(Port) && Port->ThrEmpty;
}

// Transmit toggling with nothing waiting to be handed on: held writes count as nothing, since
// the first byte after the hold raises RTS again. The caller holds the cancel spin lock and the
// ServiceLock.
BOOLEAN NothingToToggleFor(const PortExtension* Port) {
    return TransmitToggling(Port->Handflow) && !(Port->TxHoldReasons & TxHoldBreak) && Port->ActiveWrite == NULL &&
           !Port->ImmediatePending && (IsListEmpty(&Port->WriteQueue) || Port->TxHoldReasons != 0);
}

VOID ApplyDtrMode(PortExtension* Port, const SERIAL_HANDFLOW& Handflow) {
    const KIRQL irql = AcquireSpinLockForIrql(&Port->ServiceLock);
    LineChange change;
    switch (Handflow.ControlHandShake & SERIAL_DTR_MASK) {
    case SERIAL_DTR_HANDSHAKE:
        change = SelectReceiveHandshake(Port, Handflow, RxHoldDtr);
        break;
    case SERIAL_DTR_CONTROL:
        Port->RxHoldReasons &= ~RxHoldDtr;
        change = LineChange::Raise;
        break;
    default:
        Port->RxHoldReasons &= ~RxHoldDtr;
        change = LineChange::Drop;
        break;
    }
    ReleaseSpinLockForIrql(&Port->ServiceLock, irql);
    ChangeLine(Port, change, RaiseDtr, DropDtr);
}

// Transmit toggling takes effect at once, so that a lowering already on its way sees it; RTS
// goes down now if the transmitter is idle with nothing to send.
LineChange SelectTransmitToggle(PortExtension* Port) {
    Port->Handflow.FlowReplace |= SERIAL_TRANSMIT_TOGGLE;
    if (!NothingToToggleFor(Port)) return LineChange::Raise;
    if ((ServiceLineStatus(Port) & LsrIdle) != LsrIdle) return LineChange::Raise;
    return LineChange::Drop;
}

VOID ApplyRtsMode(PortExtension* Port, const SERIAL_HANDFLOW& Handflow) {
    // Transmit toggling looks at the write side, which the cancel spin lock guards.
    KIRQL cancelIrql;
    IoAcquireCancelSpinLock(&cancelIrql);
    const KIRQL irql = AcquireSpinLockForIrql(&Port->ServiceLock);
    LineChange change;
    BOOLEAN toggleIdle = FALSE;
    switch (Handflow.FlowReplace & SERIAL_RTS_MASK) {
    case SERIAL_RTS_HANDSHAKE:
        change = SelectReceiveHandshake(Port, Handflow, RxHoldRts);
        break;
    case SERIAL_RTS_CONTROL:
        Port->RxHoldReasons &= ~RxHoldRts;
        change = LineChange::Raise;
        break;
    case SERIAL_TRANSMIT_TOGGLE:
        Port->RxHoldReasons &= ~RxHoldRts;
        change = SelectTransmitToggle(Port);
        toggleIdle = change == LineChange::Drop;
        break;
    default:
        Port->RxHoldReasons &= ~RxHoldRts;
        change = LineChange::Drop;
        break;
    }
    ReleaseSpinLockForIrql(&Port->ServiceLock, irql);
    IoReleaseCancelSpinLock(cancelIrql);
    if (toggleIdle) {
        // MaybeDropRts tests again under the lock: a write may have come meanwhile.
        InterlockedIncrement(&Port->RtsLowerAttempts);
        MaybeDropRts(Port);
        return;
    }
    ChangeLine(Port, change, RaiseRts, DropRts);
}

// Receive XON/XOFF switched on at the threshold asks for an XOFF at once; switched off while an
// XOFF is out, it lets the peer go on. The caller holds the ServiceLock.
VOID ApplyAutoReceive(PortExtension* Port, const SERIAL_HANDFLOW& Handflow) {
    if (Handflow.FlowReplace & SERIAL_AUTO_RECEIVE) {
        if (BelowXoffThreshold(Port, Handflow)) return;
        Port->RxHoldReasons |= RxHoldXoffSent;
        RequestFlowChar(Port, FALSE);
        return;
    }
    if (!(Port->RxHoldReasons & RxHoldXoffSent)) return;
    Port->RxHoldReasons &= ~RxHoldXoffSent;
    RequestFlowChar(Port, TRUE);
}

// Transmit XON/XOFF switched off ends a hold by a received XOFF. The caller holds the ServiceLock.
VOID ApplyAutoTransmit(PortExtension* Port, const SERIAL_HANDFLOW& Handflow) {
    if ((Handflow.FlowReplace & SERIAL_AUTO_TRANSMIT) || !(Port->TxHoldReasons & TxHoldXoff)) return;
    Port->TxHoldReasons &= ~TxHoldXoff;
    RequestFlowChar(Port, TRUE);
}

}  // namespace

VOID BreakOn(PortExtension* Port) {
    NT_ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
    KIRQL irql = AcquireSpinLockForIrql(&Port->ServiceLock);
    const BOOLEAN toggling = TransmitToggling(Port->Handflow);
    ReleaseSpinLockForIrql(&Port->ServiceLock, irql);
    if (toggling) RaiseRts(Port);
    WriteLcr(Port, static_cast<UCHAR>(ReadLcr(Port) | LcrBreak));
    irql = AcquireSpinLockForIrql(&Port->ServiceLock);
    Port->TxHoldReasons |= TxHoldBreak;
    ReleaseSpinLockForIrql(&Port->ServiceLock, irql);
}

VOID BreakOff(PortExtension* Port) {
    NT_ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
    KIRQL irql = AcquireSpinLockForIrql(&Port->ServiceLock);
    const BOOLEAN breaking = (Port->TxHoldReasons & TxHoldBreak) != 0;
    ReleaseSpinLockForIrql(&Port->ServiceLock, irql);
    if (!breaking) return;

    WriteLcr(Port, static_cast<UCHAR>(ReadLcr(Port) & ~LcrBreak));
    irql = AcquireSpinLockForIrql(&Port->ServiceLock);
    Port->TxHoldReasons &= ~TxHoldBreak;
    const BOOLEAN restart = TransmitterReleased(Port);
    ReleaseSpinLockForIrql(&Port->ServiceLock, irql);
    if (restart) {
        RaiseTxEmpty(Port);
        return;
    }
    InterlockedIncrement(&Port->RtsLowerAttempts);
    MaybeDropRts(Port);
}

VOID HoldAsIfXoff(PortExtension* Port) {
    const KIRQL irql = AcquireSpinLockForIrql(&Port->ServiceLock);
    Port->TxHoldReasons |= TxHoldXoff;
    if (TransmitToggling(Port->Handflow)) QueueLowerRts(Port);
    ReleaseSpinLockForIrql(&Port->ServiceLock, irql);
}

VOID ReleaseXoffHold(PortExtension* Port) {
    const KIRQL irql = AcquireSpinLockForIrql(&Port->ServiceLock);
    BOOLEAN restart = FALSE;
    if (Port->TxHoldReasons != 0) {
        Port->TxHoldReasons &= ~TxHoldXoff;
        restart = TransmitterReleased(Port);
    }
    ReleaseSpinLockForIrql(&Port->ServiceLock, irql);
    if (restart) RaiseTxEmpty(Port);
}

VOID ApplyHandflow(PortExtension* Port, const SERIAL_HANDFLOW* Handflow) {
    NT_ASSERT(KeGetCurrentIrql() < DISPATCH_LEVEL);
    // A copy: the caller may pass the port's own settings.
    const SERIAL_HANDFLOW next = *Handflow;
    const SERIAL_HANDFLOW current = Port->Handflow;
    const BOOLEAN all = !Port->IsOpen;
    const ULONG controlChanged = current.ControlHandShake ^ next.ControlHandShake;
    const ULONG flowChanged = current.FlowReplace ^ next.FlowReplace;

    if (all || (controlChanged & SERIAL_DTR_MASK)) ApplyDtrMode(Port, next);
    if (all || (flowChanged & SERIAL_RTS_MASK)) ApplyRtsMode(Port, next);

    const KIRQL irql = AcquireSpinLockForIrql(&Port->ServiceLock);
    if (all || (flowChanged & SERIAL_AUTO_RECEIVE)) ApplyAutoReceive(Port, next);
    if (all || (flowChanged & SERIAL_AUTO_TRANSMIT)) ApplyAutoTransmit(Port, next);
    Port->Handflow = next;
    ReleaseSpinLockForIrql(&Port->ServiceLock, irql);
}

VOID SetHandflowLocked(PortExtension* Port, const SERIAL_HANDFLOW* Handflow) {
    ApplyHandflow(Port, Handflow);
    const KIRQL irql = AcquireSpinLockForIrql(&Port->ServiceLock);
    ServiceModemStatus(Port, FALSE);
    ReleaseSpinLockForIrql(&Port->ServiceLock, irql);
}

VOID OnRxBufferReduced(PortExtension* Port) {
    NT_ASSERT(KeGetCurrentIrql() >= DISPATCH_LEVEL);  // under the ServiceLock
    NT_ASSERT(Port->RxBufferCount <= Port->RxBufferSize);
    // The drain stops at the XOFF threshold and leaves the rest in the receive ring; without a
    // hold to release nobody else would bring those bytes in.
    if (Port->Bridge->RxRing.Count != 0 && BelowXoffThreshold(Port, Port->Handflow)) {
        ChangeLsr(Port, 0, LsrDataReady);
        RaiseInterrupt(Port, ReceivedDataSource);
        RestartPausedReader(Port);
    }

    if (Port->RxHoldReasons == 0) return;
    if (Port->RxBufferCount > static_cast<ULONG>(Port->Handflow.XonLimit)) return;
    if (Port->RxHoldReasons & RxHoldDtr) {
        Port->RxHoldReasons &= ~RxHoldDtr;
        RaiseDtr(Port);
    }
    if (Port->RxHoldReasons & RxHoldRts) {
        Port->RxHoldReasons &= ~RxHoldRts;
        RaiseRts(Port);
    }
    // The hold ends when the XON is handed to the transmit ring.
    if (Port->RxHoldReasons & RxHoldXoffSent) RequestFlowChar(Port, TRUE);
    RestartPausedReader(Port);
}

BOOLEAN RtsDropDue(PortExtension* Port) {
    NT_ASSERT(KeGetCurrentIrql() == DISPATCH_LEVEL);  // under the cancel spin lock
    // Other processors count themselves in and out meanwhile.
    NT_ASSERT(InterlockedCompareExchange(&Port->RtsLowerAttempts, 0, 0) > 0);
    const KIRQL irql = AcquireSpinLockForIrql(&Port->ServiceLock);
    BOOLEAN drop = FALSE;
    if (NothingToToggleFor(Port)) {
        drop = (ServiceLineStatus(Port) & LsrIdle) == LsrIdle;
        // Bytes still on their way: the test is made again later.
        if (!drop) QueueLowerRts(Port);
    }
    ReleaseSpinLockForIrql(&Port->ServiceLock, irql);
    return drop;
}

VOID EndRtsLowering(PortExtension* Port, BOOLEAN Drop) {
    if (Drop) DropRts(Port);
    const LONG attempts = InterlockedDecrement(&Port->RtsLowerAttempts);
    NT_ASSERT(attempts >= 0);
}

VOID MaybeDropRts(PortExtension* Port) {
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    const BOOLEAN drop = RtsDropDue(Port);
    IoReleaseCancelSpinLock(irql);
    EndRtsLowering(Port, drop);
}

ULONGLONG CharacterTime(const PortExtension* Port) {
    NT_ASSERT(KeGetCurrentIrql() >= DISPATCH_LEVEL);  // under the ServiceLock
    // A rate of 0 is accepted by the baud-rate request; it must not divide here.
    const ULONG baud = Port->BaudRate != 0 ? Port->BaudRate : 1;
    // Rounded up to the next whole unit, without overflowing at the highest rates.
    const ULONG bitTime = BitTimeUnitsPerSecond / baud + (BitTimeUnitsPerSecond % baud != 0 ? 1 : 0);
    const UCHAR settings = Port->LineSettings;
    const ULONG dataBits = 5 + (settings & 0x03);
    const ULONG parityBits = (settings & 0x38) != 0 ? 1 : 0;
    const ULONG stopBits = (settings & 0x04) != 0 ? 2 : 1;
    const ULONG bits = 1 + dataBits + parityBits + stopBits;
    return static_cast<ULONG>(bitTime * bits);
}

BOOLEAN ResetEmulatedUart(PortExtension* Port) {
    WriteMcr(Port, static_cast<UCHAR>(ReadMcr(Port) & ~McrOut2));

    KIRQL irql = AcquireSpinLockForIrql(&Port->ServiceLock);
    ReadRbr(Port);
    ReleaseSpinLockForIrql(&Port->ServiceLock, irql);

    WriteLcr(Port, static_cast<UCHAR>(ReadLcr(Port) & LcrLineBits));
    WriteLcr(Port, Port->LineSettings);

    irql = AcquireSpinLockForIrql(&Port->ServiceLock);
    ServiceModemStatus(Port, FALSE);
    ReleaseSpinLockForIrql(&Port->ServiceLock, irql);

    WriteBaudRate(Port, Port->BaudRate);
    for (ULONG read = 0; read < IirReadsAtReset; ++read) {
        if (ReadIir(Port) & IirNoInterrupt) break;
    }

    irql = AcquireSpinLockForIrql(&Port->ServiceLock);
    Port->ThrEmpty = TRUE;
    ReleaseSpinLockForIrql(&Port->ServiceLock, irql);
    return FALSE;
}

VOID NTAPI LowerRtsStartDpc(PKDPC, PVOID DeferredContext, PVOID, PVOID) {
    auto* port = static_cast<PortExtension*>(DeferredContext);
    const KIRQL irql = AcquireSpinLockForIrql(&port->ServiceLock);
    LARGE_INTEGER due;
    due.QuadPart = -static_cast<LONGLONG>(CharacterTime(port));
    ReleaseSpinLockForIrql(&port->ServiceLock, irql);
    // A lowering already waits on the timer: this attempt joins it.
    if (ArmTimer(&port->LowerRtsTimer, due, &port->LowerRtsDpc, port)) {
        const LONG attempts = InterlockedDecrement(&port->RtsLowerAttempts);
        NT_ASSERT(attempts > 0);
    }
    DeferredDone(port);
}

VOID NTAPI LowerRtsDpc(PKDPC, PVOID DeferredContext, PVOID, PVOID) {
    auto* port = static_cast<PortExtension*>(DeferredContext);
    MaybeDropRts(port);
    DeferredDone(port);
}
