#include "serial/transmit_service.h"

#include "serial/deferred_work.h"
#include "serial/irql_spin_lock.h"
#include "serial/line_state_bits.h"
#include "serial/status_services.h"
#include "usb/register_lock.h"
#include "usb/uart_bridge.h"
#include "usb/uart_registers.h"

namespace {

constexpr ULONG CtsDropFillPercent = 80;
constexpr ULONG TransmitKickBytes = 128;  // more than this queued wakes the transmit thread at once
constexpr KPRIORITY TransmitKickIncrement = 1;

static_assert(TransmitPassBytesMax <= TxRingSize, "one pass fits the transmit ring");
static_assert(TransmitKickBytes < TxRingSize * CtsDropFillPercent / 100, "the thread is woken before CTS drops");

enum class Transmission { Nothing, Xon, Xoff, Immediate, WriteChunk };

// The one most urgent thing the holds let go now.
Transmission ChooseTransmission(const PortExtension* Port) {
    const ULONG hold = Port->TxHoldReasons;
    const BOOLEAN onlyXoffHold = (hold & ~TxHoldXoff) == 0;
    if (Port->XonPending && onlyXoffHold) return Transmission::Xon;
    if (Port->XoffPending && hold == 0) return Transmission::Xoff;
    // An XOFF hold does not stop the immediate character.
    if (Port->ImmediatePending && onlyXoffHold) return Transmission::Immediate;
    if (hold == 0 && Port->WriteRemaining != 0) return Transmission::WriteChunk;
    return Transmission::Nothing;
}

// Sets or clears the emulated CTS together with its delta; FALSE when it was so already.
BOOLEAN SwitchCts(PortExtension* Port, BOOLEAN On) {
    UartBridge* bridge = Port->Bridge;
    const KIRQL irql = LockRegisters(Port);
    const BOOLEAN change = ((bridge->Msr & MsrCts) != 0) != (On != FALSE);
    if (change) {
        const UCHAR line = On ? MsrCts : 0;
        bridge->Msr = static_cast<UCHAR>((bridge->Msr & ~MsrCts) | line | MsrDeltaCts);
    }
    UnlockRegisters(Port, irql);
    return change;
}

// Puts as many bytes as fit into the transmit ring; RingCount gets the count after the put. The
// caller holds the ServiceLock, which guards the ring.
ULONG PutTransmitBytes(PortExtension* Port, const UCHAR* Bytes, ULONG Count, ULONG* RingCount) {
    ByteRing* ring = &Port->Bridge->TxRing;
    NT_ASSERT(ring->Count <= ring->Size);
    const ULONG room = ring->Size - ring->Count;
    const ULONG fitting = Count < room ? Count : room;
    const ULONG stored = fitting != 0 ? RingPut(ring, Bytes, fitting) : 0;
    NT_ASSERT(stored == fitting);
    *RingCount = ring->Count;
    return stored;
}

// Outside the ServiceLock: the ring's own fields may be changing, so the fill is judged against
// the ring's fixed size.
VOID AnnounceTransmitBytes(PortExtension* Port, ULONG RingCount) {
    UartBridge* bridge = Port->Bridge;
    if (RingCount > TxRingSize * CtsDropFillPercent / 100 && SwitchCts(Port, FALSE)) {
        RaiseInterrupt(Port, ModemStatusSource);
    }
    if (RingCount > TransmitKickBytes) KeSetEvent(&bridge->TxKickEvent, TransmitKickIncrement, FALSE);
}

// An XON, XOFF or immediate character, put in the same step as its pending flag is cleared, so
// that a take-back on another processor and this pass never both end the immediate character,
// and a byte the full ring refused stays pending for the next pass. Returns whether it went in;
// RingCount gets the ring's count after it. The caller holds the ServiceLock.
BOOLEAN SendControlByte(PortExtension* Port, Transmission Kind, ULONG* RingCount) {
    UCHAR byte = Port->ImmediateByte;
    if (Kind == Transmission::Xon) byte = Port->SerialChars.XonChar;
    if (Kind == Transmission::Xoff) byte = Port->SerialChars.XoffChar;
    if (PutTransmitBytes(Port, &byte, 1, RingCount) == 0) return FALSE;

    Port->Stats.TransmittedCount++;
    Port->ThrEmpty = FALSE;
    switch (Kind) {
    case Transmission::Xon:
        Port->TxHoldReasons &= ~TxHoldXoff;
        Port->RxHoldReasons &= ~RxHoldXoffSent;
        Port->XonPending = FALSE;
        break;
    case Transmission::Xoff:
        if (!(Port->Handflow.FlowReplace & SERIAL_XOFF_CONTINUE)) Port->TxHoldReasons |= TxHoldXoff;
        Port->XoffPending = FALSE;
        break;
    default:
        NT_ASSERT(Kind == Transmission::Immediate && Port->ImmediatePending);
        Port->ImmediatePending = FALSE;
        break;
    }
    return TRUE;
}

// Gives the write its length: a write's own, or the one character of an xoff-counter request;
// TRUE when there is a write, which the caller then hands to WriteDoneDpc. The caller holds the
// ServiceLock.
BOOLEAN FinishWrite(PortExtension* Port) {
    PIRP write = Port->ActiveWrite;
    if (write == NULL) return FALSE;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(write);
    write->IoStatus.Information = stack->MajorFunction == IRP_MJ_WRITE ? stack->Parameters.Write.Length : 1;
    return TRUE;
}

// Up to TxChunkSize bytes of the active write; TRUE when any were accepted. The chunk goes into
// the ring and is accounted for in the one hold of the ServiceLock in which the write was found
// current, so that a take-back on another processor sees either both or neither, and no byte is
// ever taken from a write that is withdrawn (and may be completed). RingCount gets the ring's
// count after the put; *Finished tells that the last byte went and the write is to be handed to
// WriteDoneDpc. A take-back in between finds nothing left to withdraw and leaves the write to
// that DPC. The caller holds the ServiceLock.
BOOLEAN SendWriteChunk(PortExtension* Port, ULONG* RingCount, BOOLEAN* Finished) {
    NT_ASSERT(Port->WriteRemaining != 0);
    ULONG accepted = 0;
    if (!Port->Bridge->TxAbort && InterlockedCompareExchange(&Port->WriteAbortFlag, 0, 0) == 0) {
        const ULONG chunk = Port->WriteRemaining < Port->TxChunkSize ? Port->WriteRemaining : Port->TxChunkSize;
        accepted = PutTransmitBytes(Port, Port->WriteCursor, chunk, RingCount);
        NT_ASSERT(accepted <= Port->WriteRemaining);
        Port->WriteCursor += accepted;
        Port->WriteRemaining -= accepted;
        Port->Stats.TransmittedCount += accepted;
        Port->ThrEmpty = FALSE;
    }
    if (Port->Bridge->TxAbort) Port->WriteRemaining = 0;
    // The cancel or timeout path that set the flag completes the write.
    if (InterlockedExchange(&Port->WriteAbortFlag, 0) != 0) {
        Port->WriteRemaining = 0;
    } else if (Port->WriteRemaining == 0) {
        *Finished = FinishWrite(Port);
    }
    return accepted != 0;
}

// A transmit purge waits for its aborted write, so the write ends at the first pass that sees the
// abort, whatever holds transmission; a cancel or timeout that took the write back ends it
// itself. TRUE when the caller hands the write to WriteDoneDpc. The caller holds the ServiceLock.
BOOLEAN EndAbortedWrite(PortExtension* Port) {
    NT_ASSERT(Port->Bridge->TxAbort && Port->WriteRemaining != 0);
    Port->WriteRemaining = 0;
    return InterlockedExchange(&Port->WriteAbortFlag, 0) == 0 && FinishWrite(Port);
}

}  // namespace

