#include "serial/status_services.h"

#include "serial/deferred_work.h"
#include "serial/line_state_bits.h"
#include "usb/uart_bridge.h"
#include "usb/uart_registers.h"

namespace {

constexpr UCHAR MsrDeltaMask = MsrDeltaCts | MsrDeltaDsr | MsrTrailingRing | MsrDeltaDcd;

struct DeltaEvent {
    UCHAR Delta;
    ULONG Event;
};
constexpr DeltaEvent ModemEvents[] = {{MsrDeltaCts, SERIAL_EV_CTS},
                                      {MsrDeltaDsr, SERIAL_EV_DSR},
                                      {MsrTrailingRing, SERIAL_EV_RING},
                                      {MsrDeltaDcd, SERIAL_EV_RLSD}};

// The ServiceLock is taken at DISPATCH_LEVEL: a routine that needs it held sees at least that.
BOOLEAN ServiceLockHeld() { return KeGetCurrentIrql() >= DISPATCH_LEVEL; }

PUCHAR LastBufferSlot(const PortExtension* Port) { return Port->RxBuffer + Port->RxBufferSize - 1; }

// The count is taken before the byte is stored, so the flow control starts with the byte that
// brings the buffer to the limit.
BOOLEAN AtXoffThreshold(const PortExtension* Port) {
    return Port->RxBufferSize - static_cast<ULONG>(Port->Handflow.XoffLimit) <= Port->RxBufferCount + 1;
}

VOID StartReceiveFlowControl(PortExtension* Port) {
    const SERIAL_HANDFLOW& handflow = Port->Handflow;
    if ((handflow.ControlHandShake & SERIAL_DTR_MASK) == SERIAL_DTR_HANDSHAKE && !(Port->RxHoldReasons & RxHoldDtr)) {
        Port->RxHoldReasons |= RxHoldDtr;
        DropDtr(Port);
    }
    if ((handflow.FlowReplace & SERIAL_RTS_MASK) != 0 && !(Port->RxHoldReasons & RxHoldRts)) {
        Port->RxHoldReasons |= RxHoldRts;
        DropRts(Port);
    }
    if ((handflow.FlowReplace & SERIAL_AUTO_RECEIVE) && !(Port->RxHoldReasons & RxHoldXoffSent)) {
        Port->RxHoldReasons |= RxHoldXoffSent;
        RequestFlowChar(Port, FALSE);
    }
}

// The active read is being filled in place; once full, reception goes back to the port buffer
// before the next byte and the read is handed back with its whole length.
VOID StoreIntoRead(PortExtension* Port, UCHAR Byte) {
    PIRP read = Port->ActiveRead;
    NT_ASSERT(read != NULL);
    NT_ASSERT(Port->RxStorePtr >= Port->RxTargetBase && Port->RxStorePtr <= Port->RxLastSlot);
    Port->DirectReadCount++;
    *Port->RxStorePtr = Byte;
    if (Port->RxStorePtr != Port->RxLastSlot) {
        Port->RxStorePtr++;
        return;
    }
    Port->RxTargetBase = Port->RxBuffer;
    Port->RxStorePtr = Port->RxBuffer;
    Port->RxReadPtr = Port->RxBuffer;
    Port->RxLastSlot = LastBufferSlot(Port);
    Port->RxBufferCount = 0;
    read->IoStatus.Information = IoGetCurrentIrpStackLocation(read)->Parameters.Read.Length;
    QueueDeferred(&Port->ReadDoneDpc, NULL, NULL, Port);
}

BOOLEAN StoreIntoPortBuffer(PortExtension* Port, UCHAR Byte) {
    NT_ASSERT(Port->RxBufferCount <= Port->RxBufferSize);
    const BOOLEAN atThreshold = AtXoffThreshold(Port);
    if (atThreshold) StartReceiveFlowControl(Port);

    if (Port->RxBufferCount < Port->RxBufferSize) {
        *Port->RxStorePtr = Byte;
        Port->RxBufferCount++;
        if (Port->RxBufferCount == Port->RxNearFullCount && (Port->WatchMask & SERIAL_EV_RX80FULL)) {
            Port->EventsSeen |= SERIAL_EV_RX80FULL;
            ReportEvents(Port);
        }
        Port->RxStorePtr = Port->RxStorePtr == Port->RxLastSlot ? Port->RxBuffer : Port->RxStorePtr + 1;
        return !atThreshold;
    }

    // Full: the byte is lost; the error character marks the place of the loss.
    Port->Stats.BufferOverrunErrorCount++;
    Port->LineErrors |= SERIAL_ERROR_QUEUEOVERRUN;
    if (Port->Handflow.FlowReplace & SERIAL_ERROR_CHAR) {
        PUCHAR last = Port->RxStorePtr == Port->RxBuffer ? LastBufferSlot(Port) : Port->RxStorePtr - 1;
        *last = Port->SerialChars.ErrorChar;
    }
    if (Port->Handflow.ControlHandShake & SERIAL_ERROR_ABORT) QueueDeferred(&Port->ErrorAbortDpc, NULL, NULL, Port);
    return !atThreshold;
}

// The byte a line status report flagged with data ready, taken from the receive buffer register
// at most once per report: a second take would swallow the next, good byte.
VOID TakeReportedByte(PortExtension* Port, BOOLEAN* DataWaiting, BOOLEAN Keep) {
    if (!*DataWaiting) return;
    *DataWaiting = FALSE;
    const UCHAR byte = ReadRbr(Port);
    if (!Port->RxByteValid) return;
    Port->Stats.ReceivedCount++;
    if (Keep) StoreReceivedByte(Port, byte);
}

// Parity and framing: counted, recorded, and with SERIAL_ERROR_CHAR the byte is replaced.
VOID ServiceCharacterError(PortExtension* Port, ULONG* Count, ULONG Error, BOOLEAN* DataWaiting) {
    (*Count)++;
    Port->LineErrors |= Error;
    if (!(Port->Handflow.FlowReplace & SERIAL_ERROR_CHAR)) return;
    StoreReceivedByte(Port, Port->SerialChars.ErrorChar);
    TakeReportedByte(Port, DataWaiting, FALSE);
}

VOID ServiceLineErrors(PortExtension* Port, UCHAR Lsr) {
    const BOOLEAN errorChar = (Port->Handflow.FlowReplace & SERIAL_ERROR_CHAR) != 0;
    BOOLEAN dataWaiting = (Lsr & LsrDataReady) != 0;

    if (Port->LsrMstEscape != 0) {
        StoreReceivedByte(Port, Port->LsrMstEscape);
        StoreReceivedByte(Port, dataWaiting ? SERIAL_LSRMST_LSR_DATA : SERIAL_LSRMST_LSR_NODATA);
        StoreReceivedByte(Port, Lsr);
        TakeReportedByte(Port, &dataWaiting, TRUE);
    }

    if (Lsr & LsrOverrun) {
        Port->Stats.SerialOverrunErrorCount++;
        Port->LineErrors |= SERIAL_ERROR_OVERRUN;
        if (errorChar) StoreReceivedByte(Port, Port->SerialChars.ErrorChar);
        TakeReportedByte(Port, &dataWaiting, !errorChar);
    }

    // A break makes the parity and framing bits meaningless.
    if (Lsr & LsrBreak) {
        Port->LineErrors |= SERIAL_ERROR_BREAK;
        if (Port->Handflow.FlowReplace & SERIAL_BREAK_CHAR) StoreReceivedByte(Port, Port->SerialChars.BreakChar);
    } else {
        if (Lsr & LsrParityError) {
            ServiceCharacterError(Port, &Port->Stats.ParityErrorCount, SERIAL_ERROR_PARITY, &dataWaiting);
        }
        if (Lsr & LsrFramingError) {
            ServiceCharacterError(Port, &Port->Stats.FrameErrorCount, SERIAL_ERROR_FRAMING, &dataWaiting);
        }
    }

    if (Port->Handflow.ControlHandShake & SERIAL_ERROR_ABORT) QueueDeferred(&Port->ErrorAbortDpc, NULL, NULL, Port);

    if (Port->WatchMask != 0) {
        if ((Port->WatchMask & SERIAL_EV_ERR) && (Lsr & LsrCharacterErrors)) Port->EventsSeen |= SERIAL_EV_ERR;
        if ((Port->WatchMask & SERIAL_EV_BREAK) && (Lsr & LsrBreak)) Port->EventsSeen |= SERIAL_EV_BREAK;
        ReportEvents(Port);
    }

    if ((Lsr & LsrThre) && TransmitPending(Port)) RaiseTxEmpty(Port);
}

VOID ChangeMcr(PortExtension* Port, UCHAR Clear, UCHAR Set) {
    WriteMcr(Port, static_cast<UCHAR>((ReadMcr(Port) & ~Clear) | Set));
}

}  // namespace

