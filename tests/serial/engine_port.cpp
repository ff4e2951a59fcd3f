#include "tests/serial/engine_port.h"

#include <atomic>
#include <map>
#include <mutex>

#include "serial/admission.h"
#include "serial/current_request.h"
#include "serial/deferred_work.h"
#include "serial/interrupt_service.h"
#include "serial/queue_discipline.h"
#include "serial/request_cancellation.h"
#include "serial/status_services.h"
#include "serial/wait_mask.h"
#include "tests/support/open_port.h"
#include "tests/support/port_locks.h"
#include "usb/uart_registers.h"

namespace {

// What the interrupt side of one kind was handed and how it let go. A read or write of some
// length is held by the service routine itself (the port's receive target, WriteRemaining); the
// stand-in holds the rest in `standIn`, which changes under the ServiceLock.
struct InterruptSide {
    PIRP standIn = nullptr;
    std::atomic<SideEnd> end{SideEnd::Holding};
    KDPC standInDoneDpc{};
    std::vector<PIRP> started;
};

struct EngineState {
    std::mutex lock;  // the test's own bookkeeping, never held across a kernel call
    InterruptSide sides[3];
    std::map<ULONG, ControlHandler> controlHandlers;
    std::vector<PIRP> completed;
    std::map<const KDPC*, int> runs;
    LONGLONG readTimeout = 0;
    bool parkXoffCounter = false;
};

EngineState* state = nullptr;

InterruptSide& Side(Kind kind) { return state->sides[static_cast<int>(kind)]; }

void CountRun(const KDPC* dpc) {
    std::lock_guard<std::mutex> guard(state->lock);
    ++state->runs[dpc];
}

// Stands for the routine of a request path's DPC: counts the run and ends as every DPC routine
// of the port ends.
VOID NTAPI CountedDpc(PKDPC dpc, PVOID context, PVOID, PVOID) {
    CountRun(dpc);
    DeferredDone(static_cast<PortExtension*>(context));
}

ULONG TransferLength(PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->MajorFunction == IRP_MJ_READ) return stack->Parameters.Read.Length;
    if (stack->MajorFunction == IRP_MJ_WRITE) return stack->Parameters.Write.Length;
    return 0;
}

// Reception goes back to the port buffer, which stayed empty while the read was filled.
VOID SwitchToPortBuffer(PortExtension* port) {
    NT_ASSERT(port->RxBufferCount == 0);
    port->RxTargetBase = port->RxBuffer;
    port->RxStorePtr = port->RxBuffer;
    port->RxReadPtr = port->RxBuffer;
    port->RxLastSlot = port->RxBuffer + port->RxBufferSize - 1;
}

// Under the ServiceLock: whether the service routine still fills or sends a request of `kind`.
bool ServiceHolds(const PortExtension* port, Kind kind) {
    if (kind == Kind::Read) return port->RxTargetBase != port->RxBuffer;
    return kind == Kind::Write && port->WriteRemaining != 0;
}

PKDPC DoneDpcOf(PortExtension* port, Kind kind) {
    if (kind == Kind::Read) return &port->ReadDoneDpc;
    if (kind == Kind::Write) return &port->WriteDoneDpc;
    return &Side(kind).standInDoneDpc;
}

template <Kind K>
struct TestKind {
    static PIRP* Slot(PortExtension* port) {
        if constexpr (K == Kind::Read) return &port->ActiveRead;
        if constexpr (K == Kind::Write) return &port->ActiveWrite;
        return &port->ActivePurge;
    }
    static PLIST_ENTRY Queue(PortExtension* port) {
        if constexpr (K == Kind::Read) return &port->ReadQueue;
        if constexpr (K == Kind::Write) return &port->WriteQueue;
        return &port->PurgeQueue;
    }
    static PKTIMER Timer(PortExtension* port) { return K == Kind::Read ? &port->ReadTotalTimer : nullptr; }

    static VOID Settle(PortExtension* port, TakeBackRoutine takeBack, KIRQL irql, NTSTATUS status, ULONG_PTR bit) {
        SettleCurrent(port, takeBack, irql, status, Slot(port), Queue(port), nullptr, Timer(port), Start, AdvanceQueue,
                      bit);
    }

