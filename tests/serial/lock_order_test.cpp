// The fixed order of the cancel spin lock and the ServiceLock: cancel spin lock first.
#include "emu/verifier/verifier.h"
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

}  // namespace
