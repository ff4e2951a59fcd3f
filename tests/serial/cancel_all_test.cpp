// Cancelling every request of a port, as cleanup and removal do.
#include "serial/admission.h"
#include "serial/current_request.h"
#include "serial/request_cancellation.h"
#include "tests/serial/engine_port.h"

namespace {

class CancelAll : public EnginePortTest {};

TEST_F(CancelAll, EmptiesEveryQueueSlotAndTheStalledRequests) {
    SentRequest* write = Send(IRP_MJ_WRITE, {.length = 3});
    SentRequest* queuedWrite = Send(IRP_MJ_WRITE, {.length = 3});
    ParkNextXoffCounter();
    SentRequest* xoffCounter = Send(IRP_MJ_DEVICE_CONTROL, {.code = IOCTL_SERIAL_XOFF_COUNTER});
    SentRequest* read = Send(IRP_MJ_READ, {.length = 3});
    SentRequest* queuedRead = Send(IRP_MJ_READ, {.length = 3});
    SentRequest* purge = Send(IRP_MJ_DEVICE_CONTROL, {.code = IOCTL_SERIAL_PURGE});
    SentRequest* queuedPurge = Send(IRP_MJ_DEVICE_CONTROL, {.code = IOCTL_SERIAL_PURGE});
    SentRequest* mask = Send(IRP_MJ_DEVICE_CONTROL, {.code = IOCTL_SERIAL_SET_WAIT_MASK, .value = SERIAL_EV_RXCHAR});
    SentRequest* wait = Send(IRP_MJ_DEVICE_CONTROL, {.code = IOCTL_SERIAL_WAIT_ON_MASK});
    SentRequest* immediate = Send(IRP_MJ_DEVICE_CONTROL, {.code = IOCTL_SERIAL_IMMEDIATE_CHAR});
    ModifyFlags(port, &port->AdmissionFlags, StopPending, TRUE);
    SentRequest* stalled = Send(IRP_MJ_READ, {.length = 3});
    SentRequest* newerStalled = Send(IRP_MJ_WRITE, {.length = 3});
    ASSERT_EQ(Completed(), std::vector<PIRP>{mask->irp});
    EXPECT_EQ(mask->status, STATUS_SUCCESS);
    EXPECT_EQ(port->PendingCount, 10);

    CancelAllRequests(device);

    std::vector<PIRP> expected{mask->irp};
    for (SentRequest* r : {queuedWrite, write, xoffCounter, queuedRead, read, queuedPurge, purge, wait, immediate,
                           newerStalled, stalled}) {
        expected.push_back(r->irp);
        EXPECT_EQ(r->completions, 1);
        EXPECT_EQ(r->status, STATUS_CANCELLED);
        EXPECT_EQ(r->information, 0u);
    }
    EXPECT_EQ(Completed(), expected);
    for (PLIST_ENTRY queue : {&port->WriteQueue, &port->ReadQueue, &port->PurgeQueue, &port->MaskQueue,
                              &port->StalledQueue}) {
        EXPECT_TRUE(IsListEmpty(queue));
    }
    for (PIRP slot : {port->ActiveWrite, port->ActiveXoffCounter, port->ActiveRead, port->ActivePurge,
                      port->ActiveMaskRequest, port->ActiveWait, port->ActiveImmediate}) {
        EXPECT_EQ(slot, nullptr);
    }
    EXPECT_EQ(port->PendingCount, 1);
}

TEST_F(CancelAll, CurrentRequestWithoutCancelRoutineIsLeftFlaggedToItsHolder) {
    SentRequest* read = Send(IRP_MJ_READ, {.length = 3});
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    (void)IoSetCancelRoutine(read->irp, nullptr);  // only the interrupt side holds it now
    ClearRefBits(read->irp, RefCancelRoutine);
    IoReleaseCancelSpinLock(irql);

    CancelAllRequests(device);
    EXPECT_EQ(read->completions, 0);
    EXPECT_TRUE(read->irp->Cancel);
    EXPECT_EQ(port->ActiveRead, read->irp);

    EXPECT_TRUE(Finish(Kind::Read));
    machine.Settle();
    EXPECT_EQ(read->completions, 1);
    EXPECT_EQ(read->status, STATUS_SUCCESS);
    EXPECT_EQ(port->ActiveRead, nullptr);
}

}  // namespace