    // Under the ServiceLock: a read's buffer becomes the receive target, a write's bytes are
    // loaded for the transmit case; anything without a length goes to the stand-in.
    static VOID HandOver(PortExtension* port, PIRP irp) {
        const ULONG length = TransferLength(irp);
        auto* buffer = static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer);
        if (K == Kind::Read && length != 0) {
            NT_ASSERT(port->RxTargetBase == port->RxBuffer && port->RxBufferCount == 0);
            port->RxTargetBase = buffer;
            port->RxStorePtr = buffer;
            port->RxLastSlot = buffer + length - 1;
            port->DirectReadCount = 0;
        } else if (K == Kind::Write && length != 0) {
            NT_ASSERT(port->WriteRemaining == 0);
            port->WriteCursor = buffer;
            port->WriteRemaining = length;
        } else {
            Side(K).standIn = irp;
        }
    }

    // The shape of a real starter: check the Cancel flag, install the cancel routine, arm the
    // timeout and hand the request over, all under the cancel spin lock.
    static NTSTATUS Start(PortExtension* port) {
        NTSTATUS result = STATUS_PENDING;
        bool first = true;
        for (;;) {
            PIRP irp = *Slot(port);
            SetRefBits(irp, 0);
            KIRQL irql;
            IoAcquireCancelSpinLock(&irql);
            if (irp->Cancel) {
                IoReleaseCancelSpinLock(irql);
                irp->IoStatus.Status = STATUS_CANCELLED;
                irp->IoStatus.Information = 0;
                if (first) result = STATUS_CANCELLED;
                PIRP next;
                AdvanceQueue(Slot(port), Queue(port), &next, TRUE, port);
                if (next == nullptr) return result;
                first = false;
                continue;
            }
            if (first) IoMarkIrpPending(irp);
            (void)IoSetCancelRoutine(irp, CancelActive);
            AddRefBits(irp, RefCancelRoutine);
            if (Timer(port) != nullptr && state->readTimeout != 0) {
                AddRefBits(irp, RefTotalTimer);
                LARGE_INTEGER due;
                due.QuadPart = state->readTimeout;
                ArmTimer(Timer(port), due, &port->ReadTotalDpc, port);
            }
            KIRQL serviceIrql = AcquireSpinLockForIrql(&port->ServiceLock);
            HandOver(port, irp);
            Side(K).end = SideEnd::Holding;
            AddRefBits(irp, RefInterruptSide);
            ReleaseSpinLockForIrql(&port->ServiceLock, serviceIrql);
            IoReleaseCancelSpinLock(irql);
            std::lock_guard<std::mutex> guard(state->lock);
            Side(K).started.push_back(irp);
            return result;
        }
    }

    // A read reports what was filled and reception goes back to the port buffer; a write keeps
    // what went through and sends no more. A request the service routine has finished already is
    // left to its done DPC.
    static VOID TakeBack(PortExtension* port) {
        KIRQL irql = AcquireSpinLockForIrql(&port->ServiceLock);
        PIRP irp = *Slot(port);
        const bool heldByStandIn = irp != nullptr && Side(K).standIn == irp;
        const bool heldByService = !heldByStandIn && ServiceHolds(port, K);
        if (heldByStandIn) {
            Side(K).standIn = nullptr;
            irp->IoStatus.Information = 0;
        }
        if (heldByService && K == Kind::Read) {
            NT_ASSERT(port->RxTargetBase == irp->AssociatedIrp.SystemBuffer);
            irp->IoStatus.Information = port->RxStorePtr - port->RxTargetBase;
            SwitchToPortBuffer(port);
        }
        if (heldByService && K == Kind::Write) {
            irp->IoStatus.Information = TransferLength(irp) - port->WriteRemaining;
            port->WriteRemaining = 0;
        }
        if (heldByStandIn || heldByService) {
            Side(K).end = SideEnd::TakenBack;
            ClearRefBits(irp, RefInterruptSide);
        }
        ReleaseSpinLockForIrql(&port->ServiceLock, irql);
    }

    static VOID NTAPI CancelActive(PDEVICE_OBJECT device, PIRP irp) {
        auto* port = static_cast<PortExtension*>(device->DeviceExtension);
        Settle(port, TakeBack, irp->CancelIrql, STATUS_CANCELLED, RefCancelRoutine);
    }

    // The done DPC (the interrupt side finished) and the timeout DPC (the timer fired).
    template <NTSTATUS Status, ULONG_PTR Bit>
    static VOID NTAPI SettleDpc(PKDPC dpc, PVOID context, PVOID, PVOID) {
        auto* port = static_cast<PortExtension*>(context);
        CountRun(dpc);
        if (Bit == RefInterruptSide) Side(K).end = SideEnd::Finished;
        KIRQL irql;
        IoAcquireCancelSpinLock(&irql);
        Settle(port, Bit == RefTotalTimer ? TakeBack : nullptr, irql, Status, Bit);
        DeferredDone(port);
    }
    static constexpr PKDEFERRED_ROUTINE DoneDpc = SettleDpc<STATUS_SUCCESS, RefInterruptSide>;
    static constexpr PKDEFERRED_ROUTINE TimeoutDpc = SettleDpc<STATUS_TIMEOUT, RefTotalTimer>;
};

