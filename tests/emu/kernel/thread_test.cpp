// System threads: creation, termination without return, priority, and the verifier's checks.
#include "emu/kernel/faults.h"
#include "tests/emu/kernel/kernel_test.h"
#include "tests/support/machine_test.h"

namespace {

struct Worker {
    KEVENT stop;
    KEVENT finished;
    KIRQL irql = HIGH_LEVEL;
    bool pastTerminate = false;
};

void StopsOnRequest(Worker* w) {
    w->irql = KeGetCurrentIrql();
    KeSetPriorityThread(KeGetCurrentThread(), 16);
    WaitForever(&w->stop);
    KeSetEvent(&w->finished, 0, FALSE);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

VOID NTAPI WorkerMain(PVOID context) {
    auto* w = static_cast<Worker*>(context);
    StopsOnRequest(w);  // terminates from a nested frame: nothing after it runs
    w->pastTerminate = true;
}

VOID NTAPI ReturnsWithoutTerminating(PVOID) {}

class KernelWorkers : public MachineTest {
protected:
    void SetUp() override {
        KeInitializeEvent(&worker.stop, NotificationEvent, FALSE);
        KeInitializeEvent(&worker.finished, NotificationEvent, FALSE);
    }
    HANDLE Start(PKSTART_ROUTINE routine) {
        HANDLE handle = nullptr;
        EXPECT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, routine, &worker),
                  STATUS_SUCCESS);
        return handle;
    }
    Worker worker;
};

TEST_F(KernelWorkers, RunsAtPassiveAndEndsWithPsTerminateSystemThread) {
    HANDLE handle = Start(WorkerMain);
    KeSetEvent(&worker.stop, 0, FALSE);
    WaitForever(&worker.finished);
    EXPECT_EQ(emu::RunningSystemThreads(), 0u);
    EXPECT_EQ(worker.irql, PASSIVE_LEVEL);
    EXPECT_FALSE(worker.pastTerminate);
    auto threads = emu::SystemThreads();
    ASSERT_EQ(threads.size(), 1u);
    EXPECT_EQ(threads[0].priority, 16);
    EXPECT_FALSE(threads[0].running);
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
}

TEST_F(KernelWorkers, ThreadStillRunningAtUnloadIsReported) {
    HANDLE handle = Start(WorkerMain);
    {
        emu::verifier::Capture capture;
        EXPECT_EQ(emu::RunningSystemThreads(), 1u);
        EXPECT_TRUE(capture.Saw("SystemThreadLeft"));
    }
    KeSetEvent(&worker.stop, 0, FALSE);
    WaitForever(&worker.finished);
    ZwClose(handle);
}

TEST_F(KernelWorkers, StartRoutineThatReturnsIsReported) {
    emu::verifier::Capture capture;
    ZwClose(Start(ReturnsWithoutTerminating));
    EXPECT_EQ(emu::RunningSystemThreads(), 0u);
    EXPECT_TRUE(capture.Saw("SystemThreadReturned"));
}

TEST_F(KernelWorkers, CreationFailsUnderFaultInjection) {
    emu::faults::FailNth(emu::faults::Kind::Thread, 1);
    HANDLE handle = nullptr;
    EXPECT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, WorkerMain, &worker),
              STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_TRUE(emu::SystemThreads().empty());
}

// A machine that goes with a system thread still waiting reports it and ends the thread.
TEST(KernelSystemThreadTeardown, MachineGoingReportsAndEndsLeftThreads) {
    emu::verifier::Capture capture;
    Worker worker;
    {
        emu::Machine machine;
        KeInitializeEvent(&worker.stop, NotificationEvent, FALSE);
        KeInitializeEvent(&worker.finished, NotificationEvent, FALSE);
        HANDLE handle;
        PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, WorkerMain, &worker);
        ZwClose(handle);
    }
    EXPECT_TRUE(capture.Saw("SystemThreadLeft"));
    EXPECT_FALSE(worker.pastTerminate);
}

}  // namespace
