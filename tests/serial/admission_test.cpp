// Admission by the device's state, the error-abort rule, stalled requests and counted forwarding.
#include "serial/admission.h"
#include "serial/request_forwarding.h"
#include "serial/stalled_requests.h"
#include "tests/serial/engine_port.h"

namespace {

class Admission : public EnginePortTest {};

struct StateCase {
    ULONG flags;
    UCHAR major;
    NTSTATUS expected;
};

TEST_F(Admission, RemovalRefusesAllButPlugAndPlayAndPower) {
    const StateCase cases[] = {
        {RemovePending, IRP_MJ_READ, STATUS_DELETE_PENDING},
        {RemovePending, IRP_MJ_WRITE, STATUS_DELETE_PENDING},
        {RemovePending, IRP_MJ_DEVICE_CONTROL, STATUS_DELETE_PENDING},
        {RemovePending, IRP_MJ_CREATE, STATUS_DELETE_PENDING},
        {RemovePending, IRP_MJ_CLEANUP, STATUS_DELETE_PENDING},
        {RemovePending, IRP_MJ_PNP, STATUS_SUCCESS},
        {RemovePending, IRP_MJ_POWER, STATUS_SUCCESS},
        {SurpriseRemoved, IRP_MJ_READ, STATUS_DELETE_PENDING},
        {SurpriseRemoved, IRP_MJ_CLOSE, STATUS_DELETE_PENDING},
        {SurpriseRemoved, IRP_MJ_PNP, STATUS_SUCCESS},
        {SurpriseRemoved, IRP_MJ_POWER, STATUS_SUCCESS},
        {StopPending, IRP_MJ_PNP, STATUS_SUCCESS},
        {StopPending, IRP_MJ_POWER, STATUS_SUCCESS},
        {RemovePending | StopPending, IRP_MJ_WRITE, STATUS_DELETE_PENDING},
    };
    for (const StateCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "flags " << c.flags << " major " << int(c.major));
        ModifyFlags(port, &port->AdmissionFlags, c.flags, TRUE);
        SentRequest* request = Send(c.major, {.length = 4});
        EXPECT_EQ(request->returned, c.expected);
        EXPECT_EQ(request->completions, 1);
        EXPECT_EQ(request->status, c.expected);
        EXPECT_EQ(request->information, 0u);
        EXPECT_EQ(port->PendingCount, 1);
        ModifyFlags(port, &port->AdmissionFlags, c.flags, FALSE);
    }
    EXPECT_EQ(port->AdmissionFlags, 0u);
}

TEST_F(Admission, RunningFlushTurnsAwayOnlyDataAndControlRequests) {
    const struct {
        UCHAR major;
        NTSTATUS expected;
    } cases[] = {
        {IRP_MJ_READ, STATUS_CANCELLED},
        {IRP_MJ_WRITE, STATUS_CANCELLED},
        {IRP_MJ_DEVICE_CONTROL, STATUS_CANCELLED},
        {IRP_MJ_INTERNAL_DEVICE_CONTROL, STATUS_CANCELLED},
        {IRP_MJ_QUERY_INFORMATION, STATUS_CANCELLED},
        {IRP_MJ_SET_INFORMATION, STATUS_CANCELLED},
        {IRP_MJ_CREATE, STATUS_SUCCESS},
        {IRP_MJ_CLEANUP, STATUS_SUCCESS},
        {IRP_MJ_CLOSE, STATUS_SUCCESS},
        {IRP_MJ_PNP, STATUS_SUCCESS},
        {IRP_MJ_POWER, STATUS_SUCCESS},
    };
    port->FlushDispatching = TRUE;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "major " << int(c.major));
        SentRequest* request = Send(c.major, {.length = 4});
        EXPECT_EQ(request->returned, c.expected);
        EXPECT_EQ(request->status, c.expected);
        EXPECT_EQ(port->PendingCount, 1);
    }
    port->FlushDispatching = FALSE;
}