// A request made current without a queue (a pending wait, an immediate character, a counting
// xoff counter): only its cancel routine holds it.
template <PIRP PortExtension::*Slot>
struct ParkedKind {
    static NTSTATUS Park(PortExtension* port, PIRP irp) {
        KIRQL irql;
        IoAcquireCancelSpinLock(&irql);
        port->*Slot = irp;
        SetRefBits(irp, RefCancelRoutine);
        IoMarkIrpPending(irp);
        (void)IoSetCancelRoutine(irp, Cancel);
        IoReleaseCancelSpinLock(irql);
        return STATUS_PENDING;
    }
    static VOID NTAPI Cancel(PDEVICE_OBJECT device, PIRP irp) {
        auto* port = static_cast<PortExtension*>(device->DeviceExtension);
        SettleCurrent(port, nullptr, irp->CancelIrql, STATUS_CANCELLED, &(port->*Slot), nullptr, nullptr, nullptr,
                      nullptr, nullptr, RefCancelRoutine);
    }
};

NTSTATUS CompleteAtOnce(PortExtension* port, PIRP irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    IofCompleteRequest(irp, IO_NO_INCREMENT);
    LeaveRequest(port);
    return status;
}

NTSTATUS DeviceControl(PortExtension* port, PIRP irp) {
    const ULONG code = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode;
    ControlHandler handler;
    {
        std::lock_guard<std::mutex> guard(state->lock);
        auto found = state->controlHandlers.find(code);
        if (found != state->controlHandlers.end()) handler = found->second;
    }
    if (handler) return handler(port, irp);
    switch (code) {
    case IOCTL_SERIAL_SET_QUEUE_SIZE:
        return RunOrQueue(port, irp, &port->ReadQueue, &port->ActiveRead, TestKind<Kind::Read>::Start);
    case IOCTL_SERIAL_XOFF_COUNTER: {
        bool park;
        {
            std::lock_guard<std::mutex> guard(state->lock);
            park = state->parkXoffCounter;
            state->parkXoffCounter = false;
        }
        if (park) return ParkedKind<&PortExtension::ActiveXoffCounter>::Park(port, irp);
        return RunOrQueue(port, irp, &port->WriteQueue, &port->ActiveWrite, TestKind<Kind::Write>::Start);
    }
    case IOCTL_SERIAL_PURGE:
        return RunOrQueue(port, irp, &port->PurgeQueue, &port->ActivePurge, TestKind<Kind::Purge>::Start);
    case IOCTL_SERIAL_SET_WAIT_MASK:
    case IOCTL_SERIAL_WAIT_ON_MASK:
        return RunOrQueue(port, irp, &port->MaskQueue, &port->ActiveMaskRequest, StartMaskRequest);
    case IOCTL_SERIAL_IMMEDIATE_CHAR:
        return ParkedKind<&PortExtension::ActiveImmediate>::Park(port, irp);
    default:
        return CompleteAtOnce(port, irp, STATUS_SUCCESS);
    }
}

bool UnderErrorAbortRule(UCHAR major) {
    switch (major) {
    case IRP_MJ_READ:
    case IRP_MJ_WRITE:
    case IRP_MJ_FLUSH_BUFFERS:
    case IRP_MJ_QUERY_INFORMATION:
    case IRP_MJ_SET_INFORMATION:
    case IRP_MJ_DEVICE_CONTROL:
    case IRP_MJ_INTERNAL_DEVICE_CONTROL:
        return true;
    default:
        return false;
    }
}