BOOLEAN StoreReceivedByte(PortExtension* Port, UCHAR Byte) {
    NT_ASSERT(ServiceLockHeld());
    // A closed port has no buffer, and the receive pointers are stale: status insertion reached
    // at a restart or from an internal settings request stores nothing.
    if (Port->RxBuffer == NULL) return TRUE;

    if (Port->Handflow.ControlHandShake & SERIAL_DSR_SENSITIVITY) {
        ServiceModemStatus(Port, FALSE);
        if (Port->RxHoldReasons & RxHoldDsr) return TRUE;
    }

    if (Port->XoffCountdown != 0 && --Port->XoffCountdown == 0) {
        PIRP counter = Port->ActiveXoffCounter;
        NT_ASSERT(counter != NULL);
        counter->IoStatus.Status = STATUS_SUCCESS;
        counter->IoStatus.Information = 0;
        QueueDeferred(&Port->XoffCounterDoneDpc, NULL, NULL, Port);
    }

    if (Port->RxTargetBase != Port->RxBuffer) {
        StoreIntoRead(Port, Byte);
        return TRUE;
    }
    return StoreIntoPortBuffer(Port, Byte);
}

UCHAR ServiceLineStatus(PortExtension* Port) {
    NT_ASSERT(ServiceLockHeld());
    const UCHAR lsr = ReadLsr(Port);
    Port->ThrEmpty = (lsr & LsrThre) != 0;
    if (lsr & LsrErrorMask) ServiceLineErrors(Port, lsr);
    return lsr;
}

