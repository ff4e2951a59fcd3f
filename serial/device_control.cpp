#include "driver/dispatch.h"
#include "driver/port_extension.h"
#include "serial/control_table.h"
#include "serial/dispatch_completion.h"
#include "serial/dispatch_entry.h"
#include "serial/immediate_char.h"
#include "serial/irql_spin_lock.h"
#include "serial/line_control.h"
#include "serial/line_state_bits.h"
#include "serial/modem_control.h"
#include "serial/purge.h"
#include "serial/queue_discipline.h"
#include "serial/read.h"
#include "serial/status_services.h"
#include "serial/wait_mask.h"
#include "serial/write.h"
#include "usb/uart_bridge.h"
#include "usb/uart_registers.h"

// The serial device-control requests of an open port. Most are answered at once from the port
// record; settings the service routine reads change under the ServiceLock, and a line operation
// that a setting allows is made after the lock is released.
namespace {

constexpr ULONG WaitMaskInvalid = 0xFFFFE000;  // above SERIAL_EV_EVENT2
constexpr ULONG PurgeMaskInvalid = 0xFFFFFFF0;  // above SERIAL_PURGE_RXCLEAR
// Beyond this the transmit ring's 80 % and 20 % marks could not be computed in 32 bits.
constexpr ULONG TxRingSizeMax = 65536;
constexpr ULONG TxRingSizeMin = 1024;
static_assert(TxRingSizeMax <= MAXULONG / 100, "the fill marks are percentages of the ring size");
constexpr ULONG CommPropPacketVersion = 2;
constexpr ULONG MaxBaudUserDefined = SERIAL_BAUD_USER;
constexpr ULONG ProvCapabilitiesAll = SERIAL_PCF_DTRDSR | SERIAL_PCF_RTSCTS | SERIAL_PCF_CD | SERIAL_PCF_PARITY_CHECK |
                                      SERIAL_PCF_XONXOFF | SERIAL_PCF_SETXCHAR | SERIAL_PCF_TOTALTIMEOUTS |
                                      SERIAL_PCF_INTTIMEOUTS;
constexpr ULONG SettableParamsAll = SERIAL_SP_PARITY | SERIAL_SP_BAUD | SERIAL_SP_DATABITS | SERIAL_SP_STOPBITS |
                                    SERIAL_SP_HANDSHAKING | SERIAL_SP_PARITY_CHECK | SERIAL_SP_CARRIER_DETECT;
constexpr USHORT SettableDataBits = SERIAL_DATABITS_5 | SERIAL_DATABITS_6 | SERIAL_DATABITS_7 | SERIAL_DATABITS_8;
constexpr USHORT SettableStopParity = SERIAL_STOPBITS_10 | SERIAL_STOPBITS_15 | SERIAL_STOPBITS_20 |
                                      SERIAL_PARITY_NONE | SERIAL_PARITY_ODD | SERIAL_PARITY_EVEN |
                                      SERIAL_PARITY_MARK | SERIAL_PARITY_SPACE;
static_assert(ProvCapabilitiesAll == 0xFF && SettableParamsAll == 0x7F && SettableStopParity == 0x1F07);

// The transmit hold reasons as SERIAL_STATUS reports them.
struct HoldReport {
    ULONG Hold;
    ULONG Reported;
};
constexpr HoldReport TxHoldReports[] = {{TxHoldCts, SERIAL_TX_WAITING_FOR_CTS},
                                        {TxHoldDsr, SERIAL_TX_WAITING_FOR_DSR},
                                        {TxHoldDcd, SERIAL_TX_WAITING_FOR_DCD},
                                        {TxHoldXoff, SERIAL_TX_WAITING_FOR_XON},
                                        {TxHoldBreak, SERIAL_TX_WAITING_ON_BREAK}};
constexpr HoldReport RxHoldReports[] = {{RxHoldDsr, SERIAL_RX_WAITING_FOR_DSR},
                                        {RxHoldXoffSent, SERIAL_TX_WAITING_XOFF_SENT}};

// Runs Body with the ServiceLock held and returns what it returns.
template <typename Body>
auto WithServiceLock(PortExtension* Port, Body body) {
    const KIRQL irql = AcquireSpinLockForIrql(&Port->ServiceLock);
    auto result = body();
    ReleaseSpinLockForIrql(&Port->ServiceLock, irql);
    return result;
}

template <typename Record>
Record& As(PVOID Buffer) {
    return *static_cast<Record*>(Buffer);
}

NTSTATUS SetBaudRate(PortExtension* Port, PVOID Buffer) {
    const ULONG rate = As<SERIAL_BAUD_RATE>(Buffer).BaudRate;
    // Character times are computed from it under the lock.
    const KIRQL irql = AcquireSpinLockForIrql(&Port->ServiceLock);
    Port->BaudRate = rate;
    ReleaseSpinLockForIrql(&Port->ServiceLock, irql);
    // Any rate is the application's to choose; whether the device took it is not reported.
    WriteBaudRate(Port, rate);
    return STATUS_SUCCESS;
}

NTSTATUS GetBaudRate(PortExtension* Port, PVOID Buffer) {
    As<SERIAL_BAUD_RATE>(Buffer).BaudRate = Port->BaudRate;
    return STATUS_SUCCESS;
}

NTSTATUS SetLineControlRequest(PortExtension* Port, PVOID Buffer) {
    return SetLineControl(Port, As<SERIAL_LINE_CONTROL>(Buffer));
}

NTSTATUS GetLineControlRequest(PortExtension* Port, PVOID Buffer) {
    As<SERIAL_LINE_CONTROL>(Buffer) = GetLineControl(Port);
    return STATUS_SUCCESS;
}

NTSTATUS SetTimeouts(PortExtension* Port, PVOID Buffer) {
    const SERIAL_TIMEOUTS timeouts = As<SERIAL_TIMEOUTS>(Buffer);
    // All three at MAXULONG has no meaning of its own.
    if (timeouts.ReadIntervalTimeout == MAXULONG && timeouts.ReadTotalTimeoutMultiplier == MAXULONG &&
        timeouts.ReadTotalTimeoutConstant == MAXULONG) {
        return STATUS_INVALID_PARAMETER;
    }
    return WithServiceLock(Port, [&] {
        Port->TimeoutSettings = timeouts;
        return STATUS_SUCCESS;
    });
}

NTSTATUS GetTimeouts(PortExtension* Port, PVOID Buffer) {
    As<SERIAL_TIMEOUTS>(Buffer) = WithServiceLock(Port, [&] { return Port->TimeoutSettings; });
    return STATUS_SUCCESS;
}

BOOLEAN DtrUnderHandshake(PortExtension* Port) {
    return WithServiceLock(Port, [&] {
        return (Port->Handflow.ControlHandShake & SERIAL_DTR_MASK) == SERIAL_DTR_HANDSHAKE;
    });
}

BOOLEAN RtsUnderFlowControl(PortExtension* Port) {
    return WithServiceLock(Port, [&] {
        const ULONG rts = Port->Handflow.FlowReplace & SERIAL_RTS_MASK;
        return rts == SERIAL_RTS_HANDSHAKE || rts == SERIAL_TRANSMIT_TOGGLE;
    });
}

NTSTATUS SetDtr(PortExtension* Port, PVOID) {
    if (DtrUnderHandshake(Port)) return STATUS_INVALID_PARAMETER;
    RaiseDtr(Port);
    return STATUS_SUCCESS;
}

NTSTATUS ClrDtr(PortExtension* Port, PVOID) {
    if (DtrUnderHandshake(Port)) return STATUS_INVALID_PARAMETER;
    DropDtr(Port);
    return STATUS_SUCCESS;
}

NTSTATUS SetRts(PortExtension* Port, PVOID) {
    if (RtsUnderFlowControl(Port)) return STATUS_INVALID_PARAMETER;
    RaiseRts(Port);
    return STATUS_SUCCESS;
}

NTSTATUS ClrRts(PortExtension* Port, PVOID) {
    if (RtsUnderFlowControl(Port)) return STATUS_INVALID_PARAMETER;
    DropRts(Port);
    return STATUS_SUCCESS;
}

// Requests a 16550 driver takes without anything to do here.
NTSTATUS TakeAsDone(PortExtension*, PVOID) { return STATUS_SUCCESS; }

NTSTATUS GetWaitMask(PortExtension* Port, PVOID Buffer) {
    As<ULONG>(Buffer) = WithServiceLock(Port, [&] { return Port->WatchMask; });
    return STATUS_SUCCESS;
}

NTSTATUS GetChars(PortExtension* Port, PVOID Buffer) {
    As<SERIAL_CHARS>(Buffer) = WithServiceLock(Port, [&] { return Port->SerialChars; });
    return STATUS_SUCCESS;
}

NTSTATUS SetChars(PortExtension* Port, PVOID Buffer) {
    const SERIAL_CHARS chars = As<SERIAL_CHARS>(Buffer);
    return WithServiceLock(Port, [&] {
        // Status insertion escapes with its byte; XON or XOFF may not be that byte too.
        const UCHAR escape = Port->LsrMstEscape;
        if (escape != 0 && (escape == chars.XonChar || escape == chars.XoffChar)) return STATUS_INVALID_PARAMETER;
        Port->SerialChars = chars;
        return STATUS_SUCCESS;
    });
}

NTSTATUS GetHandflow(PortExtension* Port, PVOID Buffer) {
    As<SERIAL_HANDFLOW>(Buffer) = WithServiceLock(Port, [&] { return Port->Handflow; });
    return STATUS_SUCCESS;
}

// A handshake the port can carry out; the limits are counts in the port buffer.
BOOLEAN HandflowValid(const SERIAL_HANDFLOW& Handflow, ULONG RxBufferSize) {
    if (Handflow.ControlHandShake & SERIAL_CONTROL_INVALID) return FALSE;
    if (Handflow.FlowReplace & SERIAL_FLOW_INVALID) return FALSE;
    if ((Handflow.ControlHandShake & SERIAL_DTR_MASK) == SERIAL_DTR_MASK) return FALSE;
    if (Handflow.XonLimit < 0 || static_cast<ULONG>(Handflow.XonLimit) > RxBufferSize) return FALSE;
    if (Handflow.XoffLimit < 0 || static_cast<ULONG>(Handflow.XoffLimit) > RxBufferSize) return FALSE;
    return TRUE;
}

NTSTATUS SetHandflow(PortExtension* Port, PVOID Buffer) {
    const SERIAL_HANDFLOW handflow = As<SERIAL_HANDFLOW>(Buffer);
    const BOOLEAN valid = WithServiceLock(Port, [&] {
        // Error characters would make inserted line status ambiguous.
        const BOOLEAN errorCharConflict = Port->LsrMstEscape != 0 && (handflow.FlowReplace & SERIAL_ERROR_CHAR);
        return HandflowValid(handflow, Port->RxBufferSize) && !errorCharConflict;
    });
    if (!valid) return STATUS_INVALID_PARAMETER;
    SetHandflowLocked(Port, &handflow);
    return STATUS_SUCCESS;
}

NTSTATUS SetBreakOn(PortExtension* Port, PVOID) {
    BreakOn(Port);
    return STATUS_SUCCESS;
}

NTSTATUS SetBreakOff(PortExtension* Port, PVOID) {
    BreakOff(Port);
    return STATUS_SUCCESS;
}

NTSTATUS SetXoff(PortExtension* Port, PVOID) {
    HoldAsIfXoff(Port);
    return STATUS_SUCCESS;
}

NTSTATUS SetXon(PortExtension* Port, PVOID) {
    ReleaseXoffHold(Port);
    return STATUS_SUCCESS;
}

NTSTATUS GetModemStatus(PortExtension* Port, PVOID Buffer) {
    As<ULONG>(Buffer) = WithServiceLock(Port, [&] { return ServiceModemStatus(Port, FALSE); });
    return STATUS_SUCCESS;
}

// What of QueuedCharCount the active write has handed to the interrupt side already.
ULONG HandedOnOfActiveWrite(const PortExtension* Port) {
    PIRP write = Port->ActiveWrite;
    if (write == NULL || Port->WriteRemaining == 0) return 0;
    const PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(write);
    // An xoff-counter request is a device control: it counts as its one character.
    ULONG length = 0;
    if (stack->MajorFunction == IRP_MJ_WRITE) length = stack->Parameters.Write.Length;
    if (stack->MajorFunction == IRP_MJ_DEVICE_CONTROL) length = 1;
    return length > Port->WriteRemaining ? length - Port->WriteRemaining : 0;
}

NTSTATUS GetCommStatus(PortExtension* Port, PVOID Buffer) {
    SERIAL_STATUS status{};
    // ActiveWrite and QueuedCharCount belong to the cancel spin lock, taken before the
    // ServiceLock as the request engine takes them.
    KIRQL cancelIrql;
    IoAcquireCancelSpinLock(&cancelIrql);
    const KIRQL irql = AcquireSpinLockForIrql(&Port->ServiceLock);
    // Reading the errors clears them, which ends an error abort.
    status.Errors = Port->LineErrors;
    Port->LineErrors = 0;
    for (const HoldReport& report : TxHoldReports) {
        if (Port->TxHoldReasons & report.Hold) status.HoldReasons |= report.Reported;
    }
    for (const HoldReport& report : RxHoldReports) {
        if (Port->RxHoldReasons & report.Hold) status.HoldReasons |= report.Reported;
    }
    status.AmountInInQueue = Port->RxBufferCount;
    const ULONG handedOn = HandedOnOfActiveWrite(Port);
    status.AmountInOutQueue = Port->QueuedCharCount >= handedOn ? Port->QueuedCharCount - handedOn : 0;
    status.EofReceived = FALSE;
    status.WaitForImmediate = Port->ImmediatePending;
    ReleaseSpinLockForIrql(&Port->ServiceLock, irql);
    IoReleaseCancelSpinLock(cancelIrql);
    As<SERIAL_STATUS>(Buffer) = status;
    return STATUS_SUCCESS;
}

NTSTATUS GetProperties(PortExtension* Port, PVOID Buffer) {
    SERIAL_COMMPROP& properties = As<SERIAL_COMMPROP>(Buffer);
    RtlZeroMemory(&properties, sizeof(properties));
    properties.PacketLength = sizeof(SERIAL_COMMPROP);
    properties.PacketVersion = CommPropPacketVersion;
    properties.ServiceMask = SERIAL_SP_SERIALCOMM;
    properties.MaxBaud = MaxBaudUserDefined;
    properties.ProvSubType = SERIAL_SP_RS232;
    properties.ProvCapabilities = ProvCapabilitiesAll;
    properties.SettableParams = SettableParamsAll;
    properties.SettableBaud = Port->SettableBaudMask;
    properties.SettableData = SettableDataBits;
    properties.SettableStopParity = SettableStopParity;
    properties.CurrentRxQueue = Port->RxBufferSize;
    return STATUS_SUCCESS;
}

NTSTATUS GetDtrRts(PortExtension* Port, PVOID Buffer) {
    As<ULONG>(Buffer) = ReadMcr(Port) & (SERIAL_DTR_STATE | SERIAL_RTS_STATE);
    return STATUS_SUCCESS;
}

NTSTATUS LsrMstInsert(PortExtension* Port, PVOID Buffer) {
    const UCHAR escape = As<UCHAR>(Buffer);
    return WithServiceLock(Port, [&] {
        // The escape byte must stand out from the flow characters, and error characters would
        // make inserted status ambiguous. 0 switches insertion off and is always taken.
        if (escape != 0 && (escape == Port->SerialChars.XoffChar || escape == Port->SerialChars.XonChar ||
                            (Port->Handflow.FlowReplace & SERIAL_ERROR_CHAR))) {
            return STATUS_INVALID_PARAMETER;
        }
        Port->LsrMstEscape = escape;
        return STATUS_SUCCESS;
    });
}

NTSTATUS ConfigSize(PortExtension*, PVOID Buffer) {
    As<ULONG>(Buffer) = 0;
    return STATUS_SUCCESS;
}

// The service routine counts under the lock; a copy or a clear without it could tear or be lost.
NTSTATUS GetStats(PortExtension* Port, PVOID Buffer) {
    As<SERIALPERF_STATS>(Buffer) = WithServiceLock(Port, [&] { return Port->Stats; });
    return STATUS_SUCCESS;
}

NTSTATUS ClearStats(PortExtension* Port, PVOID) {
    return WithServiceLock(Port, [&] {
        RtlZeroMemory(&Port->Stats, sizeof(Port->Stats));
        return STATUS_SUCCESS;
    });
}

NTSTATUS GetModemControl(PortExtension* Port, PVOID Buffer) {
    As<ULONG>(Buffer) = ReadMcr(Port);
    return STATUS_SUCCESS;
}

NTSTATUS SetModemControl(PortExtension* Port, PVOID Buffer) {
    WriteMcr(Port, static_cast<UCHAR>(As<ULONG>(Buffer)));
    return STATUS_SUCCESS;
}

NTSTATUS Purge(PortExtension* Port, PIRP Irp) {
    const ULONG mask = *static_cast<const ULONG*>(Irp->AssociatedIrp.SystemBuffer);
    if (mask == 0 || (mask & PurgeMaskInvalid)) return CompleteDispatchedRequest(Port, Irp, STATUS_INVALID_PARAMETER);
    return RunOrQueue(Port, Irp, &Port->PurgeQueue, &Port->ActivePurge, PurgeStarter);
}

// A new transmit ring while the ring is empty; a ring with bytes in it stays as it is. The new
// storage is had before the old goes, so that a failure leaves the old ring.
NTSTATUS ResizeTxRing(PortExtension* Port, ULONG OutSize) {
    ByteRing* ring = &Port->Bridge->TxRing;
    ULONG size = OutSize < TxRingSizeMax ? OutSize : TxRingSizeMax;
    if (size < TxRingSizeMin) size = TxRingSizeMin;
    const BOOLEAN wanted = WithServiceLock(Port, [&] { return ring->Count == 0 && ring->Size != size; });
    if (!wanted) return STATUS_SUCCESS;

    auto* storage = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, size, COMX_POOL_TAG));
    if (storage == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    // The ring may have taken bytes since it was looked at: it is exchanged only while empty.
    PUCHAR old = WithServiceLock(Port, [&] {
        if (ring->Count != 0) return storage;
        PUCHAR previous = ring->Base;
        RingReset(ring, storage, size);
        return previous;
    });
    NT_ASSERT(old != NULL);
    ExFreePool(old);
    return STATUS_SUCCESS;
}

