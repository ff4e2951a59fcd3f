// Kernel timers: results of set and cancel, expiry on the tick, signalling, periods.
#include <vector>

#include "tests/emu/kernel/kernel_test.h"
#include "tests/support/machine_test.h"

namespace {

struct TimerProbe {
    KTIMER timer;
    KDPC dpc;
    std::vector<int64_t> firedAt;  // uptime of each DPC run
    emu::Machine* machine;
};

VOID NTAPI RecordFiring(PKDPC, PVOID context, PVOID, PVOID) {
    auto* probe = static_cast<TimerProbe*>(context);
    probe->firedAt.push_back(probe->machine->Uptime());
}

class KernelTimers : public MachineTest {
protected:
    void SetUp() override {
        probe.machine = &machine;
        KeInitializeTimer(&probe.timer);
        KeInitializeDpc(&probe.dpc, RecordFiring, &probe);
    }
    TimerProbe probe;
};

TEST_F(KernelTimers, SettingASetTimerReportsTrueAndItFiresOnce) {
    EXPECT_FALSE(KeSetTimer(&probe.timer, RelativeMs(10), &probe.dpc));
    EXPECT_TRUE(KeSetTimer(&probe.timer, RelativeMs(20), &probe.dpc));
    DelayMs(50);
    EXPECT_EQ(probe.firedAt, (std::vector<int64_t>{20 * kMillisecond}));
}

TEST_F(KernelTimers, CancelReportsWhetherASetTimerWasRemoved) {
    KeSetTimer(&probe.timer, RelativeMs(10), &probe.dpc);
    EXPECT_TRUE(KeCancelTimer(&probe.timer));
    EXPECT_FALSE(KeCancelTimer(&probe.timer));
    DelayMs(20);
    EXPECT_TRUE(probe.firedAt.empty());

    KeSetTimer(&probe.timer, RelativeMs(10), &probe.dpc);
    DelayMs(20);
    EXPECT_FALSE(KeCancelTimer(&probe.timer));  // already fired
    EXPECT_TRUE(KeReadStateTimer(&probe.timer));
    EXPECT_EQ(probe.firedAt.size(), 1u);
}

TEST_F(KernelTimers, TimerIsAWaitableNotificationObject) {
    KeSetTimer(&probe.timer, RelativeMs(20000), nullptr);
    EXPECT_FALSE(KeReadStateTimer(&probe.timer));
    EXPECT_EQ(WaitForever(&probe.timer), STATUS_SUCCESS);
    EXPECT_EQ(machine.Uptime(), 20000 * kMillisecond);
    EXPECT_EQ(WaitMs(&probe.timer, 0), STATUS_SUCCESS);  // stays signalled
    KeSetTimer(&probe.timer, RelativeMs(5), nullptr);
    EXPECT_FALSE(KeReadStateTimer(&probe.timer));  // setting it clears the signal
}

TEST_F(KernelTimers, PeriodicTimerFiresEachPeriodUntilCancelled) {
    KeSetTimerEx(&probe.timer, RelativeMs(3), 5, &probe.dpc);
    DelayMs(15);
    KeCancelTimer(&probe.timer);
    DelayMs(20);
    EXPECT_EQ(probe.firedAt, (std::vector<int64_t>{3 * kMillisecond, 8 * kMillisecond, 13 * kMillisecond}));
}

TEST_F(KernelTimers, PeriodicTimerSetInThePastFiresOnceThenKeepsItsPeriod) {
    DelayMs(10);
    LARGE_INTEGER longAgo;
    longAgo.QuadPart = 1;  // absolute: 1601
    KeSetTimerEx(&probe.timer, longAgo, 4, &probe.dpc);
    DelayMs(9);
    KeCancelTimer(&probe.timer);
    EXPECT_EQ(probe.firedAt, (std::vector<int64_t>{10 * kMillisecond, 14 * kMillisecond, 18 * kMillisecond}));
}

// A timer expires at the first tick at or after its due time.
TEST(KernelTimerTicks, ExpiryIsRoundedUpToTheTick) {
    struct Case {
        int64_t tick;
        int64_t offset;  // uptime when the timer is set
        int64_t due;     // relative
        int64_t expiry;  // uptime
    };
    const Case cases[] = {
        {10000, 0, 10000, 10000},          // on a tick
        {10000, 0, 15000, 20000},          // between ticks
        {10000, 5000, 10000, 20000},       // set between ticks
        {156250, 0, 100000, 156250},       // a stock Windows clock
        {156250, 0, 20 * 10000000 + 1, 200156250},
        {10000, 0, 0, 0},                  // due at once
    };
    for (const Case& c : cases) {
        emu::Machine machine(emu::MachineOptions{.tick = c.tick});
        if (c.offset != 0) {
            KEVENT done;
            KeInitializeEvent(&done, NotificationEvent, FALSE);
            machine.Schedule(c.offset, [&] { KeSetEvent(&done, 0, FALSE); }, "moves the clock");
            WaitForever(&done);
        }
        KTIMER timer;
        KeInitializeTimer(&timer);
        LARGE_INTEGER due;
        due.QuadPart = -c.due;
        KeSetTimer(&timer, due, nullptr);
        WaitForever(&timer);
        EXPECT_EQ(machine.Uptime(), c.expiry) << "tick " << c.tick << " due " << c.due;
    }
}

}  // namespace
