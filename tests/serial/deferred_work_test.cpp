// The port's counted DPCs and timers, and the wait that close makes for them.
#include <atomic>

#include "serial/deferred_work.h"
#include "tests/serial/engine_port.h"

namespace {

// Kernel times count in units of 100 ns, so one millisecond is 10000 of them.
constexpr LONGLONG Millisecond = 10000;

// A negative due time is relative to now, where a positive one would be an absolute time:
// Relative(25) gives -250000.
LARGE_INTEGER Relative(LONGLONG milliseconds) {
    LARGE_INTEGER due;
    due.QuadPart = -milliseconds * Millisecond;
    return due;
}

// Each routine notes when it ran (uptime) and, as every DPC routine of the port, ends with
// DeferredDone. `then` is queued from inside the routine, as a done DPC starting more work would.
struct CountedDpc {
    KDPC dpc{};
    PortExtension* port = nullptr;
    CountedDpc* then = nullptr;
    std::atomic<int> runs{0};
    // Stays -1 until the routine has run, so a DPC that never ran cannot pass for one that ran at
    // uptime 0.
    std::atomic<int64_t> ranAt{-1};

    static VOID NTAPI Routine(PKDPC, PVOID context, PVOID, PVOID) {
        auto* self = static_cast<CountedDpc*>(context);
        self->ranAt = emu::Machine::Current().Uptime();
        ++self->runs;
        // Queued before this run is counted out, so the deferred count cannot touch zero between
        // the two and end close's wait too early.
        if (self->then != nullptr) QueueDeferred(&self->then->dpc, nullptr, nullptr, self->port);
        DeferredDone(self->port);
    }
    // The DPC keeps `this` as its context, so the object must stay where it is until the DPC has
    // run or its timer has been disarmed.
    void Initialize(PortExtension* owner) {
        port = owner;
        KeInitializeDpc(&dpc, Routine, this);
    }
};

class DeferredWork : public EnginePortTest {};

class DeferredWorkOneProcessor : public EnginePortTest {
protected:
    DeferredWorkOneProcessor() : EnginePortTest(emu::MachineOptions{.processors = 1}) {}
};

// Runs `work` on the only processor, so that nothing else runs until it returns.
template <typename Work>
void OnTheProcessor(emu::Machine& machine, Work work) {
    machine.Schedule(0, work, "test work");
    machine.Settle();
}

// The count goes from 1 to 2 with the first insertion, stays at 2 when the second is refused, and
// is back at 1 after the single run.
TEST_F(DeferredWorkOneProcessor, DpcQueuedTwiceBeforeItRunsCountsOnce) {
    CountedDpc counted;
    counted.Initialize(port);
    BOOLEAN first = FALSE, second = FALSE;
    LONG countBetween = 0;
    OnTheProcessor(machine, [&] {
        first = QueueDeferred(&counted.dpc, nullptr, nullptr, port);
        second = QueueDeferred(&counted.dpc, nullptr, nullptr, port);
        // Read while the work still occupies the only processor, so the DPC cannot have run and
        // counted itself out yet.
        countBetween = port->DeferredCount;
    });
    EXPECT_TRUE(first);
    EXPECT_FALSE(second);
    EXPECT_EQ(countBetween, 2);
    EXPECT_EQ(counted.runs, 1);
    EXPECT_EQ(port->DeferredCount, 1);
}

TEST_F(DeferredWork, QueueingFromPassiveLevelRaisesForTheInsertion) {
    CountedDpc counted;
    counted.Initialize(port);
    ASSERT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    // The counter covers the whole machine, so the test compares its growth over the call and not
    // its value.
    const uint64_t raises = emu::RaisesToDispatchLevel();
    EXPECT_TRUE(QueueDeferred(&counted.dpc, nullptr, nullptr, port));
    EXPECT_EQ(emu::RaisesToDispatchLevel() - raises, 1u);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    machine.Settle();
    EXPECT_EQ(counted.runs, 1);
    EXPECT_EQ(port->DeferredCount, 1);
}

TEST_F(DeferredWork, TimerSetTwiceCountsOnceAndFiresAtTheLaterDueTime) {
    CountedDpc counted;
    counted.Initialize(port);
    KTIMER timer;
    KeInitializeTimer(&timer);
    int64_t start = machine.Uptime();
    EXPECT_FALSE(ArmTimer(&timer, Relative(10), &counted.dpc, port));
    // TRUE says the timer was still set. The new due time replaces the old one and takes over its
    // share, hence a count of 2 and not 3.
    EXPECT_TRUE(ArmTimer(&timer, Relative(25), &counted.dpc, port));
    EXPECT_EQ(port->DeferredCount, 2);

    // Waits past both due times, so an expiry left over from the first setting would show as an
    // extra or an early run.
    LARGE_INTEGER wait = Relative(40);
    KeDelayExecutionThread(KernelMode, FALSE, &wait);
    EXPECT_EQ(counted.runs, 1);
    EXPECT_EQ(counted.ranAt - start, 25 * Millisecond);
    EXPECT_EQ(port->DeferredCount, 1);
}

// Counting out a timer that was not set would take the open port's own share and let the count
// reach zero with the port still open.
TEST_F(DeferredWork, DisarmingCountsOutOnlyATimerThatWasSet) {
    CountedDpc counted;
    counted.Initialize(port);
    KTIMER timer;
    KeInitializeTimer(&timer);
    EXPECT_FALSE(DisarmTimer(&timer, port));
    EXPECT_EQ(port->DeferredCount, 1);
    ArmTimer(&timer, Relative(10), &counted.dpc, port);
    EXPECT_TRUE(DisarmTimer(&timer, port));
    EXPECT_FALSE(DisarmTimer(&timer, port));
    EXPECT_EQ(port->DeferredCount, 1);

    LARGE_INTEGER wait = Relative(20);
    KeDelayExecutionThread(KernelMode, FALSE, &wait);
    EXPECT_EQ(counted.runs, 0);
}

// Close's wait: the share of the open port goes, and the wait ends once every DPC has run,
// including work queued meanwhile, and every timer has fired or been cancelled.
TEST_F(DeferredWork, IdleWaitEndsOnlyWhenEveryDpcRanAndEveryTimerEnded) {
    CountedDpc queued, chained, early, late, cancelled;
    for (CountedDpc* d : {&queued, &chained, &early, &late, &cancelled}) d->Initialize(port);
    // The late timer's DPC queues `chained` at 20 ms, when nothing else is outstanding, so the
    // wait must also cover work that did not exist when it began.
    late.then = &chained;
    KTIMER earlyTimer, lateTimer, cancelledTimer;
    for (KTIMER* t : {&earlyTimer, &lateTimer, &cancelledTimer}) KeInitializeTimer(t);

    int64_t start = machine.Uptime();
    QueueDeferred(&queued.dpc, nullptr, nullptr, port);
    ArmTimer(&earlyTimer, Relative(5), &early.dpc, port);
    ArmTimer(&lateTimer, Relative(20), &late.dpc, port);
    ArmTimer(&cancelledTimer, Relative(50), &cancelled.dpc, port);
    DisarmTimer(&cancelledTimer, port);

    // Gives up the open port's share. If that was the last one, no DPC is left to set the event,
    // and waiting would hang.
    if (InterlockedDecrement(&port->DeferredCount) != 0) {
        EXPECT_EQ(KeWaitForSingleObject(&port->DeferredIdleEvent, Executive, KernelMode, FALSE, nullptr),
                  STATUS_SUCCESS);
    }
    int64_t woke = machine.Uptime() - start;
    EXPECT_EQ(port->DeferredCount, 0);
    EXPECT_EQ(queued.runs, 1);
    EXPECT_EQ(early.runs, 1);
    EXPECT_EQ(late.runs, 1);
    EXPECT_EQ(chained.runs, 1);
    EXPECT_EQ(cancelled.runs, 0);
    EXPECT_EQ(woke, 20 * Millisecond);  // the last timer, not the cancelled one
    // Puts the open port's share back, as TearDown expects a count of 1.
    InterlockedIncrement(&port->DeferredCount);
}

TEST_F(DeferredWork, DrainSignalSetsTheIdleEventWithoutTouchingTheCount) {
    // Inserted directly and not through QueueDeferred, so it takes no share. The short timeout
    // turns a missing signal into a failure and not a hang.
    EXPECT_TRUE(KeInsertQueueDpc(&port->DrainSignalDpc, nullptr, nullptr));
    LARGE_INTEGER timeout = Relative(1);
    EXPECT_EQ(KeWaitForSingleObject(&port->DeferredIdleEvent, Executive, KernelMode, FALSE, &timeout), STATUS_SUCCESS);
    EXPECT_EQ(port->DeferredCount, 1);
}

}  // namespace