// Every major function of the test driver: the dispatch contract, then the test's kinds.
NTSTATUS NTAPI EngineDispatch(PDEVICE_OBJECT device, PIRP irp) {
    auto* port = static_cast<PortExtension*>(device->DeviceExtension);
    UCHAR major = IoGetCurrentIrpStackLocation(irp)->MajorFunction;
    NTSTATUS status = EnterRequest(irp, port);
    if (status == STATUS_PENDING) {
        LeaveRequest(port);
        return STATUS_PENDING;
    }
    if (status != STATUS_SUCCESS) {
        if (major == IRP_MJ_POWER) PoStartNextPowerIrp(irp);
        IofCompleteRequest(irp, IO_NO_INCREMENT);
        LeaveRequest(port);
        return status;
    }
    if (UnderErrorAbortRule(major) && RejectOnErrorAbort(device, irp) == STATUS_CANCELLED) return STATUS_CANCELLED;

    switch (major) {
    case IRP_MJ_READ:
        return RunOrQueue(port, irp, &port->ReadQueue, &port->ActiveRead, TestKind<Kind::Read>::Start);
    case IRP_MJ_WRITE:
        return RunOrQueue(port, irp, &port->WriteQueue, &port->ActiveWrite, TestKind<Kind::Write>::Start);
    case IRP_MJ_DEVICE_CONTROL:
        return DeviceControl(port, irp);
    case IRP_MJ_POWER:
        PoStartNextPowerIrp(irp);
        return CompleteAtOnce(port, irp, STATUS_SUCCESS);
    default:
        return CompleteAtOnce(port, irp, STATUS_SUCCESS);
    }
}

// Stands in for the completion side above the port, which may take the cancel spin lock (the
// I/O manager does to cancel a request, a caller's completion routine to start its next one): a
// request completed while the driver still holds that lock is a recursive acquisition here.
NTSTATUS NTAPI RecordCompletion(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    KIRQL cancelIrql;
    IoAcquireCancelSpinLock(&cancelIrql);
    IoReleaseCancelSpinLock(cancelIrql);
    auto* request = static_cast<SentRequest*>(context);
    std::lock_guard<std::mutex> guard(state->lock);
    ++request->completions;
    request->status = irp->IoStatus.Status;
    request->information = irp->IoStatus.Information;
    request->completionIrql = KeGetCurrentIrql();
    request->completedAt = emu::Machine::Current().Uptime();
    state->completed.push_back(irp);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

void InitializeDpcs(PortExtension* port) {
    KeInitializeDpc(&port->ReadDoneDpc, TestKind<Kind::Read>::DoneDpc, port);
    KeInitializeDpc(&port->WriteDoneDpc, TestKind<Kind::Write>::DoneDpc, port);
    KeInitializeDpc(&Side(Kind::Purge).standInDoneDpc, TestKind<Kind::Purge>::DoneDpc, port);
    KeInitializeDpc(&port->WaitDoneDpc, WaitDoneDpc, port);
    KeInitializeDpc(&port->ReadTotalDpc, TestKind<Kind::Read>::TimeoutDpc, port);
    KeInitializeTimer(&port->ReadTotalTimer);
    for (KDPC* dpc : {&port->ImmediateDoneDpc, &port->ErrorAbortDpc, &port->XoffCounterDoneDpc,
                      &port->LowerRtsStartDpc}) {
        KeInitializeDpc(dpc, CountedDpc, port);
    }
}

}  // namespace

void EnginePortTest::SetUp() {
    state = new EngineState;
    for (PDRIVER_DISPATCH& entry : driver.MajorFunction) entry = EngineDispatch;
    ASSERT_EQ(IoCreateDevice(&driver, sizeof(PortExtension), nullptr, FILE_DEVICE_SERIAL_PORT, 0, FALSE, &device),
              STATUS_SUCCESS);
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    port = static_cast<PortExtension*>(device->DeviceExtension);
    port->PortDevice = device;
    for (PLIST_ENTRY list : {&port->ReadQueue, &port->WriteQueue, &port->MaskQueue, &port->PurgeQueue,
                             &port->StalledQueue}) {
        InitializeListHead(list);
    }
    KeInitializeSpinLock(&port->ServiceLock);
    KeInitializeSpinLock(&port->StateLock);
    KeInitializeEvent(&port->PendingIdleEvent, SynchronizationEvent, FALSE);
    KeInitializeEvent(&port->DeferredIdleEvent, SynchronizationEvent, FALSE);
    KeInitializeDpc(&port->DrainSignalDpc, DrainSignalDpc, port);
    port->PendingCount = 1;
    port->DeferredCount = 1;
    InitializeDpcs(port);
    WatchPortLocks(port);
    ASSERT_EQ(CreateBridge(device), STATUS_SUCCESS);
    Open();
}

