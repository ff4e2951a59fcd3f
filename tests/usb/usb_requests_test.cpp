// Synchronous and asynchronous URB submission, and the abort and reset of a pipe.
#include <gtest/gtest.h>

#include <functional>

#include "driver/driver_state.h"
#include "emu/kernel/faults.h"
#include "emu/kernel/pool.h"
#include "tests/usb/usb_port_fixture.h"
#include "usb/cdc_requests.h"
#include "usb/pipe_requests.h"
#include "usb/usb_configuration.h"
#include "usb/usb_requests.h"

using emu::handset::HandsetOptions;
using emu::usb::Handshake;

namespace {

// Both are in the 100-ns units of the virtual clock: 10,000,000 of them make one second.
constexpr int64_t kOneSecond = 10000000;
constexpr int64_t kOneMillisecond = 10000;
constexpr uint32_t kIrpTag = ' prI';  // the emulated I/O manager's tag for IRPs

// Starts each test with a configured port, so that the bulk-in pipe has a handle to build requests
// on.
class UsbRequestTest : public UsbPortTest {
protected:
    void SetUp() override {
        UsbPortTest::SetUp();
        AttachConfigured();
    }

    static size_t PoolBlocks() { return emu::pool::Outstanding(COMX_POOL_TAG).blocks; }

    // The URB belongs to the test until SubmitUrb gives STATUS_PENDING; from then on the
    // completion frees it.
    PURB ResetRequest() {
        PURB urb = AllocateUrb(sizeof(_URB_PIPE_REQUEST), URB_FUNCTION_SYNC_RESET_PIPE);
        urb->UrbPipeRequest.PipeHandle = Bridge()->BulkInPipe.PipeHandle;
        return urb;
    }

