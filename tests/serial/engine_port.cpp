#include "tests/serial/engine_port.h"

#include "serial/admission.h"
#include "serial/current_request.h"
#include "serial/deferred_work.h"
#include "serial/irql_spin_lock.h"
#include "serial/queue_discipline.h"
#include "serial/request_cancellation.h"
#include "tests/support/port_locks.h"

namespace {

// What the stand-in interrupt side of one kind holds; `holding` changes under the ServiceLock.
struct InterruptSide {
    PIRP holding = nullptr;
    SideEnd end = SideEnd::Holding;
    KDPC doneDpc{};
    std::vector<PIRP> started;
};

struct EngineState {
    std::mutex lock;  // the test's own bookkeeping, never held across a kernel call
    InterruptSide sides[4];
    std::vector<PIRP> completed;
    LONGLONG readTimeout = 0;
    bool parkXoffCounter = false;
};

EngineState* state = nullptr;

InterruptSide& Side(Kind kind) { return state->sides[static_cast<int>(kind)]; }

ULONG TransferLength(PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->MajorFunction == IRP_MJ_READ) return stack->Parameters.Read.Length;
    if (stack->MajorFunction == IRP_MJ_WRITE) return stack->Parameters.Write.Length;
    return 0;
}

template <Kind K>
struct TestKind {
    static PIRP* Slot(PortExtension* port) {
        if constexpr (K == Kind::Read) return &port->ActiveRead;
        if constexpr (K == Kind::Write) return &port->ActiveWrite;
        if constexpr (K == Kind::Purge) return &port->ActivePurge;
        return &port->ActiveMaskRequest;
    }
    static PLIST_ENTRY Queue(PortExtension* port) {
        if constexpr (K == Kind::Read) return &port->ReadQueue;
        if constexpr (K == Kind::Write) return &port->WriteQueue;
        if constexpr (K == Kind::Purge) return &port->PurgeQueue;
        return &port->MaskQueue;
    }
    static PKTIMER Timer(PortExtension* port) { return K == Kind::Read ? &port->ReadTotalTimer : nullptr; }

    static VOID Settle(PortExtension* port, TakeBackRoutine takeBack, KIRQL irql, NTSTATUS status, ULONG_PTR bit) {
        SettleCurrent(port, takeBack, irql, status, Slot(port), Queue(port), nullptr, Timer(port), Start, AdvanceQueue,
                      bit);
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
            Side(K).holding = irp;
            Side(K).end = SideEnd::Holding;
            AddRefBits(irp, RefInterruptSide);
            ReleaseSpinLockForIrql(&port->ServiceLock, serviceIrql);
            IoReleaseCancelSpinLock(irql);
            std::lock_guard<std::mutex> guard(state->lock);
            Side(K).started.push_back(irp);
            return result;
        }
    }

    static VOID TakeBack(PortExtension* port) {
        KIRQL irql = AcquireSpinLockForIrql(&port->ServiceLock);
        PIRP irp = *Slot(port);
        if (Side(K).holding == irp) {
            Side(K).holding = nullptr;
            Side(K).end = SideEnd::TakenBack;
            // Half of the transfer had gone through when the request was taken back.
            irp->IoStatus.Information = TransferLength(irp) / 2;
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
    static VOID NTAPI SettleDpc(PKDPC, PVOID context, PVOID, PVOID) {
        auto* port = static_cast<PortExtension*>(context);
        KIRQL irql;
        IoAcquireCancelSpinLock(&irql);
        Settle(port, Bit == RefTotalTimer ? TakeBack : nullptr, irql, Status, Bit);
        DeferredDone(port);
    }
    static constexpr PKDEFERRED_ROUTINE DoneDpc = SettleDpc<STATUS_SUCCESS, RefInterruptSide>;
    static constexpr PKDEFERRED_ROUTINE TimeoutDpc = SettleDpc<STATUS_TIMEOUT, RefTotalTimer>;

    static bool Finish(PortExtension* port) {
        KIRQL irql = AcquireSpinLockForIrql(&port->ServiceLock);
        PIRP irp = Side(K).holding;
        if (irp != nullptr) {
            irp->IoStatus.Information = TransferLength(irp);
            Side(K).holding = nullptr;
            Side(K).end = SideEnd::Finished;
            QueueDeferred(&Side(K).doneDpc, nullptr, nullptr, port);
        }
        ReleaseSpinLockForIrql(&port->ServiceLock, irql);
        return irp != nullptr;
    }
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
    switch (IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode) {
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
        return RunOrQueue(port, irp, &port->MaskQueue, &port->ActiveMaskRequest, TestKind<Kind::Mask>::Start);
    case IOCTL_SERIAL_WAIT_ON_MASK:
        return ParkedKind<&PortExtension::ActiveWait>::Park(port, irp);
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

void InitializeKindDpcs(PortExtension* port) {
    KeInitializeDpc(&Side(Kind::Read).doneDpc, TestKind<Kind::Read>::DoneDpc, port);
    KeInitializeDpc(&Side(Kind::Write).doneDpc, TestKind<Kind::Write>::DoneDpc, port);
    KeInitializeDpc(&Side(Kind::Purge).doneDpc, TestKind<Kind::Purge>::DoneDpc, port);
    KeInitializeDpc(&Side(Kind::Mask).doneDpc, TestKind<Kind::Mask>::DoneDpc, port);
    KeInitializeDpc(&port->ReadTotalDpc, TestKind<Kind::Read>::TimeoutDpc, port);
    KeInitializeTimer(&port->ReadTotalTimer);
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
    port->Bridge = &bridge;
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
    InitializeKindDpcs(port);
    WatchPortLocks(port);
}

void EnginePortTest::TearDown() {
    if (device != nullptr) {
        CancelAllRequests(device);
        DisarmTimer(&port->ReadTotalTimer, port);
        machine.Settle();
        for (const auto& request : sent) {
            EXPECT_EQ(request->completions, 1) << "request " << request->irp;
        }
        EXPECT_EQ(port->PendingCount, 1);
        EXPECT_EQ(port->DeferredCount, 1);
        for (const auto& request : sent) IoFreeIrp(request->irp);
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
    request->options = options;
    stack->MajorFunction = major;
    if (major == IRP_MJ_READ) stack->Parameters.Read.Length = options.length;
    if (major == IRP_MJ_WRITE) stack->Parameters.Write.Length = options.length;
    if (major == IRP_MJ_DEVICE_CONTROL) {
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
    switch (kind) {
    case Kind::Read: return TestKind<Kind::Read>::Finish(port);
    case Kind::Write: return TestKind<Kind::Write>::Finish(port);
    case Kind::Purge: return TestKind<Kind::Purge>::Finish(port);
    case Kind::Mask: return TestKind<Kind::Mask>::Finish(port);
    }
    return false;
}

bool EnginePortTest::Holding(Kind kind) {
    KIRQL irql = AcquireSpinLockForIrql(&port->ServiceLock);
    bool holding = Side(kind).holding != nullptr;
    ReleaseSpinLockForIrql(&port->ServiceLock, irql);
    return holding;
}

SideEnd EnginePortTest::LastSideEnd(Kind kind) {
    KIRQL irql = AcquireSpinLockForIrql(&port->ServiceLock);
    SideEnd end = Side(kind).end;
    ReleaseSpinLockForIrql(&port->ServiceLock, irql);
    return end;
}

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
