/*
 * Emulates UART register reads and writes on bytes kept in the bridge block. RaiseInterrupt
 * collects sources in PendingSources and wakes the interrupt thread; ReadIir then hands them out
 * one per read. Writes that alter line settings or control lines update the block under the
 * RegisterLock, release it and only then send a request, because holding the spin lock would keep
 * the send at DISPATCH_LEVEL, where its result cannot be waited for. Where the two locks nest, the
 * ServiceLock is the outer one.
 */
#include "usb/uart_registers.h"

#include "driver/port_extension.h"
#include "usb/cdc_requests.h"
#include "usb/line_coding.h"
#include "usb/register_lock.h"
#include "usb/uart_bridge.h"

namespace {

// Spans the no-interrupt bit as well as the source id, so storing an id also clears bit 0.
constexpr UCHAR IirSourceMask = 0x07;
constexpr UCHAR IirNoInterrupt = 0x01;
constexpr UCHAR MsrDeltaMask = 0x0F;
constexpr UCHAR LcrLineMask = 0x3F;  // word length, stop bits and parity
constexpr UCHAR AllSources = LineStatusSource | ReceivedDataSource | TxEmptySource | ModemStatusSource;

struct SourceId {
    UCHAR Source;
    UCHAR Id;
};
// Table order is the priority. Modem status has id 0, so only a clear bit 0 tells it from no
// interrupt.
constexpr SourceId SourcePriority[] = {
    {LineStatusSource, 0x06}, {ReceivedDataSource, 0x04}, {TxEmptySource, 0x02}, {ModemStatusSource, 0x00}};

// Clear is applied before Set, so a bit given in both ends up set.
UCHAR ChangeRegister(PortExtension* Port, UCHAR* Register, UCHAR Clear, UCHAR Set) {
    const KIRQL irql = LockRegisters(Port);
    const UCHAR old = *Register;
    *Register = static_cast<UCHAR>((old & ~Clear) | Set);
    UnlockRegisters(Port, irql);
    return old;
}

UCHAR ReadRegister(PortExtension* Port, const UCHAR* Register) {
    const KIRQL irql = LockRegisters(Port);
    const UCHAR value = *Register;
    UnlockRegisters(Port, irql);
    return value;
}

// Below DISPATCH_LEVEL the caller cannot hold the ServiceLock that guards the ring, so it is
// taken here; at DISPATCH_LEVEL the caller holds it.
BOOLEAN ReceiveRingHoldsBytes(PortExtension* Port) {
    if (KeGetCurrentIrql() >= DISPATCH_LEVEL) return Port->Bridge->RxRing.Count != 0;
    const KIRQL irql = KfAcquireSpinLock(&Port->ServiceLock);
    const BOOLEAN holds = Port->Bridge->RxRing.Count != 0;
    KfReleaseSpinLock(&Port->ServiceLock, irql);
    return holds;
}

}  // namespace

UCHAR ChangeMsr(PortExtension* Port, UCHAR Clear, UCHAR Set) { return ChangeRegister(Port, &Port->Bridge->Msr, Clear, Set); }

UCHAR ChangeLsr(PortExtension* Port, UCHAR Clear, UCHAR Set) { return ChangeRegister(Port, &Port->Bridge->Lsr, Clear, Set); }

void RaiseInterrupt(PortExtension* Port, UCHAR Sources) {
    NT_ASSERT(Sources != 0 && (Sources & ~AllSources) == 0);
    // The source is stored before the event is set, so the woken thread finds it.
    ChangeRegister(Port, &Port->Bridge->PendingSources, 0, Sources);
    KeSetEvent(&Port->Bridge->InterruptEvent, IO_NO_INCREMENT, FALSE);
}

UCHAR ReadRbr(PortExtension* Port) {
    NT_ASSERT(KeGetCurrentIrql() == DISPATCH_LEVEL);  // under the ServiceLock, which guards RxRing
    UartBridge* bridge = Port->Bridge;
    // Tells the caller whether a returned 0 is a received byte or an empty ring.
    Port->RxByteValid = FALSE;
    UCHAR byte = 0;
    if (RingGet(&bridge->RxRing, &byte, 1) == 1) {
        Port->RxByteValid = TRUE;
        return byte;
    }
    // Taking the last byte leaves data ready set; it drops here on the next, empty read, or in
    // ReadLsr.
    ChangeLsr(Port, LsrDataReady, 0);
    return 0;
}

