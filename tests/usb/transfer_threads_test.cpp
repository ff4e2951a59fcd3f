// The interrupt and transmit threads of an open port, their start and StopBridge.
#include <gtest/gtest.h>

#include "emu/handset/handset.h"
#include "emu/kernel/faults.h"
#include "tests/support/open_port.h"
#include "tests/usb/pump_port.h"
#include "usb/transfer_threads.h"
#include "usb/uart_registers.h"

using emu::handset::kBulkOutEndpoint;

namespace {

class ThreadTest : public PumpPortTest {
protected:
    void Kick() { KeSetEvent(&Bridge()->TxKickEvent, IO_NO_INCREMENT, FALSE); }
};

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
    Pass(5 * kMs);
    const std::vector<emu::usb::UrbRecord> out = Transfers(kBulkOutEndpoint);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].length, 10u);
    EXPECT_LE(out[0].submitted - queuedAt, 3 * kMs);
}

struct CtsCase {
    ULONG left;
    bool ctsOn;
};

class CtsRaiseTest : public ThreadTest, public testing::WithParamInterface<CtsCase> {};

TEST_P(CtsRaiseTest, CtsComesBackBelowOneFifthOfTheRing) {
    Plug();
    handset->HoldEndpoint(kBulkOutEndpoint, true);
    OpenPort();
    Pass(1 * kMs);
    ChangeMsr(Port(), MsrCts | MsrDeltaCts, 0);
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

TEST_P(ThreadCreationTest, FailedCreationLeavesNoThreadAndTheBridgeStopped) {
    Plug();
    std::vector<UCHAR> buffer(4096);
    GiveOpenPortState(Port(), buffer.data(), static_cast<ULONG>(buffer.size()));
    emu::faults::FailNth(emu::faults::Kind::Thread, GetParam().failedThread);
    EXPECT_NE(StartBridge(Port()), STATUS_SUCCESS);
    EXPECT_TRUE(Bridge()->Stopped);
    // No thread is left to wait for, and no timer.
    const int64_t before = Now();
    StopBridge(Port());
    EXPECT_EQ(Now(), before);
    EXPECT_FALSE(KeCancelTimer(&Bridge()->TxTimer));
    EXPECT_FALSE(KeCancelTimer(&Bridge()->RxTimer));
    // The interrupt thread that was started has ended: a new start makes both again.
    OpenPort();
}

INSTANTIATE_TEST_SUITE_P(Threads, ThreadCreationTest, testing::Values(CreationCase{1}, CreationCase{2}));

}  // namespace