    // The log must hold at least one record, since back() on an empty vector is undefined.
    emu::usb::UrbRecord LastRequest() const { return Requests().back(); }
};

// At DISPATCH_LEVEL a request goes out asynchronously, sent by SubmitUrb itself or by ResetPipe,
// which takes it as done; its completion frees the URB.
TEST_F(UsbRequestTest, AtDispatchLevelTheRequestGoesOutAsynchronouslyAndItsCompletionFreesTheUrb) {
    struct Sender {
        const char* name;
        std::function<NTSTATUS()> send;
        NTSTATUS status;
    };
    // Both senders take the same asynchronous path; ResetPipe differs only in turning
    // STATUS_PENDING into STATUS_SUCCESS for its caller.
    const Sender senders[] = {{"SubmitUrb", [&] { return SubmitUrb(Port(), ResetRequest()); }, STATUS_PENDING},
                              {"ResetPipe", [&] { return ResetPipe(Port(), &Bridge()->BulkInPipe); }, STATUS_SUCCESS}};
    for (const Sender& sender : senders) {
        SCOPED_TRACE(sender.name);
        // Counted before the send, because each sender allocates its URB inside the call.
        const size_t blocks = PoolBlocks();
        NTSTATUS status;
        AtDispatchLevel([&] { status = sender.send(); });
        EXPECT_EQ(status, sender.status);
        // The request is still out here; its completion runs only once virtual time passes below.
        EXPECT_EQ(Port()->AsyncUsbCount, 1);
        Pass(2 * kOneMillisecond);
        EXPECT_EQ(LastRequest().function, URB_FUNCTION_SYNC_RESET_PIPE);
        EXPECT_EQ(LastRequest().status, USBD_STATUS_SUCCESS);
        EXPECT_EQ(Port()->AsyncUsbCount, 0);
        // FreeBridge waits for this event before it frees the bridge when requests are out, so the
        // last completion has to leave it signalled.
        EXPECT_EQ(KeReadStateEvent(&Port()->AsyncUsbIdleEvent), 1);
        EXPECT_EQ(PoolBlocks(), blocks);
    }
}

TEST_F(UsbRequestTest, AtDispatchLevelARequestCompletedInsideTheCallStillGivesPending) {
    // With the device gone the request fails at once, so its completion runs before SubmitUrb has
    // returned.
    device->Unplug();
    const size_t blocks = PoolBlocks();
    PURB urb = ResetRequest();
    NTSTATUS status;
    AtDispatchLevel([&] {
        status = SubmitUrb(Port(), urb);
        // The completion has run inside the call: the URB is gone already.
        EXPECT_EQ(Port()->AsyncUsbCount, 0);
        EXPECT_EQ(PoolBlocks(), blocks);
    });
    // The failure shows only in the log. If SubmitUrb returned it, a caller such as
    // SendPipeRequest would free the URB a second time.
    EXPECT_EQ(status, STATUS_PENDING);
    EXPECT_EQ(LastRequest().status, USBD_STATUS_DEVICE_GONE);
}

TEST_F(UsbRequestTest, ARequestTheHandsetNeverAnswersTimesOutAfterExactlyOneSecond) {
    // The call is made below DISPATCH_LEVEL, so SubmitUrb waits for the answer. Time is virtual,
    // which lets the limit be checked to the exact unit.
    handset->FailRequest(emu::handset::kSetControlLineState, Handshake::NoResponse);
    const int64_t start = machine.Uptime();
    EXPECT_EQ(SendControlLineState(Port()), STATUS_IO_TIMEOUT);
    EXPECT_EQ(machine.Uptime() - start, kOneSecond);
    EXPECT_EQ(LastRequest().status, USBD_STATUS_CANCELED);
    EXPECT_EQ(LastRequest().completed - start, kOneSecond);
}

TEST_F(UsbRequestTest, ATimedOutRequestReturnsOnlyOnceItsCancelledIrpCameBack) {
    handset->FailRequest(emu::handset::kSetControlLineState, Handshake::NoResponse);
    // The cancelled IRP comes back 500,000 units late, at 10,500,000 after the start. Returning at
    // 10,000,000 would be too early, since SendOutRequest frees the URB as soon as SubmitUrb gives
    // a result other than STATUS_PENDING.
    device->SetCancelLatency(50 * kOneMillisecond);
    const int64_t start = machine.Uptime();
    EXPECT_EQ(SendControlLineState(Port()), STATUS_IO_TIMEOUT);
    EXPECT_EQ(LastRequest().completed - start, kOneSecond + 50 * kOneMillisecond);
    EXPECT_EQ(machine.Uptime(), LastRequest().completed);
}

// One way for the race between answer and cancel to end: result is what the caller gets, onTheBus
// the status in the device's log, and linesSet whether DTR and RTS reached the handset.
struct AnswerAtCancelCase {
    const char* name;
    int silentTimes;  // how often the handset leaves the request unanswered; -1 always
    NTSTATUS result;
    USBD_STATUS onTheBus;
    bool linesSet;
};

class AnswerAtCancelTest : public UsbRequestTest, public testing::WithParamInterface<AnswerAtCancelCase> {};

// The handset answers at the very moment the timed-out request is cancelled: a request that
// completed on its own did reach the handset and is not a failure; one the cancel ended is.
TEST_P(AnswerAtCancelTest, TheTimedOutRequestReportsHowItReallyEnded) {
    // A count of 1 is used up by the first silence, so the answer at the cancel gets through; with
    // -1 the handset stays silent then too.
    handset->FailRequest(emu::handset::kSetControlLineState, Handshake::NoResponse, GetParam().silentTimes);
    device->SetAnswerOnCancel(true);
    // The value 3 raises both DTR (bit 0) and RTS (bit 1), so the handset's lines show whether the
    // request arrived.
    Bridge()->ControlLineState = 3;
    const int64_t start = machine.Uptime();
    EXPECT_EQ(SendControlLineState(Port()), GetParam().result);
    // Either ending takes the full second, because the answer comes only with the cancel.
    EXPECT_EQ(machine.Uptime() - start, kOneSecond);
    EXPECT_EQ(LastRequest().status, GetParam().onTheBus);
    EXPECT_EQ(handset->Dtr(), GetParam().linesSet);
    EXPECT_EQ(handset->Rts(), GetParam().linesSet);
}

INSTANTIATE_TEST_SUITE_P(
    Endings, AnswerAtCancelTest,
    testing::Values(AnswerAtCancelCase{"AnsweredAtTheCancel", 1, STATUS_SUCCESS, USBD_STATUS_SUCCESS, true},
                    AnswerAtCancelCase{"EndedByTheCancel", -1, STATUS_IO_TIMEOUT, USBD_STATUS_CANCELED, false}),
    [](const testing::TestParamInfo<AnswerAtCancelCase>& info) { return info.param.name; });

TEST_F(UsbRequestTest, SubmitUrbAndWaitAbovePassiveLevelSendsNothing) {
    PURB urb = ResetRequest();
    const size_t sent = Requests().size();
    AtDispatchLevel([&] { EXPECT_EQ(SubmitUrbAndWait(Port(), urb), STATUS_UNSUCCESSFUL); });
    EXPECT_EQ(Requests().size(), sent);
    // A refused URB stays with the caller, so it is freed here and not by a completion.
    ExFreePool(urb);
}

TEST_F(UsbRequestTest, SubmitUrbAndWaitWaitsBeyondOneSecond) {
    // Holding the endpoint keeps the read unanswered, so that only the unplug below can end it.
    handset->HoldEndpoint(emu::handset::kBulkInEndpoint, true);
    PURB urb = AllocateUrb(sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER), URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER);
    UCHAR buffer[64];
    urb->UrbBulkOrInterruptTransfer.PipeHandle = Bridge()->BulkInPipe.PipeHandle;
    urb->UrbBulkOrInterruptTransfer.TransferFlags = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;
    urb->UrbBulkOrInterruptTransfer.TransferBuffer = buffer;
    urb->UrbBulkOrInterruptTransfer.TransferBufferLength = sizeof(buffer);
    // Scheduled before the call, because the test thread blocks inside it. Three seconds lie well
    // past SubmitUrb's limit, so a one-second limit here would show as STATUS_IO_TIMEOUT instead
    // of STATUS_DEVICE_NOT_CONNECTED.
    device->UnplugAt(machine.Uptime() + 3 * kOneSecond);
    EXPECT_EQ(SubmitUrbAndWait(Port(), urb), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(urb->UrbHeader.Status, USBD_STATUS_DEVICE_GONE);
    ExFreePool(urb);
}

// Fails the first allocation, then the second and so on, until a run no longer reaches the n-th. A
// path with two allocations fails at n = 1 and 2; at n = 3 only two are counted, the request goes
// out and the loop ends.
TEST_F(UsbRequestTest, EveryAllocationFailureSendsNothingAndLeavesNothing) {
    const size_t irps = emu::pool::Outstanding(kIrpTag).blocks;
    for (emu::faults::Kind kind : {emu::faults::Kind::Pool, emu::faults::Kind::Irp}) {
        for (bool atDispatch : {false, true}) {
            uint64_t failures = 0;
            for (uint64_t n = 1;; ++n) {
                const size_t sent = Requests().size();
                emu::faults::Reset();
                emu::faults::FailNth(kind, n);
                NTSTATUS status;
                if (atDispatch) {
                    AtDispatchLevel([&] { status = SendControlLineState(Port()); });
                } else {
                    status = SendControlLineState(Port());
                }
                // Lets an asynchronous request of the last, successful round complete, so that it
                // does not count as outstanding in the next combination.
                Pass(2 * kOneMillisecond);
                const bool failed = emu::faults::Requests(kind) >= n;
                // Disarms the fault before the loop is left, as an n that was not reached would
                // otherwise still be waiting for a later allocation.
                emu::faults::Reset();
                if (!failed) break;
                ++failures;
                EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES) << "allocation " << n;
                EXPECT_EQ(Requests().size(), sent) << "allocation " << n;
                EXPECT_EQ(Port()->AsyncUsbCount, 0);
                EXPECT_EQ(emu::pool::Outstanding(kIrpTag).blocks, irps);
            }
            // Without this the test would pass unchecked if the path made no allocation of this
            // kind and the loop ended at n = 1.
            EXPECT_GE(failures, 1u);
        }
    }
}