void EnginePortTest::TearDown() {
    if (device != nullptr) {
        machine.Settle();
        if (interruptThreadRunning) StopInterruptThread();
        CancelAllRequests(device);
        DisarmTimer(&port->ReadTotalTimer, port);
        machine.Settle();
        for (const auto& request : sent) {
            EXPECT_EQ(request->completions, 1) << "request " << request->irp;
        }
        EXPECT_EQ(port->PendingCount, 1);
        EXPECT_EQ(port->DeferredCount, 1);
        for (const auto& request : sent) IoFreeIrp(request->irp);
        if (Bridge() != nullptr) {
            KeCancelTimer(&Bridge()->RxTimer);
            FreeBridge(device);
        }
        ForgetPortLocks(port);
        IoDeleteDevice(device);
    }
    delete state;
    state = nullptr;
    MachineTest::TearDown();
}

SentRequest* EnginePortTest::Send(UCHAR major, SendOptions options) {
    auto request = std::make_unique<SentRequest>();
    PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
    EXPECT_NE(irp, nullptr);
    request->irp = irp;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    if (major == IRP_MJ_WRITE && !options.data.empty()) options.length = static_cast<ULONG>(options.data.size());
    if (major == IRP_MJ_WRITE && options.data.empty()) options.data = Pattern(options.length);
    request->options = options;
    stack->MajorFunction = major;
    if (major == IRP_MJ_READ) stack->Parameters.Read.Length = options.length;
    if (major == IRP_MJ_WRITE) stack->Parameters.Write.Length = options.length;
    if ((major == IRP_MJ_READ || major == IRP_MJ_WRITE) && options.length != 0) {
        request->buffer.assign(options.length, 0);
        if (major == IRP_MJ_WRITE) std::copy(options.data.begin(), options.data.end(), request->buffer.begin());
        irp->AssociatedIrp.SystemBuffer = request->buffer.data();
    }
    if (major == IRP_MJ_DEVICE_CONTROL) {
        request->buffer.assign(sizeof(ULONG), 0);
        std::memcpy(request->buffer.data(), &options.value, sizeof(ULONG));
        irp->AssociatedIrp.SystemBuffer = request->buffer.data();
        stack->Parameters.DeviceIoControl.InputBufferLength = sizeof(ULONG);
        stack->Parameters.DeviceIoControl.OutputBufferLength = sizeof(ULONG);
        stack->Parameters.DeviceIoControl.IoControlCode = options.code;
        stack->Parameters.DeviceIoControl.Type3InputBuffer = options.carriedBuffer;
    }
    IoSetCompletionRoutine(irp, RecordCompletion, request.get(), TRUE, TRUE, TRUE);
    irp->Cancel = options.cancelled ? TRUE : FALSE;
    SentRequest* raw = request.get();
    sent.push_back(std::move(request));
    raw->returned = IofCallDriver(device, irp);
    return raw;
}

bool EnginePortTest::Finish(Kind kind) {
    // The stand-in ends what it holds itself.
    const bool standIn = Locked([&] {
        PIRP irp = Side(kind).standIn;
        if (irp == nullptr) return false;
        irp->IoStatus.Information = 0;
        Side(kind).standIn = nullptr;
        QueueDeferred(DoneDpcOf(port, kind), nullptr, nullptr, port);
        return true;
    });
    if (standIn) return true;

    UCHAR source = TxEmptySource;
    if (kind == Kind::Read) {
        // The bytes the read still lacks, put into the receive ring in the same hold of the lock
        // that sees the read still handed over.
        const bool held = Locked([&] {
            if (!ServiceHolds(port, Kind::Read)) return false;
            const size_t length = port->RxLastSlot - port->RxTargetBase + 1;
            const std::string rest = Pattern(length).substr(port->RxStorePtr - port->RxTargetBase);
            EXPECT_EQ(RingPut(&Bridge()->RxRing, reinterpret_cast<const UCHAR*>(rest.data()), static_cast<ULONG>(rest.size())),
                      rest.size());
            return true;
        });
        if (!held) return false;
        ChangeLsr(port, 0, LsrDataReady);
        source = ReceivedDataSource;
    } else if (!Locked([&] { return ServiceHolds(port, kind); })) {
        return false;
    }
    RaiseInterrupt(port, source);
    if (!interruptThreadRunning) {
        EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL) << "the service routine runs at PASSIVE_LEVEL";
        ServiceInterrupts(nullptr, port);
    }
    return true;
}

bool EnginePortTest::Holding(Kind kind) {
    return Locked([&] { return Side(kind).standIn != nullptr || ServiceHolds(port, kind); });
}

