// DPCs: the queue of the processor their inserter runs on, the DPC processors, targeting.
#include <atomic>
#include <chrono>
#include <thread>

#include "tests/emu/kernel/kernel_test.h"
#include "tests/support/machine_test.h"

namespace {

// A DPC that records where and how often it ran, and whether the raised stretch of code that
// inserted it had ended by then.
struct Probe {
    std::atomic<int> runs{0};
    PKTHREAD ranOn = nullptr;
    KIRQL ranAt = PASSIVE_LEVEL;
    std::atomic<bool> insertedStretchOver{false};
    bool ranAfterStretch = false;
    KDPC dpc;
    KEVENT stretchOver;
};

VOID NTAPI RecordRun(PKDPC, PVOID context, PVOID, PVOID) {
    auto* p = static_cast<Probe*>(context);
    p->ranOn = KeGetCurrentThread();
    p->ranAt = KeGetCurrentIrql();
    p->ranAfterStretch = p->insertedStretchOver.load();
    ++p->runs;
}

// What the inserter saw while it stayed at DISPATCH_LEVEL.
struct WhileRaised {
    PKTHREAD inserter = nullptr;
    BOOLEAN first = FALSE;
    BOOLEAN second = TRUE;
    BOOLEAN removed = FALSE;
    int runs = -1;
};

// Inserts the probe twice, lets every other thread of the machine do all it can, and removes the
// probe if asked: all without leaving DISPATCH_LEVEL.
void InsertWhileRaised(Probe& p, bool remove, WhileRaised& seen) {
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    seen.inserter = KeGetCurrentThread();
    seen.first = KeInsertQueueDpc(&p.dpc, nullptr, nullptr);
    seen.second = KeInsertQueueDpc(&p.dpc, nullptr, nullptr);
    emu::Machine::Current().Settle();
    seen.runs = p.runs.load();
    if (remove) seen.removed = KeRemoveQueueDpc(&p.dpc);
    p.insertedStretchOver = true;
    KeSetEvent(&p.stretchOver, 0, FALSE);
}

enum class Inserter { RaisedThread, SpinLockHolder, DeviceWork, Dpc };

struct OuterDpc {
    Probe* probe;
    bool remove;
    WhileRaised* seen;
};

VOID NTAPI InsertFromDpc(PKDPC, PVOID context, PVOID, PVOID) {
    auto* outer = static_cast<OuterDpc*>(context);
    InsertWhileRaised(*outer->probe, outer->remove, *outer->seen);
}

// The same rules on one processor and on several.
class KernelDpcRules : public MachineTest, public testing::WithParamInterface<unsigned> {
protected:
    KernelDpcRules() : MachineTest(emu::MachineOptions{.processors = GetParam()}) {}
};

TEST_P(KernelDpcRules, QueuedToTheInserterAndRunOnceItDropsBelowDispatchLevel) {
    struct Case {
        const char* name;
        Inserter inserter;
        bool remove;  // KeRemoveQueueDpc before the inserter leaves DISPATCH_LEVEL
    };
    const Case cases[] = {
        {"test thread raised with KeRaiseIrql", Inserter::RaisedThread, false},
        {"test thread raised, DPC removed", Inserter::RaisedThread, true},
        {"test thread holding a spin lock", Inserter::SpinLockHolder, false},
        {"test thread holding a spin lock, DPC removed", Inserter::SpinLockHolder, true},
        {"device work on a DPC processor", Inserter::DeviceWork, false},
        {"device work, DPC removed", Inserter::DeviceWork, true},
        {"a DPC on a DPC processor", Inserter::Dpc, false},
        {"a DPC, DPC removed", Inserter::Dpc, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Probe p;
        KeInitializeDpc(&p.dpc, RecordRun, &p);
        KeInitializeEvent(&p.stretchOver, NotificationEvent, FALSE);
        WhileRaised seen;
        int runsOnReturn = -1;  // right after the lowering call returned
        bool lowersOnThisThread = c.inserter == Inserter::RaisedThread || c.inserter == Inserter::SpinLockHolder;
        KSPIN_LOCK lock;
        KeInitializeSpinLock(&lock);
        KDPC outer;
        OuterDpc outerContext{&p, c.remove, &seen};
        switch (c.inserter) {
            case Inserter::RaisedThread: {
                KIRQL old = KfRaiseIrql(DISPATCH_LEVEL);
                InsertWhileRaised(p, c.remove, seen);
                KfLowerIrql(old);
                runsOnReturn = p.runs;
                break;
            }
            case Inserter::SpinLockHolder: {
                KIRQL old = KfAcquireSpinLock(&lock);
                InsertWhileRaised(p, c.remove, seen);
                KfReleaseSpinLock(&lock, old);
                runsOnReturn = p.runs;
                break;
            }
            case Inserter::DeviceWork:
                machine.Schedule(0, [&] { InsertWhileRaised(p, c.remove, seen); }, "inserts the probe");
                WaitForever(&p.stretchOver);
                break;
            case Inserter::Dpc:
                KeInitializeDpc(&outer, InsertFromDpc, &outerContext);
                KeSetTargetProcessorDpc(&outer, 0);
                KeInsertQueueDpc(&outer, nullptr, nullptr);
                WaitForever(&p.stretchOver);
                break;
        }
        machine.Settle();
        EXPECT_TRUE(seen.first);
        EXPECT_FALSE(seen.second);
        EXPECT_EQ(seen.runs, 0);
        EXPECT_EQ(seen.removed != FALSE, c.remove);
        EXPECT_EQ(p.runs.load(), c.remove ? 0 : 1);
        if (c.remove) continue;
        if (lowersOnThisThread) {
            EXPECT_EQ(runsOnReturn, 1);
        }
        EXPECT_EQ(p.ranOn, seen.inserter);
        EXPECT_EQ(p.ranAt, DISPATCH_LEVEL);
        EXPECT_TRUE(p.ranAfterStretch);
        EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    }
}

// Below DISPATCH_LEVEL the DPC interrupt is taken at once: the DPC has run, on the inserter raised
// to DISPATCH_LEVEL, when KeInsertQueueDpc returns, and the inserter is back at its own level.
TEST_P(KernelDpcRules, InsertedBelowDispatchLevelRunsBeforeTheInsertReturns) {
    for (KIRQL level : {KIRQL{PASSIVE_LEVEL}, KIRQL{APC_LEVEL}}) {
        SCOPED_TRACE(static_cast<int>(level));
        Probe p;
        KeInitializeDpc(&p.dpc, RecordRun, &p);
        KIRQL old = KfRaiseIrql(level);
        EXPECT_TRUE(KeInsertQueueDpc(&p.dpc, nullptr, nullptr));
        EXPECT_EQ(p.runs.load(), 1);
        EXPECT_EQ(p.ranOn, KeGetCurrentThread());
        EXPECT_EQ(p.ranAt, DISPATCH_LEVEL);
        EXPECT_EQ(KeGetCurrentIrql(), level);
        EXPECT_FALSE(KeRemoveQueueDpc(&p.dpc));
        EXPECT_TRUE(KeInsertQueueDpc(&p.dpc, nullptr, nullptr));  // no longer queued: runs again
        EXPECT_EQ(p.runs.load(), 2);
        KfLowerIrql(old);
    }
}

INSTANTIATE_TEST_SUITE_P(Processors, KernelDpcRules, testing::Values(1u, 3u),
                         [](const testing::TestParamInfo<unsigned>& info) { return std::to_string(info.param); });

using KernelDpcs = MachineTest;

// A DPC that is running may be queued again; inserted at DISPATCH_LEVEL it waits for the first run
// to return.
struct Requeue {
    std::atomic<int> runs{0};
    KDPC dpc;
};

VOID NTAPI RequeueOnce(PKDPC dpc, PVOID context, PVOID, PVOID) {
    auto* r = static_cast<Requeue*>(context);
    if (++r->runs == 1) {
        EXPECT_TRUE(KeInsertQueueDpc(dpc, nullptr, nullptr));
        EXPECT_EQ(r->runs.load(), 1);
    }
}

TEST_F(KernelDpcs, RunningDpcCanBeQueuedAgain) {
    Requeue r;
    KeInitializeDpc(&r.dpc, RequeueOnce, &r);
    KeInsertQueueDpc(&r.dpc, nullptr, nullptr);
    EXPECT_EQ(r.runs.load(), 2);
}

class KernelThreeProcessors : public MachineTest {
protected:
    KernelThreeProcessors() : MachineTest(emu::MachineOptions{.processors = 3}) {}
};

// A DPC targeted at a processor runs there, even while its inserter stays at DISPATCH_LEVEL.
TEST_F(KernelThreeProcessors, TargetedDpcsRunOnTheirProcessor) {
    Probe onOne, alsoOnOne, onTwo;
    for (Probe* p : {&onOne, &alsoOnOne, &onTwo}) KeInitializeDpc(&p->dpc, RecordRun, p);
    KeSetTargetProcessorDpc(&onOne.dpc, 1);
    KeSetTargetProcessorDpc(&alsoOnOne.dpc, 1);
    KeSetTargetProcessorDpc(&onTwo.dpc, 2);
    KIRQL old = KfRaiseIrql(DISPATCH_LEVEL);
    for (Probe* p : {&onOne, &alsoOnOne, &onTwo}) EXPECT_TRUE(KeInsertQueueDpc(&p->dpc, nullptr, nullptr));
    machine.Settle();
    for (Probe* p : {&onOne, &alsoOnOne, &onTwo}) {
        EXPECT_EQ(p->runs.load(), 1);
        EXPECT_NE(p->ranOn, KeGetCurrentThread());
        EXPECT_EQ(p->ranAt, DISPATCH_LEVEL);
    }
    KfLowerIrql(old);
    EXPECT_EQ(onOne.ranOn, alsoOnOne.ranOn);
    EXPECT_NE(onOne.ranOn, onTwo.ranOn);
}

TEST_F(KernelDpcs, TargetBeyondTheProcessorsIsReportedAndTheDpcStillRuns) {
    Probe p;
    KeInitializeDpc(&p.dpc, RecordRun, &p);
    emu::verifier::Capture capture;
    KeSetTargetProcessorDpc(&p.dpc, 2);  // the machine has processors 0 and 1
    EXPECT_TRUE(capture.Saw("InvalidTargetProcessor"));
    KeInsertQueueDpc(&p.dpc, nullptr, nullptr);
    EXPECT_EQ(p.runs.load(), 1);
    EXPECT_EQ(p.ranOn, KeGetCurrentThread());
}

// A thread that leaves the machine with DPCs still queued to it leaves them to a DPC processor.
TEST_F(KernelDpcs, DpcsOfAThreadThatLeavesAtDispatchLevelStillRun) {
    Probe p;
    KeInitializeDpc(&p.dpc, RecordRun, &p);
    PKTHREAD leaver = nullptr;
    std::thread([&] {
        emu::AttachedThread attached("application");
        leaver = KeGetCurrentThread();
        KfRaiseIrql(DISPATCH_LEVEL);
        KeInsertQueueDpc(&p.dpc, nullptr, nullptr);
    }).join();
    machine.Settle();
    EXPECT_EQ(p.runs.load(), 1);
    EXPECT_NE(p.ranOn, leaver);
    EXPECT_NE(p.ranOn, KeGetCurrentThread());
}

// Each DPC waits (spinning, as DPCs must) until the other has started: only two processors
// running at once get both through. The bound turns a broken machine into a failure, not a hang.
struct Rendezvous {
    std::atomic<int> inside{0};
    std::atomic<int> met{0};
};

VOID NTAPI MeetOther(PKDPC, PVOID context, PVOID, PVOID) {
    auto* r = static_cast<Rendezvous*>(context);
    ++r->inside;
    auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (r->inside.load() < 2 && std::chrono::steady_clock::now() < giveUp) std::this_thread::yield();
    if (r->inside.load() == 2) ++r->met;
}

TEST_F(KernelDpcs, DpcsOfTwoProcessorsRunAtOnce) {
    Rendezvous r;
    KDPC a, b;
    KeInitializeDpc(&a, MeetOther, &r);
    KeInitializeDpc(&b, MeetOther, &r);
    KeSetTargetProcessorDpc(&a, 0);
    KeSetTargetProcessorDpc(&b, 1);
    EXPECT_TRUE(KeInsertQueueDpc(&a, nullptr, nullptr));
    EXPECT_TRUE(KeInsertQueueDpc(&b, nullptr, nullptr));
    machine.Settle();
    EXPECT_EQ(r.met.load(), 2);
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

TEST_F(KernelDpcs, DpcThatWaitsIsReportedAndTimeStillMoves) {
    WaitingDpc w;
    KeInitializeEvent(&w.never, NotificationEvent, FALSE);
    KeInitializeEvent(&w.done, NotificationEvent, FALSE);
    KDPC dpc;
    KeInitializeDpc(&dpc, WaitInDpc, &w);
    KeSetTargetProcessorDpc(&dpc, 1);
    emu::verifier::Capture capture;
    KeInsertQueueDpc(&dpc, nullptr, nullptr);
    WaitForever(&w.done);
    EXPECT_TRUE(capture.Saw("WaitAtDispatchLevel"));
    EXPECT_EQ(machine.Uptime(), 10 * kMillisecond);
}

}  // namespace