NTSTATUS SetQueueSize(PortExtension* Port, PIRP Irp) {
    const SERIAL_QUEUE_SIZE sizes = *static_cast<const SERIAL_QUEUE_SIZE*>(Irp->AssociatedIrp.SystemBuffer);
    NTSTATUS status = ResizeTxRing(Port, sizes.OutSize);
    if (status != STATUS_SUCCESS) return CompleteDispatchedRequest(Port, Irp, status);
    const ULONG current = WithServiceLock(Port, [&] { return Port->RxBufferSize; });
    if (sizes.InSize <= current) return CompleteDispatchedRequest(Port, Irp, STATUS_SUCCESS);

    // Charged to the caller, failing instead of raising: nothing here could catch an exception.
    PVOID buffer = ExAllocatePoolWithQuotaTag(static_cast<POOL_TYPE>(NonPagedPool | POOL_QUOTA_FAIL_INSTEAD_OF_RAISE),
                                              sizes.InSize, COMX_POOL_TAG);
    if (buffer == NULL) return CompleteDispatchedRequest(Port, Irp, STATUS_INSUFFICIENT_RESOURCES);
    IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.Type3InputBuffer = buffer;
    return RunOrQueue(Port, Irp, &Port->ReadQueue, &Port->ActiveRead, StartRead);
}

