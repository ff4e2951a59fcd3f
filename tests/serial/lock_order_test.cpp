// The fixed order of the cancel spin lock and the ServiceLock (cancel spin lock first), and no
// completion while the cancel spin lock is held.
#include "emu/verifier/verifier.h"
#include "serial/admission.h"
#include "tests/serial/engine_port.h"

namespace {

class LockOrder : public EnginePortTest {};

TEST_F(LockOrder, CancelSpinLockTakenInsideTheServiceLockIsReportedTheFirstTime) {
    emu::verifier::Capture capture;
    KIRQL irql = KfAcquireSpinLock(&port->ServiceLock);
    KIRQL cancelIrql;
    IoAcquireCancelSpinLock(&cancelIrql);
    IoReleaseCancelSpinLock(cancelIrql);
    KfReleaseSpinLock(&port->ServiceLock, irql);
    EXPECT_TRUE(capture.Saw("LockOrderInversion"));
}

// A take-back routine nests the ServiceLock inside the cancel spin lock: the fixed order.
TEST_F(LockOrder, CancelTakingARequestBackKeepsTheOrder) {
    emu::verifier::Capture capture;
    SentRequest* read = Send(IRP_MJ_READ, {.length = 2});
    EXPECT_TRUE(IoCancelIrp(read->irp));
    EXPECT_EQ(read->status, STATUS_CANCELLED);
    EXPECT_TRUE(capture.Taken().empty());
}

// The completion side above the port takes the cancel spin lock, so a driver path that completes
// before letting go of it is caught even though nothing deadlocks in the test.
TEST_F(LockOrder, RequestCompletedUnderTheCancelSpinLockIsReported) {
    emu::verifier::Capture capture;
    Send(IRP_MJ_DEVICE_CONTROL, {.code = IOCTL_SERIAL_SET_WAIT_MASK, .value = SERIAL_EV_RXCHAR});
    SentRequest* wait = Send(IRP_MJ_DEVICE_CONTROL, {.code = IOCTL_SERIAL_WAIT_ON_MASK});
    ASSERT_EQ(wait->returned, STATUS_PENDING);
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    (void)IoSetCancelRoutine(wait->irp, nullptr);
    Locked([&] { port->WaitResultSlot = nullptr; });
    port->ActiveWait = nullptr;
    wait->irp->IoStatus.Status = STATUS_SUCCESS;
    IofCompleteRequest(wait->irp, IO_NO_INCREMENT);
    IoReleaseCancelSpinLock(irql);
    LeaveRequest(port);
    EXPECT_EQ(wait->completions, 1);
    EXPECT_TRUE(capture.Saw("SpinLockRecursion"));
}

}  // namespace