VOID DiscardTransmitRing(PortExtension* Port) {
    ByteRing* ring = &Port->Bridge->TxRing;
    const KIRQL irql = AcquireSpinLockForIrql(&Port->ServiceLock);
    RingReset(ring, ring->Base, ring->Size);
    ReleaseSpinLockForIrql(&Port->ServiceLock, irql);
    if (SwitchCts(Port, TRUE)) RaiseInterrupt(Port, ModemStatusSource);
}

ULONG QueueTransmitBytes(PortExtension* Port, const UCHAR* Bytes, ULONG Count) {
    if (Bytes == NULL) return 0;
    UartBridge* bridge = Port->Bridge;
    ULONG accepted = 0;
    ULONG ringCount = 0;
    const KIRQL irql = AcquireSpinLockForIrql(&Port->ServiceLock);
    const BOOLEAN aborting = bridge->TxAbort;
    if (!aborting && InterlockedCompareExchange(&Port->WriteAbortFlag, 0, 0) == 0) {
        accepted = PutTransmitBytes(Port, Bytes, Count, &ringCount);
    }
    ReleaseSpinLockForIrql(&Port->ServiceLock, irql);
    if (accepted != 0) AnnounceTransmitBytes(Port, ringCount);
    if (aborting) DiscardTransmitRing(Port);
    NT_ASSERT(accepted <= Count);
    return accepted;
}

