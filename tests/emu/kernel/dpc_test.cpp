// DPCs on the emulated processors.
#include <atomic>
#include <chrono>
#include <thread>

#include "tests/emu/kernel/kernel_test.h"
#include "tests/support/machine_test.h"

namespace {

struct DpcCount {
    std::atomic<int> runs{0};
    KIRQL irql = PASSIVE_LEVEL;
    KEVENT ran;
};

VOID NTAPI CountRun(PKDPC, PVOID context, PVOID, PVOID) {
    auto* count = static_cast<DpcCount*>(context);
    count->irql = KeGetCurrentIrql();
    ++count->runs;
    KeSetEvent(&count->ran, 0, FALSE);
}

// One processor and a counting DPC: work scheduled on the processor keeps it busy, so the DPC
// cannot start while that work runs.
class KernelOneProcessor : public MachineTest {
protected:
    KernelOneProcessor() : MachineTest(emu::MachineOptions{.processors = 1}) {}
    void SetUp() override {
        KeInitializeEvent(&count.ran, NotificationEvent, FALSE);
        KeInitializeDpc(&dpc, CountRun, &count);
    }
    DpcCount count;
    KDPC dpc;
};

TEST_F(KernelOneProcessor, DpcQueuedTwiceBeforeItRunsRunsOnce) {
    BOOLEAN first = FALSE, second = TRUE;
    machine.Schedule(0, [&] {
        first = KeInsertQueueDpc(&dpc, nullptr, nullptr);
        second = KeInsertQueueDpc(&dpc, nullptr, nullptr);
    }, "queues a DPC twice");
    WaitForever(&count.ran);
    machine.Settle();
    EXPECT_TRUE(first);
    EXPECT_FALSE(second);
    EXPECT_EQ(count.runs.load(), 1);
    EXPECT_EQ(count.irql, DISPATCH_LEVEL);
}

TEST_F(KernelOneProcessor, RemovedDpcDoesNotRun) {
    BOOLEAN removed = FALSE, removedAgain = TRUE;
    machine.Schedule(0, [&] {
        KeInsertQueueDpc(&dpc, nullptr, nullptr);
        removed = KeRemoveQueueDpc(&dpc);
        removedAgain = KeRemoveQueueDpc(&dpc);
    }, "queues and removes a DPC");
    machine.Settle();
    EXPECT_TRUE(removed);
    EXPECT_FALSE(removedAgain);
    EXPECT_EQ(count.runs.load(), 0);
}

// Each DPC waits (spinning, as DPCs must) until the other has started: only two processors
// running at once get both through. The bound turns a broken machine into a failure, not a hang.
struct Rendezvous {
    std::atomic<int> inside{0};
    std::atomic<int> met{0};
    KEVENT done;
};

VOID NTAPI MeetOther(PKDPC, PVOID context, PVOID, PVOID) {
    auto* r = static_cast<Rendezvous*>(context);
    ++r->inside;
    auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (r->inside.load() < 2 && std::chrono::steady_clock::now() < giveUp) std::this_thread::yield();
    if (r->inside.load() == 2) ++r->met;
    KeSetEvent(&r->done, 0, FALSE);
}

using KernelTwoProcessors = MachineTest;

TEST_F(KernelTwoProcessors, TwoDpcsRunAtOnce) {
    Rendezvous r;
    KeInitializeEvent(&r.done, NotificationEvent, FALSE);
    KDPC a, b;
    KeInitializeDpc(&a, MeetOther, &r);
    KeInitializeDpc(&b, MeetOther, &r);
    EXPECT_TRUE(KeInsertQueueDpc(&a, nullptr, nullptr));
    EXPECT_TRUE(KeInsertQueueDpc(&b, nullptr, nullptr));
    machine.Settle();
    EXPECT_EQ(r.met.load(), 2);
}

// A running DPC may be queued again and then runs again, possibly beside itself.
struct Requeue {
    std::atomic<int> runs{0};
    KDPC dpc;
};

VOID NTAPI RequeueOnce(PKDPC dpc, PVOID context, PVOID, PVOID) {
    auto* r = static_cast<Requeue*>(context);
    if (++r->runs == 1) {
        EXPECT_TRUE(KeInsertQueueDpc(dpc, nullptr, nullptr));
    }
}

TEST_F(KernelTwoProcessors, RunningDpcCanBeQueuedAgain) {
    Requeue r;
    KeInitializeDpc(&r.dpc, RequeueOnce, &r);
    KeInsertQueueDpc(&r.dpc, nullptr, nullptr);
    machine.Settle();
    EXPECT_EQ(r.runs.load(), 2);
}

// A DPC that waits is reported; the machine still moves its clock, so the test ends.
struct WaitingDpc {
    KEVENT never;
    KEVENT done;
};

VOID NTAPI WaitInDpc(PKDPC, PVOID context, PVOID, PVOID) {
    auto* w = static_cast<WaitingDpc*>(context);
    WaitMs(&w->never, 10);
    KeSetEvent(&w->done, 0, FALSE);
}

TEST_F(KernelTwoProcessors, DpcThatWaitsIsReportedAndTimeStillMoves) {
    WaitingDpc w;
    KeInitializeEvent(&w.never, NotificationEvent, FALSE);
    KeInitializeEvent(&w.done, NotificationEvent, FALSE);
    KDPC dpc;
    KeInitializeDpc(&dpc, WaitInDpc, &w);
    emu::verifier::Capture capture;
    KeInsertQueueDpc(&dpc, nullptr, nullptr);
    WaitForever(&w.done);
    EXPECT_TRUE(capture.Saw("WaitAtDispatchLevel"));
    EXPECT_EQ(machine.Uptime(), 10 * kMillisecond);
}

}  // namespace
