// The interrupt and transmit threads of an open port, their start and StopBridge.
#include <gtest/gtest.h>

#include "emu/handset/handset.h"
#include "emu/kernel/faults.h"
#include "emu/kernel/machine.h"
#include "tests/support/open_port.h"
#include "serial/interrupt_service.h"
#include "tests/usb/pump_port.h"
#include "usb/transfer_threads.h"
#include "usb/uart_registers.h"

using emu::handset::kBulkOutEndpoint;

namespace {

class ThreadTest : public PumpPortTest {
protected:
    // Wakes the transmit thread at once, where bytes put into the ring without it wait for the 3
    // ms poll.
    void Kick() { KeSetEvent(&Bridge()->TxKickEvent, IO_NO_INCREMENT, FALSE); }
};

TEST_F(ThreadTest, OpenStartsTheInterruptThreadThenTheTransmitThreadAtPriority16) {
    Plug();
    OpenPort();
    const std::vector<emu::SystemThreadInfo> threads = emu::SystemThreads();
    ASSERT_EQ(threads.size(), 2u);
    EXPECT_EQ(threads[0].startRoutine, reinterpret_cast<const void*>(&InterruptThread));
    EXPECT_EQ(threads[1].startRoutine, reinterpret_cast<const void*>(&TransmitThread));
    for (const emu::SystemThreadInfo& thread : threads) {
        // Priority 16 is the lowest of the real-time priorities of Windows, above every thread of
        // the variable range.
        EXPECT_EQ(thread.priority, 16);
        EXPECT_TRUE(thread.running);
    }
    EXPECT_FALSE(Bridge()->Stopped);
    EXPECT_TRUE(Bridge()->RxRestartPending) << "bulk IN reading starts 100 ms after the open";
    EXPECT_TRUE(Transfers(emu::handset::kBulkInEndpoint).empty());
    Pass(100 * kMs);
    EXPECT_EQ(Transfers(emu::handset::kBulkInEndpoint).size(), 1u);
    EXPECT_EQ(Bridge()->Msr & MsrCts, MsrCts);
}

// What a stop promises on its return: no stop under way and no transfer out. (Whether the threads
// have left the machine is no oracle: a thread sets its exited event just before it ends.)
bool StopFinished(PortExtension* port) {
    // The four fields are read in one hold of the lock, so that they describe the same moment.
    // Read one by one, they could mix the state before and after a stop.
    const KIRQL irql = KfAcquireSpinLock(&port->ServiceLock);
    const bool finished = port->Bridge->Stopped && !port->Bridge->StopInProgress &&
                          !port->Bridge->TxTransferPending && !port->Bridge->RxTransferPending;
    KfReleaseSpinLock(&port->ServiceLock, irql);
    return finished;
}

// Lives on the stack of the test, which therefore has to wait for the done event before it
// returns.
struct StopRace {
    PortExtension* port;
    KEVENT done;
    bool finishedOnReturn;
};

VOID NTAPI StopFromThread(PVOID context) {
    auto* race = static_cast<StopRace*>(context);
    StopBridge(race->port);
    // Sampled right after StopBridge returns and stored before the event is set, so the value is
    // there once the test's wait ends.
    race->finishedOnReturn = StopFinished(race->port);
    KeSetEvent(&race->done, IO_NO_INCREMENT, FALSE);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

// Two stops at once, one with a stuck transfer to abort: whichever comes second returns only
// once the first has finished.
TEST_F(ThreadTest, TwoStopsAtOnceBothReturnWithTheStopFinished) {
    Plug();
    // The held endpoint keeps the transfer from completing, so that the stop has to abort it.
    handset->HoldEndpoint(kBulkOutEndpoint, true);
    OpenPort();
    FillTransmitRing(Port(), 100, 's');
    Kick();
    Pass(1 * kMs);
    ASSERT_TRUE(Bridge()->TxTransferPending);

    StopRace race{Port(), {}, false};
    KeInitializeEvent(&race.done, NotificationEvent, FALSE);
    HANDLE handle;
    ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, StopFromThread, &race),
              STATUS_SUCCESS);
    // Closing the handle does not end the thread; its end of work is learned from the event in
    // race.
    ZwClose(handle);
    StopBridge(Port());
    EXPECT_TRUE(StopFinished(Port()));
    // Also keeps race alive for as long as the other thread may still write to it.
    KeWaitForSingleObject(&race.done, Executive, KernelMode, FALSE, nullptr);
    EXPECT_TRUE(race.finishedOnReturn);
}