NTSTATUS XoffCounter(PortExtension* Port, PIRP Irp) {
    const SERIAL_XOFF_COUNTER counter = *static_cast<const SERIAL_XOFF_COUNTER*>(Irp->AssociatedIrp.SystemBuffer);
    if (counter.Counter <= 0) return CompleteDispatchedRequest(Port, Irp, STATUS_INVALID_PARAMETER);
    return RunOrQueue(Port, Irp, &Port->WriteQueue, &Port->ActiveWrite, StartWrite);
}

// One immediate character at a time; it goes out ahead of the writes, its own completion later.
NTSTATUS ImmediateChar(PortExtension* Port, PIRP Irp) {
    KIRQL cancelIrql;
    IoAcquireCancelSpinLock(&cancelIrql);
    if (Port->ActiveImmediate != NULL) {
        IoReleaseCancelSpinLock(cancelIrql);
        return CompleteDispatchedRequest(Port, Irp, STATUS_INVALID_PARAMETER);
    }
    if (Irp->Cancel) {
        IoReleaseCancelSpinLock(cancelIrql);
        return CompleteDispatchedRequest(Port, Irp, STATUS_CANCELLED);
    }
    Port->ActiveImmediate = Irp;
    Port->QueuedCharCount++;
    NT_ASSERT(Port->QueuedCharCount != 0);
    IoReleaseCancelSpinLock(cancelIrql);
    BeginImmediate(Port);
    return STATUS_PENDING;
}

