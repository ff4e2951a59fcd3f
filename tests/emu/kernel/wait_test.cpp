// Events and waits: satisfaction rules, timeouts of every form, and the deadlock verdict.
#include <chrono>
#include <thread>

#include "tests/emu/kernel/kernel_test.h"
#include "tests/support/machine_test.h"

namespace {

using KernelWaits = MachineTest;

TEST_F(KernelWaits, SynchronizationEventIsResetByTheWaitItSatisfies) {
    KEVENT sync, notification;
    KeInitializeEvent(&sync, SynchronizationEvent, TRUE);
    KeInitializeEvent(&notification, NotificationEvent, TRUE);
    EXPECT_EQ(WaitMs(&sync, 0), STATUS_SUCCESS);
    EXPECT_EQ(KeReadStateEvent(&sync), 0);
    EXPECT_EQ(WaitMs(&sync, 0), STATUS_TIMEOUT);
    EXPECT_EQ(WaitMs(&notification, 0), STATUS_SUCCESS);
    EXPECT_EQ(WaitMs(&notification, 0), STATUS_SUCCESS);
    EXPECT_EQ(KeSetEvent(&notification, 0, FALSE), 1);
    EXPECT_EQ(KeResetEvent(&notification), 1);
    EXPECT_EQ(KeReadStateEvent(&notification), 0);
}

TEST_F(KernelWaits, WaitAnyGivesTheIndexAndWaitAllNeedsEveryObject) {
    KEVENT e[3];
    for (KEVENT& event : e) KeInitializeEvent(&event, SynchronizationEvent, FALSE);
    PVOID objects[3] = {&e[0], &e[1], &e[2]};
    LARGE_INTEGER poll{};
    KeSetEvent(&e[2], 0, FALSE);
    EXPECT_EQ(KeWaitForMultipleObjects(3, objects, WaitAny, Executive, KernelMode, FALSE, &poll, nullptr),
              STATUS_WAIT_0 + 2);
    KeSetEvent(&e[0], 0, FALSE);
    KeSetEvent(&e[1], 0, FALSE);
    EXPECT_EQ(KeWaitForMultipleObjects(3, objects, WaitAll, Executive, KernelMode, FALSE, &poll, nullptr),
              STATUS_TIMEOUT);
    EXPECT_EQ(KeReadStateEvent(&e[0]), 1);  // a WaitAll that is not satisfied takes nothing
    KEVENT late;
    KeInitializeEvent(&late, SynchronizationEvent, FALSE);
    machine.Schedule(4 * kMillisecond, [&] { KeSetEvent(&e[2], 0, FALSE); }, "completes the set");
    EXPECT_EQ(KeWaitForMultipleObjects(3, objects, WaitAll, Executive, KernelMode, FALSE, nullptr, nullptr),
              STATUS_WAIT_0);
    EXPECT_EQ(machine.Uptime(), 4 * kMillisecond);
    for (KEVENT& event : e) EXPECT_EQ(KeReadStateEvent(&event), 0);
}

TEST_F(KernelWaits, SettingASynchronizationEventReleasesOneWaiter) {
    KEVENT gate, done;
    KeInitializeEvent(&gate, SynchronizationEvent, FALSE);
    KeInitializeEvent(&done, SynchronizationEvent, FALSE);
    std::atomic<int> attached{0}, passed{0};
    auto waiter = [&] {
        emu::AttachedThread thread("waiter");
        ++attached;
        if (WaitMs(&gate, 100) == STATUS_SUCCESS) ++passed;
        KeSetEvent(&done, 0, FALSE);
    };
    std::thread a(waiter), b(waiter);
    while (attached.load() < 2) std::this_thread::yield();
    machine.Schedule(kMillisecond, [&] { KeSetEvent(&gate, 0, FALSE); }, "opens the gate once");
    WaitForever(&done);
    WaitForever(&done);
    a.join();
    b.join();
    EXPECT_EQ(passed.load(), 1);
}

// Every form of timeout, from uptime 0 with a 1 ms tick.
TEST_F(KernelWaits, TimeoutForms) {
    KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    struct Case {
        const char* what;
        int64_t timeout;  // as passed: negative relative, positive absolute
        int64_t endsAt;   // uptime after the wait
    };
    int64_t boot = machine.Now();
    const Case cases[] = {
        {"poll", 0, 0},
        {"relative 20 s", -200000000, 200000000},
        {"relative 2.5 ms ends on the next tick", -25000, 200000000 + 30000},
        {"absolute in the past", 1, 200000000 + 30000},
        {"absolute", boot + 200000000 + 90000, 200000000 + 90000},
    };
    for (const Case& c : cases) {
        LARGE_INTEGER timeout;
        timeout.QuadPart = c.timeout;
        EXPECT_EQ(KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &timeout), STATUS_TIMEOUT) << c.what;
        EXPECT_EQ(machine.Uptime(), c.endsAt) << c.what;
    }
}