// Raises made while the interrupt thread is not yet there leave the event set once; the one run
// that follows serves both sources, so that a later run finds none.
TEST_F(ThreadTest, TwoRaisesBeforeTheInterruptThreadRunsAreServedByOneRun) {
    Plug();
    std::vector<UCHAR> buffer(4096);
    GiveOpenPortState(Port(), buffer.data(), static_cast<ULONG>(buffer.size()));
    machine.Settle();
    KeClearEvent(&Bridge()->InterruptEvent);
    while (!(ReadIir(Port()) & 0x01)) {
    }
    ChangeMsr(Port(), 0, MsrDsr | MsrDeltaDsr);
    RaiseInterrupt(Port(), ModemStatusSource);
    ChangeLsr(Port(), 0, LsrOverrun);
    RaiseInterrupt(Port(), LineStatusSource);
    EXPECT_EQ(KeReadStateEvent(&Bridge()->InterruptEvent), 1);

    HANDLE handle;
    ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, InterruptThread, Port()),
              STATUS_SUCCESS);
    ZwClose(handle);
    machine.Settle();
    EXPECT_EQ(KeReadStateEvent(&Bridge()->InterruptEvent), 0);
    EXPECT_EQ(Bridge()->PendingSources, 0);
    EXPECT_EQ(Port()->Stats.SerialOverrunErrorCount, 1u);
    EXPECT_FALSE(ServiceInterrupts(nullptr, Port())) << "the run left a source behind";

    KeSetEvent(&Bridge()->InterruptStopEvent, IO_NO_INCREMENT, FALSE);
    KeWaitForSingleObject(&Bridge()->InterruptExitedEvent, Executive, KernelMode, FALSE, nullptr);
    machine.Settle();
}

// Each pass of the transmit thread sends at most one transfer, so three transfers' worth of bytes
// take three passes. The first kick gives the first pass. The second kick comes while that
// transfer is stuck and lets the next pass follow it immediately. Nothing is left to wake the
// thread for the third, which waits out the 3 ms poll.
TEST_F(ThreadTest, KickDuringATransferGivesExactlyOneFurtherPassThenThePoll) {
    Plug();
    handset->HoldEndpoint(kBulkOutEndpoint, true);
    OpenPort();
    ASSERT_EQ(FillTransmitRing(Port(), 3 * TxTransferSize, 'x'), 3 * TxTransferSize);
    Kick();
    Pass(1 * kMs);
    ASSERT_EQ(Transfers(kBulkOutEndpoint).size(), 1u);
    Kick();
    handset->HoldEndpoint(kBulkOutEndpoint, false);
    Pass(20 * kMs);
    const std::vector<emu::usb::UrbRecord> out = Transfers(kBulkOutEndpoint);
    ASSERT_EQ(out.size(), 3u);
    for (const emu::usb::UrbRecord& transfer : out) EXPECT_EQ(transfer.length, TxTransferSize);
    EXPECT_EQ(out[1].submitted, out[0].completed) << "the kick made during the transfer";
    EXPECT_EQ(out[2].submitted, out[1].completed + 3 * kMs) << "the poll";
    EXPECT_EQ(handset->Received().size(), 3 * TxTransferSize);
}

TEST_F(ThreadTest, WithNothingQueuedThePollSendsNothingAndFindsBytesWithin3Ms) {
    Plug();
    OpenPort();
    Pass(50 * kMs);
    EXPECT_TRUE(Transfers(kBulkOutEndpoint).empty());
    // Bytes put into the ring without a kick go with the next poll.
    const int64_t queuedAt = Now();
    FillTransmitRing(Port(), 10, 'p');
    // Longer than one poll period, so a poll falls within it wherever in its period the thread was
    // when the bytes were queued.
    Pass(5 * kMs);
    const std::vector<emu::usb::UrbRecord> out = Transfers(kBulkOutEndpoint);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].length, 10u);
    EXPECT_LE(out[0].submitted - queuedAt, 3 * kMs);
}