NTSTATUS SetWaitMask(PortExtension* Port, PIRP Irp) {
    const ULONG mask = *static_cast<const ULONG*>(Irp->AssociatedIrp.SystemBuffer);
    if (mask & WaitMaskInvalid) return CompleteDispatchedRequest(Port, Irp, STATUS_INVALID_PARAMETER);
    return RunOrQueue(Port, Irp, &Port->MaskQueue, &Port->ActiveMaskRequest, StartMaskRequest);
}

NTSTATUS WaitOnMask(PortExtension* Port, PIRP Irp) {
    return RunOrQueue(Port, Irp, &Port->MaskQueue, &Port->ActiveMaskRequest, StartMaskRequest);
}

constexpr ControlEntry DeviceControls[] = {
    {IOCTL_SERIAL_SET_BAUD_RATE, sizeof(SERIAL_BAUD_RATE), 0, SetBaudRate, NULL},
    {IOCTL_SERIAL_SET_QUEUE_SIZE, sizeof(SERIAL_QUEUE_SIZE), 0, NULL, SetQueueSize},
    {IOCTL_SERIAL_SET_LINE_CONTROL, sizeof(SERIAL_LINE_CONTROL), 0, SetLineControlRequest, NULL},
    {IOCTL_SERIAL_SET_BREAK_ON, 0, 0, SetBreakOn, NULL},
    {IOCTL_SERIAL_SET_BREAK_OFF, 0, 0, SetBreakOff, NULL},
    {IOCTL_SERIAL_IMMEDIATE_CHAR, sizeof(UCHAR), 0, NULL, ImmediateChar},
    {IOCTL_SERIAL_SET_TIMEOUTS, sizeof(SERIAL_TIMEOUTS), 0, SetTimeouts, NULL},
    {IOCTL_SERIAL_GET_TIMEOUTS, 0, sizeof(SERIAL_TIMEOUTS), GetTimeouts, NULL},
    {IOCTL_SERIAL_SET_DTR, 0, 0, SetDtr, NULL},
    {IOCTL_SERIAL_CLR_DTR, 0, 0, ClrDtr, NULL},
    {IOCTL_SERIAL_RESET_DEVICE, 0, 0, TakeAsDone, NULL},
    {IOCTL_SERIAL_SET_RTS, 0, 0, SetRts, NULL},
    {IOCTL_SERIAL_CLR_RTS, 0, 0, ClrRts, NULL},
    {IOCTL_SERIAL_SET_XOFF, 0, 0, SetXoff, NULL},
    {IOCTL_SERIAL_SET_XON, 0, 0, SetXon, NULL},
    {IOCTL_SERIAL_GET_WAIT_MASK, 0, sizeof(ULONG), GetWaitMask, NULL},
    {IOCTL_SERIAL_SET_WAIT_MASK, sizeof(ULONG), 0, NULL, SetWaitMask},
    {IOCTL_SERIAL_WAIT_ON_MASK, 0, sizeof(ULONG), NULL, WaitOnMask},
    {IOCTL_SERIAL_PURGE, sizeof(ULONG), 0, NULL, Purge},
    {IOCTL_SERIAL_GET_BAUD_RATE, 0, sizeof(SERIAL_BAUD_RATE), GetBaudRate, NULL},
    {IOCTL_SERIAL_GET_LINE_CONTROL, 0, sizeof(SERIAL_LINE_CONTROL), GetLineControlRequest, NULL},
    {IOCTL_SERIAL_GET_CHARS, 0, sizeof(SERIAL_CHARS), GetChars, NULL},
    {IOCTL_SERIAL_SET_CHARS, sizeof(SERIAL_CHARS), 0, SetChars, NULL},
    {IOCTL_SERIAL_GET_HANDFLOW, 0, sizeof(SERIAL_HANDFLOW), GetHandflow, NULL},
    {IOCTL_SERIAL_SET_HANDFLOW, sizeof(SERIAL_HANDFLOW), 0, SetHandflow, NULL},
    {IOCTL_SERIAL_GET_MODEMSTATUS, 0, sizeof(ULONG), GetModemStatus, NULL},
    {IOCTL_SERIAL_GET_COMMSTATUS, 0, sizeof(SERIAL_STATUS), GetCommStatus, NULL},
    {IOCTL_SERIAL_XOFF_COUNTER, sizeof(SERIAL_XOFF_COUNTER), 0, NULL, XoffCounter},
    {IOCTL_SERIAL_GET_PROPERTIES, 0, sizeof(SERIAL_COMMPROP), GetProperties, NULL},
    {IOCTL_SERIAL_GET_DTRRTS, 0, sizeof(ULONG), GetDtrRts, NULL},
    {IOCTL_SERIAL_LSRMST_INSERT, sizeof(UCHAR), 0, LsrMstInsert, NULL},
    {IOCTL_SERIAL_CONFIG_SIZE, 0, sizeof(ULONG), ConfigSize, NULL},
    {IOCTL_SERIAL_GET_STATS, 0, sizeof(SERIALPERF_STATS), GetStats, NULL},
    {IOCTL_SERIAL_CLEAR_STATS, 0, 0, ClearStats, NULL},
    {IOCTL_SERIAL_GET_MODEM_CONTROL, 0, sizeof(ULONG), GetModemControl, NULL},
    {IOCTL_SERIAL_SET_MODEM_CONTROL, sizeof(ULONG), 0, SetModemControl, NULL},
    {IOCTL_SERIAL_SET_FIFO_CONTROL, sizeof(ULONG), 0, TakeAsDone, NULL},
};

}  // namespace