// Result is what AbortPipe returns, and sent lists the URB functions in the order the device was
// given them.
struct AbortCase {
    const char* name;
    ULONG version;
    bool gone;
    NTSTATUS result;
    std::vector<uint16_t> sent;
};

class AbortPipeTest : public UsbRequestTest, public testing::WithParamInterface<AbortCase> {};

TEST_P(AbortPipeTest, ResetsThePipeAfterTheAbortOnlyAfterWindows2000) {
    // AbortPipe compares the code for equality with 0x33, so 0x32 and the unknown 0 both leave the
    // reset out.
    OsVersionCode = GetParam().version;
    if (GetParam().gone) device->Unplug();
    const size_t from = Requests().size();
    EXPECT_EQ(AbortPipe(Port(), &Bridge()->BulkInPipe), GetParam().result);
    std::vector<uint16_t> sent;
    for (const auto& record : Requests(from)) sent.push_back(record.function);
    EXPECT_EQ(sent, GetParam().sent);
}

// With the device gone both URBs fail but are still logged. At 0x32 AbortPipe drops the abort's
// status and returns STATUS_SUCCESS; at 0x33 it returns that of the reset,
// STATUS_DEVICE_NOT_CONNECTED.
INSTANTIATE_TEST_SUITE_P(
    Versions, AbortPipeTest,
    testing::Values(
        AbortCase{"XpAndLater", 0x33, false, STATUS_SUCCESS, {URB_FUNCTION_ABORT_PIPE, URB_FUNCTION_SYNC_RESET_PIPE}},
        AbortCase{"Windows2000", 0x32, false, STATUS_SUCCESS, {URB_FUNCTION_ABORT_PIPE}},
        AbortCase{"VersionUnknown", 0, false, STATUS_SUCCESS, {URB_FUNCTION_ABORT_PIPE}},
        AbortCase{"FailedAbortOn2000", 0x32, true, STATUS_SUCCESS, {URB_FUNCTION_ABORT_PIPE}},
        AbortCase{"FailedResetAfterXp", 0x33, true, STATUS_DEVICE_NOT_CONNECTED,
                  {URB_FUNCTION_ABORT_PIPE, URB_FUNCTION_SYNC_RESET_PIPE}}),
    [](const testing::TestParamInfo<AbortCase>& info) { return info.param.name; });