struct CtsCase {
    // Bytes still in the transmit ring after the first transfer has taken its share.
    ULONG left;
    bool ctsOn;
};

class CtsRaiseTest : public ThreadTest, public testing::WithParamInterface<CtsCase> {};

// With a ring of 4096 bytes, one fifth is 819 in whole numbers. With 818 bytes left the count is
// below it and CTS comes on; with 819 it is not and CTS stays off.
TEST_P(CtsRaiseTest, CtsComesBackBelowOneFifthOfTheRing) {
    Plug();
    handset->HoldEndpoint(kBulkOutEndpoint, true);
    OpenPort();
    Pass(1 * kMs);
    // CTS is on after an open, so it is cleared by hand first. If it is on afterwards, the
    // transmit thread has raised it.
    ChangeMsr(Port(), MsrCts | MsrDeltaCts, 0);
    // One full transfer goes out and sticks, which leaves exactly the bytes of the case in the
    // ring.
    FillTransmitRing(Port(), TxTransferSize + GetParam().left, 'c');
    Kick();
    Pass(1 * kMs);
    ASSERT_EQ(Transfers(kBulkOutEndpoint).size(), 1u);
    EXPECT_EQ((Bridge()->Msr & MsrCts) != 0, GetParam().ctsOn);

    // The stuck transfer is aborted and the thread ends.
    StopBridge(Port());
    EXPECT_GE(AbortsOf(kBulkOutEndpoint), 1u);
    EXPECT_EQ(Transfers(kBulkOutEndpoint).front().status, USBD_STATUS_CANCELED);
    EXPECT_FALSE(Bridge()->TxTransferPending);
}

INSTANTIATE_TEST_SUITE_P(Threads, CtsRaiseTest, testing::Values(CtsCase{818, true}, CtsCase{819, false}));

TEST_F(ThreadTest, StopBridgeOnAPortNeverOpenedOrTwiceReturnsAtOnce) {
    Plug();
    const int64_t before = Now();
    const size_t requests = Requests().size();
    StopBridge(Port());
    // Virtual time has not moved, so the stop waited for nothing, and the unchanged request count
    // shows that it aborted no pipe.
    EXPECT_EQ(Now(), before);
    EXPECT_EQ(Requests().size(), requests);

    OpenPort();
    StopBridge(Port());
    const int64_t stoppedAt = Now();
    const size_t afterStop = Requests().size();
    StopBridge(Port());
    EXPECT_EQ(Now(), stoppedAt);
    EXPECT_EQ(Requests().size(), afterStop);
    EXPECT_TRUE(Bridge()->Stopped);
}

struct CreationCase {
    uint64_t failedThread;  // 1: the interrupt thread, 2: the transmit thread
};

class ThreadCreationTest : public ThreadTest, public testing::WithParamInterface<CreationCase> {};

// When the second creation fails, the interrupt thread is already running and StartBridge has to
// end it before it returns the error.
TEST_P(ThreadCreationTest, FailedCreationLeavesNoThreadAndTheBridgeStopped) {
    Plug();
    std::vector<UCHAR> buffer(4096);
    // The open's steps are done by hand, because OpenPort asserts that the start succeeds.
    GiveOpenPortState(Port(), buffer.data(), static_cast<ULONG>(buffer.size()));
    emu::faults::FailNth(emu::faults::Kind::Thread, GetParam().failedThread);
    EXPECT_NE(StartBridge(Port()), STATUS_SUCCESS);
    EXPECT_TRUE(Bridge()->Stopped);
    // No thread is left to wait for, and no timer.
    const int64_t before = Now();
    StopBridge(Port());
    EXPECT_EQ(Now(), before);
    // KeCancelTimer returns TRUE for a timer that was still queued, so FALSE shows that the failed
    // start left none set.
    EXPECT_FALSE(KeCancelTimer(&Bridge()->TxTimer));
    EXPECT_FALSE(KeCancelTimer(&Bridge()->RxTimer));
    // The interrupt thread that was started has ended: a new start makes both again.
    OpenPort();
}

INSTANTIATE_TEST_SUITE_P(Threads, ThreadCreationTest, testing::Values(CreationCase{1}, CreationCase{2}));

}  // namespace