UCHAR ReadIir(PortExtension* Port) {
    UartBridge* bridge = Port->Bridge;
    const KIRQL irql = LockRegisters(Port);
    UCHAR iir = static_cast<UCHAR>((bridge->Iir & ~IirSourceMask) | IirNoInterrupt);
    // With PendingSources 0x05 and the upper Iir bits zero, successive reads give 0x04 (received
    // data), 0x00 (modem status), then 0x01 (none).
    for (const SourceId& source : SourcePriority) {
        if (bridge->PendingSources & source.Source) {
            bridge->PendingSources = static_cast<UCHAR>(bridge->PendingSources & ~source.Source);
            iir = static_cast<UCHAR>((iir & ~IirSourceMask) | source.Id);
            break;
        }
    }
    bridge->Iir = iir;
    NT_ASSERT((bridge->PendingSources & ~AllSources) == 0);
    UnlockRegisters(Port, irql);
    return iir;
}

UCHAR ReadLsr(PortExtension* Port) {
    NT_ASSERT(KeGetCurrentIrql() == DISPATCH_LEVEL);  // under the ServiceLock, which guards RxRing
    UartBridge* bridge = Port->Bridge;
    const BOOLEAN holds = bridge->RxRing.Count != 0;
    const UCHAR dataReady = holds ? LsrDataReady : 0;
    const KIRQL irql = LockRegisters(Port);
    const UCHAR lsr = bridge->Lsr;
    // The stored errors are dropped but still returned once: Lsr 0x63 with an empty ring returns
    // 0x62 and leaves 0x60.
    bridge->Lsr = static_cast<UCHAR>(LsrIdle | dataReady);
    UnlockRegisters(Port, irql);
    return static_cast<UCHAR>((lsr & ~LsrDataReady) | dataReady);
}

// The value before the clear is returned, so the caller still sees the deltas: 0x11 is returned
// and 0x10 stays.
UCHAR ReadMsr(PortExtension* Port) { return ChangeMsr(Port, MsrDeltaMask, 0); }

UCHAR ReadMcr(PortExtension* Port) { return ReadRegister(Port, &Port->Bridge->Mcr); }

UCHAR ReadLcr(PortExtension* Port) {
    FetchLineCoding(Port);
    return ReadRegister(Port, &Port->Bridge->Lcr);
}

void WriteMcr(PortExtension* Port, UCHAR Value) {
    UartBridge* bridge = Port->Bridge;
    const KIRQL irql = LockRegisters(Port);
    // DTR and RTS occupy the same bits in Mcr and ControlLineState, so they are copied unshifted.
    // Going from 0x01 to 0x0B gives changed 0x02: RTS is sent, while bit 3 is only stored.
    const UCHAR changed = static_cast<UCHAR>((bridge->Mcr ^ Value) & (McrDtr | McrRts));
    bridge->Mcr = Value;
    bridge->ControlLineState = static_cast<USHORT>((bridge->ControlLineState & ~changed) | (Value & changed));
    UnlockRegisters(Port, irql);
    if (changed == 0) return;

    SendControlLineState(Port);
    // Reception held back by a lowered RTS resumes at once.
    if ((Value & McrRts) && ReceiveRingHoldsBytes(Port)) {
        // Data ready is set before the interrupt is raised, so whoever reacts to it finds the bit
        // in Lsr.
        ChangeLsr(Port, 0, LsrDataReady);
        RaiseInterrupt(Port, ReceivedDataSource);
    }
}

void WriteLcr(PortExtension* Port, UCHAR Value) {
    UartBridge* bridge = Port->Bridge;
    KIRQL irql = LockRegisters(Port);
    // Writing 0x83 over 0x03 differs only in bit 7, outside the mask, so nothing is sent or
    // stored.
    const BOOLEAN lineChanged = ((bridge->Lcr ^ Value) & LcrLineMask) != 0;
    if (lineChanged) LcrToLineCoding(Value, bridge->LineCoding);
    UnlockRegisters(Port, irql);
    if (!lineChanged || SendLineCoding(Port) != STATUS_SUCCESS) return;
    irql = LockRegisters(Port);
    // Stored only after success; until then the same write still counts as a change and is sent
    // again.
    bridge->Lcr = Value;
    UnlockRegisters(Port, irql);
}

void WriteBaudRate(PortExtension* Port, ULONG BitsPerSecond) {
    const KIRQL irql = LockRegisters(Port);
    // The rate spans several bytes, so the lock keeps other holders from seeing a half-written
    // one.
    SetLineCodingRate(Port->Bridge->LineCoding, BitsPerSecond);
    UnlockRegisters(Port, irql);
    const NTSTATUS status = SendLineCoding(Port);
    // STATUS_PENDING: sent at DISPATCH_LEVEL, where a GET_LINE_CODING could change nothing either.
    if (status != STATUS_SUCCESS && status != STATUS_PENDING) FetchLineCoding(Port);
}