BOOLEAN ServiceTransmitterEmpty(PortExtension* Port) {
    NT_ASSERT(KeGetCurrentIrql() < DISPATCH_LEVEL);
    KIRQL irql = AcquireSpinLockForIrql(&Port->ServiceLock);
    Port->ThrEmpty = TRUE;
    Port->TxChunkSize = TransmitPassBytesMax;
    if (Port->Bridge->TxAbort && Port->WriteRemaining != 0) {
        const BOOLEAN finished = EndAbortedWrite(Port);
        ReleaseSpinLockForIrql(&Port->ServiceLock, irql);
        DiscardTransmitRing(Port);
        if (finished) QueueDeferred(&Port->WriteDoneDpc, NULL, NULL, Port);
        return FALSE;
    }
    Transmission kind = Transmission::Nothing;
    if (TransmitPending(Port)) {
        Port->TxDrained = TRUE;
        // The holds must reflect the modem lines as they are now.
        if (Port->Handflow.ControlHandShake & SERIAL_OUT_HANDSHAKEMASK) ServiceModemStatus(Port, TRUE);
        kind = ChooseTransmission(Port);
    }

    // With transmit toggling RTS goes up before a byte is handed over. The MCR write is made
    // without the lock, so the choice is made again after it.
    const BOOLEAN rtsRaised = kind != Transmission::Nothing && TransmitToggling(Port->Handflow);
    if (rtsRaised) {
        ReleaseSpinLockForIrql(&Port->ServiceLock, irql);
        RaiseRts(Port);
        irql = AcquireSpinLockForIrql(&Port->ServiceLock);
        kind = ChooseTransmission(Port);
    }

    BOOLEAN chunkAccepted = FALSE;
    if (kind == Transmission::WriteChunk) {
        ULONG ringCount = 0;
        BOOLEAN finished = FALSE;
        chunkAccepted = SendWriteChunk(Port, &ringCount, &finished);
        const BOOLEAN aborting = Port->Bridge->TxAbort;
        ReleaseSpinLockForIrql(&Port->ServiceLock, irql);
        if (chunkAccepted) AnnounceTransmitBytes(Port, ringCount);
        if (aborting) DiscardTransmitRing(Port);
        if (finished) QueueDeferred(&Port->WriteDoneDpc, NULL, NULL, Port);
    } else {
        ULONG ringCount = 0;
        const BOOLEAN sent = kind != Transmission::Nothing && SendControlByte(Port, kind, &ringCount);
        ReleaseSpinLockForIrql(&Port->ServiceLock, irql);
        if (sent) AnnounceTransmitBytes(Port, ringCount);
        if (sent && kind == Transmission::Immediate) QueueDeferred(&Port->ImmediateDoneDpc, NULL, NULL, Port);
    }
    if (rtsRaised) QueueLowerRts(Port);
    return chunkAccepted;
}