TEST_F(Admission, StalledRequestsWaitUncountedAndPassAdmissionAgainOldestFirst) {
    ModifyFlags(port, &port->AdmissionFlags, StopPending, TRUE);
    SentRequest* read = Send(IRP_MJ_READ, {.length = 8});
    SentRequest* query = Send(IRP_MJ_QUERY_INFORMATION);
    SentRequest* write = Send(IRP_MJ_WRITE, {.length = 3});
    SentRequest* laterRead = Send(IRP_MJ_READ, {.length = 5});
    for (SentRequest* request : {read, query, write, laterRead}) {
        EXPECT_EQ(request->returned, STATUS_PENDING);
        EXPECT_EQ(request->completions, 0);
    }
    EXPECT_EQ(port->PendingCount, 1);
    EXPECT_TRUE(Started(Kind::Read).empty());

    // The stop has completed: the restart hands them back to the dispatch routine.
    ModifyFlags(port, &port->AdmissionFlags, StopPending, FALSE);
    RedispatchStalled(port);
    EXPECT_TRUE(IsListEmpty(&port->StalledQueue));
    EXPECT_EQ(Completed(), std::vector<PIRP>{query->irp});
    // The earlier read reached the read queue first, so it is the one started.
    EXPECT_EQ(Started(Kind::Read), std::vector<PIRP>{read->irp});
    EXPECT_EQ(Started(Kind::Write), std::vector<PIRP>{write->irp});
    EXPECT_EQ(port->PendingCount, 4);  // both reads and the write are inside the driver now

    // The write first: any run of the service routine sends a write it has been handed.
    EXPECT_TRUE(Finish(Kind::Write));
    EXPECT_TRUE(Finish(Kind::Read));
    machine.Settle();
    EXPECT_TRUE(Finish(Kind::Read));
    machine.Settle();
    EXPECT_EQ(Started(Kind::Read), (std::vector<PIRP>{read->irp, laterRead->irp}));
    EXPECT_EQ(read->status, STATUS_SUCCESS);
    EXPECT_EQ(read->information, 8u);
    EXPECT_EQ(laterRead->information, 5u);
    EXPECT_EQ(write->status, STATUS_SUCCESS);
    EXPECT_EQ(port->PendingCount, 1);

    // Admitted again from now on.
    SentRequest* later = Send(IRP_MJ_DEVICE_CONTROL, {.code = IOCTL_SERIAL_GET_BAUD_RATE});
    EXPECT_EQ(later->returned, STATUS_SUCCESS);
}

TEST_F(Admission, CancelledStalledRequestEndsWithNothingTransferred) {
    ModifyFlags(port, &port->AdmissionFlags, StopPending, TRUE);
    SentRequest* stalled = Send(IRP_MJ_READ, {.length = 8});
    SentRequest* early = Send(IRP_MJ_WRITE, {.length = 2, .cancelled = true});

    EXPECT_TRUE(IoCancelIrp(stalled->irp));
    EXPECT_EQ(stalled->completions, 1);
    EXPECT_EQ(stalled->status, STATUS_CANCELLED);
    EXPECT_EQ(stalled->information, 0u);
    EXPECT_EQ(early->returned, STATUS_CANCELLED);
    EXPECT_EQ(early->status, STATUS_CANCELLED);
    EXPECT_TRUE(IsListEmpty(&port->StalledQueue));
    EXPECT_EQ(port->PendingCount, 1);
}