SideEnd EnginePortTest::LastSideEnd(Kind kind) { return Side(kind).end; }

void EnginePortTest::SetReadTimeout(LONGLONG dueTime) { state->readTimeout = dueTime; }

std::vector<PIRP> EnginePortTest::Started(Kind kind) {
    std::lock_guard<std::mutex> guard(state->lock);
    return Side(kind).started;
}

std::vector<PIRP> EnginePortTest::Completed() {
    std::lock_guard<std::mutex> guard(state->lock);
    return state->completed;
}

void EnginePortTest::ParkNextXoffCounter() {
    std::lock_guard<std::mutex> guard(state->lock);
    state->parkXoffCounter = true;
}

void EnginePortTest::HandleControl(ULONG code, ControlHandler handler) {
    std::lock_guard<std::mutex> guard(state->lock);
    state->controlHandlers[code] = std::move(handler);
}

void EnginePortTest::Open(ULONG size) {
    rxBuffer.assign(size, 0);
    GiveOpenPortState(port, rxBuffer.data(), size);
}

VOID NTAPI EnginePortTest::InterruptThread(PVOID context) {
    auto* test = static_cast<EnginePortTest*>(context);
    PVOID events[] = {&test->Bridge()->InterruptEvent, &test->interruptThreadStop};
    while (KeWaitForMultipleObjects(2, events, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr) ==
           STATUS_WAIT_0) {
        ServiceInterrupts(nullptr, test->port);
    }
    KeSetEvent(&test->interruptThreadExited, IO_NO_INCREMENT, FALSE);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

void EnginePortTest::StartInterruptThread() {
    KeInitializeEvent(&interruptThreadStop, SynchronizationEvent, FALSE);
    KeInitializeEvent(&interruptThreadExited, NotificationEvent, FALSE);
    HANDLE handle;
    ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, InterruptThread, this),
              STATUS_SUCCESS);
    ZwClose(handle);
    interruptThreadRunning = true;
}

void EnginePortTest::StopInterruptThread() {
    KeSetEvent(&interruptThreadStop, IO_NO_INCREMENT, FALSE);
    KeWaitForSingleObject(&interruptThreadExited, Executive, KernelMode, FALSE, nullptr);
    interruptThreadRunning = false;
}

void EnginePortTest::Arrive(const std::string& bytes) {
    const ULONG stored = Locked([&] {
        return RingPut(&Bridge()->RxRing, reinterpret_cast<const UCHAR*>(bytes.data()), static_cast<ULONG>(bytes.size()));
    });
    EXPECT_EQ(stored, bytes.size());
    ChangeLsr(port, 0, LsrDataReady);
    RaiseInterrupt(port, ReceivedDataSource);
}

void EnginePortTest::Prefill(ULONG count, UCHAR byte) {
    Locked([&] {
        for (ULONG i = 0; i < count; ++i) StoreReceivedByte(port, byte);
    });
}

BOOLEAN EnginePortTest::Service() {
    const BOOLEAN serviced = ServiceInterrupts(nullptr, port);
    machine.Settle();
    return serviced;
}

std::string EnginePortTest::Buffered() {
    return Locked([&] {
        std::string bytes;
        PUCHAR slot = port->RxReadPtr;
        for (ULONG i = 0; i < port->RxBufferCount; ++i) {
            bytes.push_back(static_cast<char>(*slot));
            slot = slot == port->RxBuffer + port->RxBufferSize - 1 ? port->RxBuffer : slot + 1;
        }
        return bytes;
    });
}

std::string EnginePortTest::TakeBuffered() { return TakePortBuffer(port); }

std::string EnginePortTest::TakeTransmitted(ULONG maximum) {
    std::string bytes(maximum, '\0');
    const ULONG taken = Locked([&] { return RingGet(&Bridge()->TxRing, reinterpret_cast<PUCHAR>(bytes.data()), maximum); });
    bytes.resize(taken);
    return bytes;
}

void EnginePortTest::FillTransmitRing(ULONG count, UCHAR byte) { ASSERT_EQ(::FillTransmitRing(port, count, byte), count); }

int EnginePortTest::Runs(const KDPC& dpc) {
    std::lock_guard<std::mutex> guard(state->lock);
    auto found = state->runs.find(&dpc);
    return found == state->runs.end() ? 0 : found->second;
}

std::string EnginePortTest::Pattern(size_t length) {
    std::string data;
    for (size_t i = 0; i < length; ++i) data.push_back(static_cast<char>('a' + i % 26));
    return data;
}