NTSTATUS NTAPI DeviceControlDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    NT_ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
    auto* port = static_cast<PortExtension*>(DeviceObject->DeviceExtension);
    // A closed port has no buffer and no threads to act on a setting. The close changes the flag
    // under the lock.
    const KIRQL irql = AcquireSpinLockForIrql(&port->ServiceLock);
    const BOOLEAN open = port->IsOpen;
    ReleaseSpinLockForIrql(&port->ServiceLock, irql);
    if (!open) {
        Irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
        Irp->IoStatus.Information = 0;
        IofCompleteRequest(Irp, IO_NO_INCREMENT);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    NTSTATUS status;
    if (!AdmitRequest(DeviceObject, Irp, TRUE, &status)) return status;

    Irp->IoStatus.Information = 0;
    const ControlEntry* entry =
        FindControl(DeviceControls, IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.IoControlCode);
    if (entry == NULL) return CompleteDispatchedRequest(port, Irp, STATUS_INVALID_PARAMETER);
    if (!ControlBuffersLongEnough(*entry, Irp)) return CompleteDispatchedRequest(port, Irp, STATUS_BUFFER_TOO_SMALL);
    if (entry->HandOff != NULL) return entry->HandOff(port, Irp);

    status = entry->Serve(port, Irp->AssociatedIrp.SystemBuffer);
    if (NT_SUCCESS(status)) Irp->IoStatus.Information = entry->OutputLength;
    return CompleteDispatchedRequest(port, Irp, status);
}
