// Spin locks and fast mutexes: exclusion, IRQL, and the verifier's lock rules.
#include <thread>

#include "tests/emu/kernel/kernel_test.h"
#include "tests/support/machine_test.h"

namespace {

using KernelLocks = MachineTest;

// Counter updates under a spin lock from two processors and this thread: lost updates would show
// as a short count (and TSan sees the happens-before through the lock word).
struct Shared {
    KSPIN_LOCK lock;
    long counter = 0;
    KEVENT done[2];
};

constexpr int kRounds = 2000;

void AddUnderLock(Shared* s) {
    for (int i = 0; i < kRounds; ++i) {
        KIRQL old = KfAcquireSpinLock(&s->lock);
        long seen = s->counter;
        std::this_thread::yield();
        s->counter = seen + 1;
        KfReleaseSpinLock(&s->lock, old);
    }
}

VOID NTAPI AddInDpc(PKDPC dpc, PVOID context, PVOID argument, PVOID) {
    auto* s = static_cast<Shared*>(context);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    for (int i = 0; i < kRounds; ++i) {
        KefAcquireSpinLockAtDpcLevel(&s->lock);
        s->counter = s->counter + 1;
        KefReleaseSpinLockFromDpcLevel(&s->lock);
    }
    UNREFERENCED_PARAMETER(dpc);
    KeSetEvent(&s->done[reinterpret_cast<ULONG_PTR>(argument)], 0, FALSE);
}

TEST_F(KernelLocks, SpinLockExcludesAndRaisesToDispatch) {
    Shared s;
    KeInitializeSpinLock(&s.lock);
    KeInitializeEvent(&s.done[0], NotificationEvent, FALSE);
    KeInitializeEvent(&s.done[1], NotificationEvent, FALSE);
    KDPC a, b;
    KeInitializeDpc(&a, AddInDpc, &s);
    KeInitializeDpc(&b, AddInDpc, &s);
    // Targeted, so that they run beside this thread rather than at once on it.
    KeSetTargetProcessorDpc(&a, 0);
    KeSetTargetProcessorDpc(&b, 1);
    KeInsertQueueDpc(&a, reinterpret_cast<PVOID>(0), nullptr);
    KeInsertQueueDpc(&b, reinterpret_cast<PVOID>(1), nullptr);
    KIRQL old = KfAcquireSpinLock(&s.lock);
    EXPECT_EQ(old, PASSIVE_LEVEL);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    KfReleaseSpinLock(&s.lock, old);
    AddUnderLock(&s);
    WaitForever(&s.done[0]);
    WaitForever(&s.done[1]);
    EXPECT_EQ(s.counter, 3 * kRounds);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST_F(KernelLocks, RecursiveAcquisitionAndForeignReleaseAreReported) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    emu::verifier::Capture capture;
    KIRQL old = KfAcquireSpinLock(&lock);
    KIRQL inner = KfAcquireSpinLock(&lock);  // would spin for ever on Windows
    EXPECT_TRUE(capture.Saw("SpinLockRecursion"));
    KfReleaseSpinLock(&lock, inner);
    KfReleaseSpinLock(&lock, old);
    EXPECT_EQ(lock, 0u);
    KfReleaseSpinLock(&lock, PASSIVE_LEVEL);
    EXPECT_TRUE(capture.Saw("SpinLockNotHeld"));
}

TEST_F(KernelLocks, AcquireAndReleaseLevelsAreChecked) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    emu::verifier::Capture capture;
    KefAcquireSpinLockAtDpcLevel(&lock);  // at PASSIVE_LEVEL
    EXPECT_TRUE(capture.Saw("SpinLockAcquireIrql"));
    KefReleaseSpinLockFromDpcLevel(&lock);
    EXPECT_TRUE(capture.Saw("SpinLockReleaseIrql"));
    KIRQL old = KfRaiseIrql(DISPATCH_LEVEL);
    KfRaiseIrql(APC_LEVEL);
    EXPECT_TRUE(capture.Saw("IrqlRaisedToLower"));
    KfLowerIrql(DISPATCH_LEVEL);
    EXPECT_TRUE(capture.Saw("IrqlLoweredToHigher"));
    KfLowerIrql(old);
}

TEST_F(KernelLocks, WaitWhileHoldingASpinLockIsReported) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KEVENT signalled;
    KeInitializeEvent(&signalled, NotificationEvent, TRUE);
    emu::verifier::Capture capture;
    KIRQL old = KfAcquireSpinLock(&lock);
    WaitMs(&signalled, 5);
    KfReleaseSpinLock(&lock, old);
    EXPECT_TRUE(capture.Saw("WaitWhileHoldingSpinLock"));
    EXPECT_TRUE(capture.Saw("WaitAtDispatchLevel"));
}

// Lock classes: a named lock is its name; a lock inside a pool block is (block size, offset), so
// two blocks' locks at the same offset are one class.
struct Port {
    KSPIN_LOCK serviceLock;
    KSPIN_LOCK stateLock;
};

