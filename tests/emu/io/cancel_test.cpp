// IoCancelIrp: the cancel routine runs holding the cancel spin lock at DISPATCH_LEVEL, and
// racing the driver's own removal of the routine gives the IRP to exactly one of them.
#include <atomic>

#include "tests/emu/io/io_test.h"

namespace {

struct Queue {
    PIRP irp;
    KIRQL irqlInRoutine;
    KIRQL cancelIrql;
    BOOLEAN cancelSeen;
    KDPC dpc;
    std::atomic<int> completions;
};

Queue* QueueOf(PDEVICE_OBJECT device) { return static_cast<Queue*>(device->DeviceExtension); }

VOID NTAPI CancelQueued(PDEVICE_OBJECT device, PIRP irp) {
    Queue* queue = QueueOf(device);
    queue->irqlInRoutine = KeGetCurrentIrql();
    queue->cancelIrql = irp->CancelIrql;
    queue->cancelSeen = irp->Cancel;
    // Releasing a lock the routine was not given would be a verifier report.
    IoReleaseCancelSpinLock(irp->CancelIrql);
    ++queue->completions;
    Complete(irp, STATUS_CANCELLED);
}

NTSTATUS NTAPI QueueWithCancelRoutine(PDEVICE_OBJECT device, PIRP irp) {
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    IoMarkIrpPending(irp);
    IoSetCancelRoutine(irp, CancelQueued);
    QueueOf(device)->irp = irp;
    IoReleaseCancelSpinLock(irql);
    return STATUS_PENDING;
}

NTSTATUS NTAPI QueueWithoutCancelRoutine(PDEVICE_OBJECT device, PIRP irp) {
    IoMarkIrpPending(irp);
    QueueOf(device)->irp = irp;
    return STATUS_PENDING;
}

// The driver's side of the race: it takes the routine back and, if it got it, completes the IRP.
VOID NTAPI CompleteIfStillQueued(PKDPC, PVOID context, PVOID, PVOID) {
    auto* queue = static_cast<Queue*>(context);
    if (IoSetCancelRoutine(queue->irp, nullptr) != nullptr) {
        ++queue->completions;
        Complete(queue->irp, STATUS_SUCCESS);
    }
}

class Cancel : public IoTest {
protected:
    Cancel() {
        pdo = bus.AddDevice(sizeof(Queue));
        bus.Driver()->MajorFunction[IRP_MJ_READ] = QueueWithCancelRoutine;
        KeInitializeDpc(&QueueOf(pdo)->dpc, CompleteIfStillQueued, QueueOf(pdo));
        KeSetTargetProcessorDpc(&QueueOf(pdo)->dpc, 0);
    }

    // A request of the test's own on the bus device; its IRP is freed by the test.
    PIRP Send() {
        PIRP irp = IoAllocateIrp(1, FALSE);
        IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_READ;
        IofCallDriver(pdo, irp);
        return irp;
    }

    PDEVICE_OBJECT pdo;
};

TEST_F(Cancel, RoutineRunsHoldingTheCancelSpinLockAtDispatchLevel) {
    PIRP irp = Send();
    EXPECT_TRUE(IoCancelIrp(irp));
    Queue* queue = QueueOf(pdo);
    EXPECT_EQ(queue->irqlInRoutine, DISPATCH_LEVEL);
    EXPECT_EQ(queue->cancelIrql, PASSIVE_LEVEL);
    EXPECT_TRUE(queue->cancelSeen);
    EXPECT_EQ(irp->IoStatus.Status, STATUS_CANCELLED);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    IoFreeIrp(irp);
}

TEST_F(Cancel, WithoutRoutineOnlyMarksTheIrp) {
    bus.Driver()->MajorFunction[IRP_MJ_READ] = QueueWithoutCancelRoutine;
    PIRP irp = Send();
    EXPECT_FALSE(IoCancelIrp(irp));
    EXPECT_TRUE(irp->Cancel);
    Complete(irp, STATUS_SUCCESS);
    IoFreeIrp(irp);
}

TEST_F(Cancel, RacingTheDriversRemovalGivesTheIrpToOneSide) {
    Queue* queue = QueueOf(pdo);
    for (int round = 0; round < 200; ++round) {
        queue->completions = 0;
        PIRP irp = Send();
        KeInsertQueueDpc(&queue->dpc, nullptr, nullptr);  // runs on processor 0, beside this thread
        BOOLEAN cancelled = IoCancelIrp(irp);
        machine.Settle();
        ASSERT_EQ(queue->completions.load(), 1);
        ASSERT_EQ(irp->IoStatus.Status, cancelled ? STATUS_CANCELLED : STATUS_SUCCESS);
        IoFreeIrp(irp);
    }
}

}  // namespace