TEST_F(KernelWaits, TwentySecondsOfVirtualTimeTakeNoRealTime) {
    KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(WaitMs(&never, 20000), STATUS_TIMEOUT);
    DelayMs(20000);
    EXPECT_EQ(machine.Uptime(), 2 * 20000 * kMillisecond);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
}

TEST_F(KernelWaits, WaitAtDispatchLevelIsReported) {
    KEVENT signalled;
    KeInitializeEvent(&signalled, NotificationEvent, TRUE);
    KIRQL old = KfRaiseIrql(DISPATCH_LEVEL);
    {
        emu::verifier::Capture capture;
        WaitMs(&signalled, 0);  // a poll is allowed
        EXPECT_FALSE(capture.Saw("WaitAtDispatchLevel"));
        WaitMs(&signalled, 10);
        EXPECT_TRUE(capture.Saw("WaitAtDispatchLevel"));
    }
    KfLowerIrql(old);
}

VOID NTAPI WaitForeverInThread(PVOID context) {
    WaitForever(context);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

VOID NTAPI WaitForeverInDpc(PKDPC, PVOID context, PVOID, PVOID) { WaitForever(context); }

// The boot thread, a system thread, device work on one processor and a DPC on the other each wait
// for an event nobody will set (the last two also break the DISPATCH_LEVEL rule, which only adds
// reports).
void DeadlockAfterSevenMilliseconds() {
    emu::Machine machine;
    KEVENT first, second;
    KeInitializeEvent(&first, NotificationEvent, FALSE);
    KeInitializeEvent(&second, SynchronizationEvent, FALSE);
    emu::verifier::NameLock(&second, "NeverSet");
    HANDLE thread;
    PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, WaitForeverInThread, &second);
    DelayMs(7);
    KDPC dpc;
    KeInitializeDpc(&dpc, WaitForeverInDpc, &first);
    KeSetTargetProcessorDpc(&dpc, 1);
    KeInsertQueueDpc(&dpc, nullptr, nullptr);
    machine.Schedule(0, [&] { WaitForever(&first); }, "handset answer");  // on processor 0, the idle one
    WaitForever(&first);
}

TEST(KernelWaitsDeathTest, AllThreadsWaitingWithNothingAheadIsADeadlock) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(DeadlockAfterSevenMilliseconds(),
                 "deadlocked at uptime 0.0070000 s(.|\n)*boot thread at PASSIVE_LEVEL: waits for notification event 0x"
                 "(.|\n)*processor 0 at DISPATCH_LEVEL, running device work \"handset answer\": waits for"
                 "(.|\n)*processor 1 at DISPATCH_LEVEL, running DPC routine .*: waits for"
                 "(.|\n)*system thread 1 .* waits for synchronization event 0x[0-9a-f]+ \\(NeverSet\\)");
}

}  // namespace