void Nest(KSPIN_LOCK* outer, KSPIN_LOCK* inner) {
    KIRQL old = KfAcquireSpinLock(outer);
    KefAcquireSpinLockAtDpcLevel(inner);
    KefReleaseSpinLockFromDpcLevel(inner);
    KfReleaseSpinLock(outer, old);
}

TEST_F(KernelLocks, InvertedOrderBetweenClassesIsReportedOnceWithoutADeadlock) {
    auto* first = static_cast<Port*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(Port), COMX_POOL_TAG));
    auto* second = static_cast<Port*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(Port), COMX_POOL_TAG));
    KSPIN_LOCK cancel;
    for (Port* p : {first, second}) {
        KeInitializeSpinLock(&p->serviceLock);
        KeInitializeSpinLock(&p->stateLock);
    }
    KeInitializeSpinLock(&cancel);
    emu::verifier::NameLock(&cancel, "cancel spin lock");
    {
        emu::verifier::Capture capture;
        Nest(&cancel, &first->serviceLock);
        Nest(&first->serviceLock, &first->stateLock);
        EXPECT_TRUE(capture.Taken().empty());
        Nest(&second->stateLock, &second->serviceLock);  // another port, same classes
        ASSERT_EQ(capture.Taken().size(), 1u);
        EXPECT_EQ(capture.Taken()[0].rule, "LockOrderInversion");
        Nest(&second->serviceLock, &cancel);
        Nest(&first->stateLock, &first->serviceLock);  // the same pair again: no second report
        EXPECT_EQ(capture.Taken().size(), 2u);
        EXPECT_NE(capture.Taken()[1].object.find("cancel spin lock"), std::string::npos);
    }
    ExFreePool(first);
    ExFreePool(second);
}

// A lock's class follows a name given after the thread took it: what a thread remembers of the
// classes of its locks does not outlive the name.
TEST_F(KernelLocks, ANameGivenAfterUseChangesTheLocksClass) {
    KSPIN_LOCK a, b;
    KeInitializeSpinLock(&a);
    KeInitializeSpinLock(&b);
    emu::verifier::Capture capture;
    Nest(&a, &b);  // classed by their addresses
    emu::verifier::NameLock(&a, "Outer");
    emu::verifier::NameLock(&b, "Inner");
    Nest(&b, &a);  // Inner, then Outer: a pair of classes not seen before
    EXPECT_FALSE(capture.Saw("LockOrderInversion"));
    Nest(&a, &b);
    ASSERT_EQ(capture.Taken().size(), 1u);
    EXPECT_EQ(capture.Taken()[0].object, "Inner taken while holding Outer, and earlier the other way round");
}

// Stack and pool addresses repeat from one machine to the next; an order seen on one machine says
// nothing about locks at the same addresses on the next.
TEST(KernelLockOrderAcrossMachines, EachMachineStartsWithNoOrders) {
    static KSPIN_LOCK a, b;
    emu::verifier::Capture capture;
    {
        emu::Machine machine;
        KeInitializeSpinLock(&a);
        KeInitializeSpinLock(&b);
        Nest(&a, &b);
    }
    {
        emu::Machine machine;
        Nest(&b, &a);
    }
    EXPECT_FALSE(capture.Saw("LockOrderInversion"));
}

struct Guarded {
    FAST_MUTEX mutex;
    long counter = 0;
    KIRQL irqlInside = PASSIVE_LEVEL;
    KEVENT done;
};

VOID NTAPI IncrementUnderMutex(PVOID context) {
    auto* g = static_cast<Guarded*>(context);
    for (int i = 0; i < 200; ++i) {
        ExAcquireFastMutex(&g->mutex);
        long seen = g->counter;
        DelayMs(1);  // blocks while holding it, so the other side contends
        g->counter = seen + 1;
        ExReleaseFastMutex(&g->mutex);
    }
    KeSetEvent(&g->done, 0, FALSE);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

TEST_F(KernelLocks, FastMutexBlocksContendersAndRunsAtApcLevel) {
    Guarded g;
    ExInitializeFastMutex(&g.mutex);
    KeInitializeEvent(&g.done, NotificationEvent, FALSE);
    HANDLE thread;
    ASSERT_EQ(PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, IncrementUnderMutex, &g),
              STATUS_SUCCESS);
    for (int i = 0; i < 200; ++i) {
        ExAcquireFastMutex(&g.mutex);
        g.irqlInside = KeGetCurrentIrql();
        long seen = g.counter;
        DelayMs(1);
        g.counter = seen + 1;
        ExReleaseFastMutex(&g.mutex);
    }
    WaitForever(&g.done);
    EXPECT_EQ(g.counter, 400);
    EXPECT_EQ(g.irqlInside, APC_LEVEL);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_GT(g.mutex.Contention, 0u);
    EXPECT_EQ(ZwClose(thread), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(thread), STATUS_INVALID_HANDLE);
}

}  // namespace
