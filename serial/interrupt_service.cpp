#include "serial/interrupt_service.h"

#include "serial/irql_spin_lock.h"
#include "serial/line_state_bits.h"
#include "serial/status_services.h"
#include "serial/transmit_service.h"
#include "usb/transfer_pumps.h"
#include "usb/uart_registers.h"

namespace {

constexpr UCHAR IirNoInterrupt = 0x01;
// The source bits; the read carries 0xE0 above them, so a wider mask would match nothing.
constexpr UCHAR IirSourceMask = 0x0E;
constexpr UCHAR IirModemStatus = 0x00;
constexpr UCHAR IirTxEmpty = 0x02;
constexpr UCHAR IirReceivedData = 0x04;
constexpr UCHAR IirLineStatus = 0x06;
constexpr UCHAR IirCharacterTimeout = 0x0C;

BOOLEAN Pending(UCHAR Iir) { return (Iir & IirNoInterrupt) == 0; }

// A closed port acknowledges every source; received bytes stay in the receive ring.
VOID AcknowledgeWhileClosed(PortExtension* Port, UCHAR Iir) {
    for (; Pending(Iir); Iir = ReadIir(Port)) {
        const UCHAR source = Iir & IirSourceMask;
        if (source == IirModemStatus) {
            ReadMsr(Port);
            continue;
        }
        if (source != IirTxEmpty && source != IirLineStatus) continue;
        const KIRQL irql = AcquireSpinLockForIrql(&Port->ServiceLock);
        if (source == IirTxEmpty) Port->ThrEmpty = TRUE;
        if (source == IirLineStatus) ReadLsr(Port);
        ReleaseSpinLockForIrql(&Port->ServiceLock, irql);
    }
}

// A received XON or XOFF under SERIAL_AUTO_TRANSMIT is consumed; XOFF wins when both characters
// are the same. After an XON the drain's line-status read restarts a held transmitter, as the
// emulated THRE is always set. The caller holds the ServiceLock.
VOID ApplyReceivedFlowChar(PortExtension* Port, UCHAR Byte) {
    if (Byte == Port->SerialChars.XoffChar) {
        Port->TxHoldReasons |= TxHoldXoff;
        if (TransmitToggling(Port->Handflow)) QueueLowerRts(Port);
        return;
    }
    Port->TxHoldReasons &= ~TxHoldXoff;
}

// One byte from the receive buffer register to the application's side; returns whether the
// drain may go on. The caller holds the ServiceLock.
BOOLEAN DeliverReceivedByte(PortExtension* Port, UCHAR Received) {
    Port->Stats.ReceivedCount++;
    const UCHAR byte = Received & Port->DataBitsMask;
    const ULONG flowReplace = Port->Handflow.FlowReplace;
    if (byte == 0 && (flowReplace & SERIAL_NULL_STRIPPING)) return TRUE;
    if ((flowReplace & SERIAL_AUTO_TRANSMIT) && (byte == Port->SerialChars.XonChar || byte == Port->SerialChars.XoffChar)) {
        ApplyReceivedFlowChar(Port, byte);
        return TRUE;
    }

    const BOOLEAN goOn = StoreReceivedByte(Port, byte);
    const ULONG watched = Port->WatchMask;
    if (watched != 0) {
        if (watched & SERIAL_EV_RXCHAR) Port->EventsSeen |= SERIAL_EV_RXCHAR;
        if ((watched & SERIAL_EV_RXFLAG) && byte == Port->SerialChars.EventChar) Port->EventsSeen |= SERIAL_EV_RXFLAG;
        ReportEvents(Port);
    }
    // A data byte equal to the escape is followed by a 0, so the application can tell it from a
    // status sequence.
    if (Port->LsrMstEscape != 0 && byte == Port->LsrMstEscape) StoreReceivedByte(Port, SERIAL_LSRMST_ESCAPE);
    return goOn;
}

// Drains the receive ring byte by byte under one hold of the ServiceLock. It stops when the ring
// is empty, when the port buffer reaches its XOFF threshold (the rest waits in the ring until the
// read side takes bytes out), or when an error was just inserted as an escape sequence.
VOID ServiceReceivedData(PortExtension* Port) {
    const KIRQL irql = AcquireSpinLockForIrql(&Port->ServiceLock);
    // While RTS is lowered for receive flow control the bytes stay in the USB receive ring.
    if (Port->RxHoldReasons & RxHoldRts) {
        ReleaseSpinLockForIrql(&Port->ServiceLock, irql);
        return;
    }
    BOOLEAN goOn;
    do {
        goOn = TRUE;
        const UCHAR received = ReadRbr(Port);
        if (Port->RxByteValid) goOn = DeliverReceivedByte(Port, received);
        const UCHAR lsr = ServiceLineStatus(Port);
        if (!(lsr & LsrDataReady)) goOn = FALSE;
        if ((lsr & LsrErrorMask) && Port->LsrMstEscape != 0) goOn = FALSE;
    } while (goOn);
    NT_ASSERT(Port->RxBufferCount <= Port->RxBufferSize);
    // A bulk IN reader paused on a full receive ring goes on: the ring has room again.
    if (!(Port->RxHoldReasons & RxHoldRts)) RestartPausedReader(Port);
    ReleaseSpinLockForIrql(&Port->ServiceLock, irql);
}

VOID ServiceSource(PortExtension* Port, UCHAR Iir, BOOLEAN* RetryTransmit) {
    NT_ASSERT(Pending(Iir));
    KIRQL irql;
    switch (Iir & IirSourceMask) {
    case IirModemStatus:
        irql = AcquireSpinLockForIrql(&Port->ServiceLock);
        ServiceModemStatus(Port, FALSE);
        ReleaseSpinLockForIrql(&Port->ServiceLock, irql);
        *RetryTransmit = TRUE;
        break;
    case IirTxEmpty:
        *RetryTransmit = ServiceTransmitterEmpty(Port);
        break;
    case IirReceivedData:
    case IirCharacterTimeout:
        ServiceReceivedData(Port);
        break;
    case IirLineStatus:
        irql = AcquireSpinLockForIrql(&Port->ServiceLock);
        ServiceLineStatus(Port);
        ReleaseSpinLockForIrql(&Port->ServiceLock, irql);
        break;
    default:
        break;
    }
}

// With no source left: when the last transmit pass was accepted and the transmitter is free, the
// routine passes again at once instead of waiting for another interrupt, so that one interrupt
// can fill the transmit ring.
BOOLEAN TransmitGoesOn(PortExtension* Port, BOOLEAN RetryTransmit) {
    const KIRQL irql = AcquireSpinLockForIrql(&Port->ServiceLock);
    const UCHAR lsr = ServiceLineStatus(Port);
    const BOOLEAN goOn = (lsr & LsrThre) && RetryTransmit && Port->TxHoldReasons == 0 && TransmitPending(Port);
    ReleaseSpinLockForIrql(&Port->ServiceLock, irql);
    return goOn;
}

// Each further pass follows one whose write chunk was accepted, so the ring's room bounds them.
VOID ServiceOpenPort(PortExtension* Port, UCHAR Iir) {
    BOOLEAN retryTransmit = TRUE;
    for (;;) {
        for (; Pending(Iir); Iir = ReadIir(Port)) ServiceSource(Port, Iir, &retryTransmit);
        if (!TransmitGoesOn(Port, retryTransmit)) return;
        retryTransmit = ServiceTransmitterEmpty(Port);
        Iir = ReadIir(Port);
    }
}

// Open and close change IsOpen under the ServiceLock while this thread runs.
BOOLEAN PortIsOpen(PortExtension* Port) {
    const KIRQL irql = AcquireSpinLockForIrql(&Port->ServiceLock);
    const BOOLEAN open = Port->IsOpen;
    ReleaseSpinLockForIrql(&Port->ServiceLock, irql);
    return open;
}

}  // namespace

BOOLEAN NTAPI ServiceInterrupts(PVOID, PVOID ServiceContext) {
    auto* port = static_cast<PortExtension*>(ServiceContext);
    NT_ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
    const UCHAR iir = ReadIir(port);
    const LONG deferred = InterlockedIncrement(&port->DeferredCount);
    NT_ASSERT(deferred > 0);

    const BOOLEAN serviced = Pending(iir);
    if (serviced) {
        if (PortIsOpen(port)) {
            ServiceOpenPort(port, iir);
        } else {
            AcknowledgeWhileClosed(port, iir);
        }
    }

    // A close waiting for the port's deferred work is told from a DPC, as a real interrupt
    // service routine would have to.
    if (InterlockedDecrement(&port->DeferredCount) == 0) KeInsertQueueDpc(&port->DrainSignalDpc, NULL, NULL);
    return serviced;
}