TEST_F(Admission, ErrorAbortCancelsEverythingButTheStatusQuery) {
    const struct {
        ULONG handshake;
        ULONG lineErrors;
        UCHAR major;
        ULONG code;
        NTSTATUS expected;
    } cases[] = {
        {SERIAL_ERROR_ABORT, SERIAL_ERROR_FRAMING, IRP_MJ_WRITE, 0, STATUS_CANCELLED},
        {SERIAL_ERROR_ABORT, SERIAL_ERROR_OVERRUN, IRP_MJ_READ, 0, STATUS_CANCELLED},
        {SERIAL_ERROR_ABORT, SERIAL_ERROR_PARITY, IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_GET_BAUD_RATE, STATUS_CANCELLED},
        {SERIAL_ERROR_ABORT, SERIAL_ERROR_PARITY, IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_GET_COMMSTATUS, STATUS_SUCCESS},
        {SERIAL_ERROR_ABORT, 0, IRP_MJ_WRITE, 0, STATUS_PENDING},
        {0, SERIAL_ERROR_FRAMING, IRP_MJ_WRITE, 0, STATUS_PENDING},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "major " << int(c.major) << " errors " << c.lineErrors);
        port->Handflow.ControlHandShake = c.handshake;
        port->LineErrors = c.lineErrors;
        SentRequest* request = Send(c.major, {.length = 5, .code = c.code});
        EXPECT_EQ(request->returned, c.expected);
        if (c.expected == STATUS_CANCELLED) {
            EXPECT_EQ(request->status, STATUS_CANCELLED);
            EXPECT_EQ(request->information, 0u);
            EXPECT_EQ(port->PendingCount, 1);
        }
        if (c.expected == STATUS_PENDING) {
            EXPECT_TRUE(Finish(Kind::Write));
            machine.Settle();
            EXPECT_EQ(request->status, STATUS_SUCCESS);
        }
    }
    // A request refused by the rule never reached its queue.
    EXPECT_TRUE(Started(Kind::Read).empty());
}

// The lower device of the forwarding tests: completes what it gets with a status of its own.
NTSTATUS NTAPI LowerCompletes(PDEVICE_OBJECT, PIRP irp) {
    if (IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_POWER) PoStartNextPowerIrp(irp);
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    IofCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS NTAPI SeeCompletion(PDEVICE_OBJECT, PIRP, PVOID context) {
    *static_cast<bool*>(context) = true;
    return STATUS_MORE_PROCESSING_REQUIRED;
}

TEST_F(Admission, ForwardingCountsTheRequestOutAndReturnsTheLowerStatus) {
    DRIVER_OBJECT lowerDriver{};
    for (PDRIVER_DISPATCH& entry : lowerDriver.MajorFunction) entry = LowerCompletes;
    PDEVICE_OBJECT lower = nullptr;
    ASSERT_EQ(IoCreateDevice(&lowerDriver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &lower), STATUS_SUCCESS);
    lower->Flags &= ~DO_DEVICE_INITIALIZING;

    for (bool power : {false, true}) {
        SCOPED_TRACE(power ? "power" : "plain");
        // The next stack location is prepared, as the caller of the forwarding does.
        PIRP irp = IoAllocateIrp(lower->StackSize, FALSE);
        IoGetNextIrpStackLocation(irp)->MajorFunction = power ? IRP_MJ_POWER : IRP_MJ_DEVICE_CONTROL;
        bool completed = false;
        IoSetCompletionRoutine(irp, SeeCompletion, &completed, TRUE, TRUE, TRUE);
        InterlockedIncrement(&port->PendingCount);
        NTSTATUS status = power ? PowerForwardAndRelease(port, lower, irp) : ForwardAndRelease(port, lower, irp);
        EXPECT_EQ(status, STATUS_NOT_SUPPORTED);
        EXPECT_TRUE(completed);
        EXPECT_EQ(port->PendingCount, 1);
        IoFreeIrp(irp);
    }
    IoDeleteDevice(lower);
}

TEST_F(Admission, LastLeaveSignalsThePendingIdleEvent) {
    SentRequest* read = Send(IRP_MJ_READ, {.length = 1});
    // A drain: the creation share goes, and the wait ends when the read leaves the driver.
    EXPECT_NE(InterlockedDecrement(&port->PendingCount), 0);
    EXPECT_EQ(KeReadStateEvent(&port->PendingIdleEvent), 0);
    EXPECT_TRUE(Finish(Kind::Read));
    EXPECT_EQ(KeWaitForSingleObject(&port->PendingIdleEvent, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(read->completions, 1);
    EXPECT_EQ(port->PendingCount, 0);
    InterlockedIncrement(&port->PendingCount);
}

}  // namespace