ULONG ServiceModemStatus(PortExtension* Port, BOOLEAN FromTransmitPass) {
    NT_ASSERT(ServiceLockHeld());
    const ULONG oldHold = Port->TxHoldReasons;
    const UCHAR msr = ReadMsr(Port);

    if (Port->LsrMstEscape != 0 && (msr & MsrDeltaMask)) {
        StoreReceivedByte(Port, Port->LsrMstEscape);
        StoreReceivedByte(Port, SERIAL_LSRMST_MST);
        StoreReceivedByte(Port, msr);
    }

    const ULONG handshake = Port->Handflow.ControlHandShake;
    if ((handshake & SERIAL_DSR_SENSITIVITY) && !(msr & MsrDsr)) {
        Port->RxHoldReasons |= RxHoldDsr;
    } else {
        Port->RxHoldReasons &= ~RxHoldDsr;
    }

    if (Port->WatchMask != 0) {
        for (const DeltaEvent& delta : ModemEvents) {
            if ((Port->WatchMask & delta.Event) && (msr & delta.Delta)) Port->EventsSeen |= delta.Event;
        }
        ReportEvents(Port);
    }

    ULONG hold = Port->TxHoldReasons & ~TxHoldModemLines;
    if (handshake & SERIAL_OUT_HANDSHAKEMASK) {
        if ((handshake & SERIAL_CTS_HANDSHAKE) && !(msr & MsrCts)) hold |= TxHoldCts;
        if ((handshake & SERIAL_DSR_HANDSHAKE) && !(msr & MsrDsr)) hold |= TxHoldDsr;
        if ((handshake & SERIAL_DCD_HANDSHAKE) && !(msr & MsrDcd)) hold |= TxHoldDcd;
        if (oldHold == 0 && hold != 0 && TransmitToggling(Port->Handflow)) QueueLowerRts(Port);
    }
    Port->TxHoldReasons = hold;

    // The transmit case goes on by itself; anyone else restarts a transmitter it just released.
    if (!FromTransmitPass && oldHold != 0 && hold == 0 && TransmitPending(Port) && Port->ThrEmpty) {
        RaiseTxEmpty(Port);
    }
    return msr;
}

VOID RaiseDtr(PortExtension* Port) { ChangeMcr(Port, 0, McrDtr); }

VOID DropDtr(PortExtension* Port) { ChangeMcr(Port, McrDtr, 0); }

VOID RaiseRts(PortExtension* Port) { ChangeMcr(Port, 0, McrRts); }

VOID DropRts(PortExtension* Port) { ChangeMcr(Port, McrRts, 0); }

VOID RequestFlowChar(PortExtension* Port, BOOLEAN SendXon) {
    // An earlier request has kicked already, or a transmission under way reaches the transmit
    // case by itself.
    const BOOLEAN kick = !Port->XonPending && !Port->XoffPending && Port->ThrEmpty;
    Port->XonPending = SendXon;
    Port->XoffPending = !SendXon;
    NT_ASSERT(!(Port->XonPending && Port->XoffPending));
    if (kick) RaiseTxEmpty(Port);
}

VOID RaiseTxEmpty(PortExtension* Port) { RaiseInterrupt(Port, TxEmptySource); }

VOID ReportEvents(PortExtension* Port) {
    NT_ASSERT(ServiceLockHeld());
    if (Port->WaitResultSlot == NULL || Port->EventsSeen == 0) return;
    PIRP wait = Port->ActiveWait;
    NT_ASSERT(wait != NULL);
    *Port->WaitResultSlot = Port->EventsSeen;
    Port->EventsSeen = 0;
    Port->WaitResultSlot = NULL;
    wait->IoStatus.Information = sizeof(ULONG);
    QueueDeferred(&Port->WaitDoneDpc, NULL, NULL, Port);
}

BOOLEAN TransmitPending(const PortExtension* Port) {
    return Port->XonPending || Port->XoffPending || Port->ImmediatePending || Port->WriteRemaining != 0;
}

VOID QueueLowerRts(PortExtension* Port) {
    // Paths on different processors count themselves in and out at once; the attempt is counted
    // before its DPC can run elsewhere and count it out.
    InterlockedIncrement(&Port->RtsLowerAttempts);
    if (!QueueDeferred(&Port->LowerRtsStartDpc, NULL, NULL, Port)) InterlockedDecrement(&Port->RtsLowerAttempts);
}