// Pipes that were never opened: the handset has no interrupt endpoint, or its configuration
// failed. An abort has nothing to end, on any system version.
class UnopenedPipeTest : public UsbPortTest {
protected:
    // Version 0x33 matters most: ResetPipe refuses a null handle with
    // STATUS_INSUFFICIENT_RESOURCES, so AbortPipe has to return before it gets there.
    void ExpectAbortsSendNothing(std::initializer_list<PUSBD_PIPE_INFORMATION> pipes) {
        for (ULONG version : {0x33u, 0x32u}) {
            OsVersionCode = version;
            for (PUSBD_PIPE_INFORMATION pipe : pipes) {
                const size_t sent = Requests().size();
                EXPECT_EQ(AbortPipe(Port(), pipe), STATUS_SUCCESS) << version;
                EXPECT_EQ(Requests().size(), sent) << version;
            }
        }
    }
};

TEST_F(UnopenedPipeTest, AbortingTheMissingNotifyPipeSendsNothing) {
    HandsetOptions options;
    options.interruptEndpoint = false;
    AttachConfigured(options);
    ExpectAbortsSendNothing({&Bridge()->NotifyPipe});
}

TEST_F(UnopenedPipeTest, AbortingPipesOfAFailedConfigurationSendsNothing) {
    Attach(std::make_shared<emu::handset::Handset>());
    handset->TruncateConfiguration(8);
    // The bridge stays with the port after the failure, so its pipes can still be passed on.
    ASSERT_EQ(ConfigureDevice(port), STATUS_INSUFFICIENT_RESOURCES);
    ExpectAbortsSendNothing({&Bridge()->NotifyPipe, &Bridge()->BulkInPipe, &Bridge()->BulkOutPipe});
}

TEST_F(UsbRequestTest, AnAbortEndsThePipesTransfersAsCancelled) {
    // Static, so that the buffer outlives the test function even if the abort fails to end the
    // transfer.
    static UCHAR buffer[4096];
    PURB urb = AllocateUrb(sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER), URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER);
    urb->UrbBulkOrInterruptTransfer.PipeHandle = Bridge()->BulkInPipe.PipeHandle;
    urb->UrbBulkOrInterruptTransfer.TransferFlags = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;
    urb->UrbBulkOrInterruptTransfer.TransferBuffer = buffer;
    urb->UrbBulkOrInterruptTransfer.TransferBufferLength = sizeof(buffer);
    // Sent at DISPATCH_LEVEL so that the call returns with the transfer still out; at
    // PASSIVE_LEVEL SubmitUrb would wait for it.
    AtDispatchLevel([&] { EXPECT_EQ(SubmitUrb(Port(), urb), STATUS_PENDING); });
    // The index is kept because the abort adds a record of its own behind the transfer's.
    const size_t transfer = Requests().size() - 1;
    // This version leaves the reset out, so only the abort can have cancelled the transfer.
    OsVersionCode = 0x32;
    EXPECT_EQ(AbortPipe(Port(), &Bridge()->BulkInPipe), STATUS_SUCCESS);
    EXPECT_EQ(Requests()[transfer].status, USBD_STATUS_CANCELED);
    EXPECT_EQ(Port()->AsyncUsbCount, 0);
}

TEST_F(UsbRequestTest, ResettingAPipeWithoutAHandleSendsNothing) {
    const size_t sent = Requests().size();
    // Covers both halves of the check, the null pointer and the pipe with a null handle. Unlike
    // AbortPipe, ResetPipe treats a missing handle as a failure.
    EXPECT_EQ(ResetPipe(Port(), nullptr), STATUS_INSUFFICIENT_RESOURCES);
    USBD_PIPE_INFORMATION none{};
    EXPECT_EQ(ResetPipe(Port(), &none), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(Requests().size(), sent);
}

}  // namespace
