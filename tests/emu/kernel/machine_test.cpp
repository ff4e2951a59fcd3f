// The machine itself: IRQL per thread, the clock, scheduled device work and Settle.
#include "tests/support/machine_test.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include "tests/emu/kernel/kernel_test.h"

namespace {

using KernelMachine = MachineTest;

TEST_F(KernelMachine, EachThreadHasItsOwnIrql) {
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    KIRQL old = KfRaiseIrql(DISPATCH_LEVEL);
    EXPECT_EQ(old, PASSIVE_LEVEL);
    KIRQL other = HIGH_LEVEL;
    std::thread([&] {
        emu::AttachedThread attached("application");
        other = KeGetCurrentIrql();
    }).join();
    EXPECT_EQ(other, PASSIVE_LEVEL);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    KfLowerIrql(old);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST_F(KernelMachine, SystemTimeCountsFrom1601AndTheTickIsTheOption) {
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    // 2020-01-01 or later, in 100-ns units since 1601.
    EXPECT_GE(now.QuadPart, 132223104000000000LL);
    EXPECT_EQ(now.QuadPart, machine.Now());
    EXPECT_EQ(KeQueryTimeIncrement(), 10000u);
    DelayMs(3);
    EXPECT_EQ(machine.Uptime(), 3 * kMillisecond);
}

// A stock Windows clock: the tick count times the increment is the system time's distance from
// boot, rounded down to a tick.
class KernelStockClock : public MachineTest {
protected:
    KernelStockClock() : MachineTest(emu::MachineOptions{.tick = kStockTick}) {}
    static constexpr int64_t kStockTick = 156250;  // 15.625 ms
};

TEST_F(KernelStockClock, TickCountFollowsTheSystemTime) {
    ASSERT_EQ(KeQueryTimeIncrement(), static_cast<ULONG>(kStockTick));
    const int64_t boot = machine.Now() - machine.Uptime();
    struct Case {
        int64_t uptime;
        LONGLONG ticks;
    };
    const Case cases[] = {{0, 0}, {kStockTick - 1, 0}, {kStockTick, 1}, {25 * kMillisecond + 3, 1}, {1000 * kMillisecond, 64}};
    for (const Case& c : cases) {
        LARGE_INTEGER ticks{}, now{};
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        machine.Schedule(c.uptime, [&] {
            KeQueryTickCount(&ticks);
            KeQuerySystemTime(&now);
            KeSetEvent(&done, 0, FALSE);
        }, "reads the clock");
        WaitForever(&done);
        EXPECT_EQ(ticks.QuadPart, c.ticks) << c.uptime;
        EXPECT_EQ(now.QuadPart, boot + c.uptime);
    }
    DelayMs(100);  // a timer expires on a tick: 7 ticks of 15.625 ms after the last case's 64
    LARGE_INTEGER ticks, now;
    KeQueryTickCount(&ticks);
    KeQuerySystemTime(&now);
    EXPECT_EQ(ticks.QuadPart, 71);
    EXPECT_EQ(now.QuadPart, boot + ticks.QuadPart * kStockTick);
}

TEST_F(KernelMachine, ScheduledWorkRunsAtItsDueUptimeOnAProcessor) {
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    int64_t ranAt = -1;
    KIRQL ranIrql = PASSIVE_LEVEL;
    machine.Schedule(
        25 * kMillisecond + 3,
        [&] {
            ranAt = machine.Uptime();
            ranIrql = KeGetCurrentIrql();
            KeSetEvent(&done, 0, FALSE);
        },
        "test work");
    uint64_t cancelled = machine.Schedule(10 * kMillisecond, [] { ADD_FAILURE() << "cancelled work ran"; }, "cancelled");
    EXPECT_TRUE(machine.CancelScheduled(cancelled));
    EXPECT_FALSE(machine.CancelScheduled(cancelled));
    EXPECT_EQ(WaitForever(&done), STATUS_SUCCESS);
    EXPECT_EQ(ranAt, 25 * kMillisecond + 3);  // device work is not rounded to the tick
    EXPECT_EQ(ranIrql, DISPATCH_LEVEL);
}

TEST_F(KernelMachine, SettleWaitsForTheOthersWithoutMovingTheClock) {
    KEVENT go, finished;
    KeInitializeEvent(&go, SynchronizationEvent, FALSE);
    KeInitializeEvent(&finished, NotificationEvent, FALSE);
    std::atomic<int> stage{0};
    std::thread app([&] {
        emu::AttachedThread attached("application");
        stage = 1;
        WaitForever(&go);
        stage = 2;
        DelayMs(5);
        stage = 3;
        KeSetEvent(&finished, 0, FALSE);
    });
    while (stage.load() == 0) std::this_thread::yield();
    KeSetEvent(&go, 0, FALSE);
    machine.Settle();
    EXPECT_EQ(stage.load(), 2);  // blocked in its delay, and the clock stood still meanwhile
    EXPECT_EQ(machine.Uptime(), 0);
    WaitForever(&finished);
    EXPECT_EQ(machine.Uptime(), 5 * kMillisecond);
    app.join();
}

TEST_F(KernelMachine, CorruptListIsReported) {
    LIST_ENTRY head, a, b;
    InitializeListHead(&head);
    InsertTailList(&head, &a);
    InsertTailList(&head, &b);
    b.Blink = &head;  // a stray write
    emu::verifier::Capture capture;
    EXPECT_FALSE(RemoveEntryList(&b));
    EXPECT_TRUE(capture.Saw("CorruptList"));
}

// The real clock follows the wall clock; only lower bounds are checked, so a slow host cannot fail it.
TEST(KernelRealClock, FollowsTheWallClock) {
    emu::Machine machine(emu::MachineOptions{.clock = emu::ClockMode::Real});
    auto wall = std::chrono::system_clock::now().time_since_epoch();
    int64_t wallNow = emu::kUnixEpochSystemTime + std::chrono::duration_cast<std::chrono::microseconds>(wall).count() * 10;
    EXPECT_LT(std::llabs(machine.Now() - wallNow), 10000000LL);  // within a second
    KTIMER timer;
    KeInitializeTimer(&timer);
    auto start = std::chrono::steady_clock::now();
    KeSetTimer(&timer, RelativeMs(2), nullptr);
    EXPECT_EQ(WaitForever(&timer), STATUS_SUCCESS);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2));
    EXPECT_GE(machine.Uptime(), 2 * kMillisecond);
}

TEST(KernelMachineDeathTest, UnknownThreadIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            emu::Machine machine;
            std::thread([] { KeGetCurrentIrql(); }).join();
        },
        "KeGetCurrentIrql called by a thread the emulated machine does not know");
}

}  // namespace
