// Open, cleanup and close through an application's handle.
#include <gtest/gtest.h>

#include "emu/handset/source_sink.h"
#include "emu/kernel/faults.h"
#include "serial/admission.h"
#include "serial/modem_control.h"
#include "serial/open_close.h"
#include "tests/serial/com_port_test.h"
#include "usb/uart_bridge.h"

namespace {

class OpenClose : public ComPortTest {};

TEST_F(OpenClose, BytesWrittenComeBackThroughTheLoopback) {
    PassReaderStart();
    auto write = StartWrite("hello");
    ASSERT_EQ(write->Wait(), STATUS_SUCCESS);
    EXPECT_EQ(write->Result().Status, STATUS_SUCCESS);
    EXPECT_EQ(write->Result().Information, 5u);
    PendingRead read = StartRead(5);
    ASSERT_EQ(read.request->Wait(), STATUS_SUCCESS);
    EXPECT_EQ(read.request->Result().Status, STATUS_SUCCESS);
    EXPECT_EQ(read.Bytes(), "hello");
    EXPECT_EQ(File().Close(), STATUS_SUCCESS);
}

TEST_F(OpenClose, ASecondOpenIsDeniedAndLeavesTheFirstAlone) {
    std::unique_ptr<emu::io::File> second;
    EXPECT_EQ(com->Open(&second), STATUS_ACCESS_DENIED);
    EXPECT_EQ(Port()->OpenCount, 1);
    EXPECT_TRUE(Port()->IsOpen);
    PassReaderStart();
    auto write = StartWrite("still");
    ASSERT_EQ(write->Wait(), STATUS_SUCCESS);
    PendingRead read = StartRead(5);
    ASSERT_EQ(read.request->Wait(), STATUS_SUCCESS);
    EXPECT_EQ(read.Bytes(), "still");
}

TEST_F(OpenClose, ADirectoryOpenIsRefused) {
    ASSERT_EQ(File().Close(), STATUS_SUCCESS);
    std::unique_ptr<emu::io::File> directory;
    EXPECT_EQ(com->Open(&directory, {.createOptions = FILE_DIRECTORY_FILE}), STATUS_NOT_A_DIRECTORY);
    EXPECT_EQ(Port()->OpenCount, 0);
    EXPECT_EQ(com->Open(), STATUS_SUCCESS);
}

struct BufferCase {
    bool largeFails;
    ULONG size, xoffLimit, xonLimit, nearFull;
};

void PrintTo(const BufferCase& c, std::ostream* os) { *os << c.size << " bytes"; }

class OpenBuffer : public ComPortTest, public testing::WithParamInterface<BufferCase> {
protected:
    void SetUp() override { Start({}); }
};

TEST_P(OpenBuffer, TheLimitsFollowTheBufferTheOpenGot) {
    const BufferCase& c = GetParam();
    // The interrupt buffer is the open's first allocation.
    if (c.largeFails) emu::faults::FailNth(emu::faults::Kind::Pool, 1);
    ASSERT_EQ(com->Open(), STATUS_SUCCESS);
    emu::faults::Reset();
    EXPECT_EQ(Port()->RxBufferSize, c.size);
    EXPECT_EQ(static_cast<ULONG>(Port()->Handflow.XoffLimit), c.xoffLimit);
    EXPECT_EQ(static_cast<ULONG>(Port()->Handflow.XonLimit), c.xonLimit);
    EXPECT_EQ(Port()->RxNearFullCount, c.nearFull);
}

INSTANTIATE_TEST_SUITE_P(Sizes, OpenBuffer,
                         testing::Values(BufferCase{false, 65536, 8192, 32768, 53248},
                                         BufferCase{true, 4096, 512, 2048, 3328}));

TEST_F(OpenClose, NoBufferAtAllFailsTheOpen) {
    ASSERT_EQ(File().Close(), STATUS_SUCCESS);
    emu::faults::FailShare(emu::faults::Kind::Pool, 1.0, 1);
    std::unique_ptr<emu::io::File> file;
    EXPECT_EQ(com->Open(&file), STATUS_INSUFFICIENT_RESOURCES);
    emu::faults::Reset();
    EXPECT_EQ(Port()->RxBufferSize, 0u);
    EXPECT_EQ(Port()->OpenCount, 0);
    EXPECT_EQ(com->Open(), STATUS_SUCCESS);
}

// Every allocation, thread creation and USB request the open makes fails in turn, on a handset
// whose data interface has to be switched. Whatever the open answers, a failed one leaves the
// port closed and a later open succeeds.
class OpenFaults : public ComPortTest {
protected:
    void SetUp() override {
        ComPortOptions options;
        options.handset.dataSettingSwitch = true;
        Start(options);
    }

    void ExpectClosedAndReopenable(const char* kind, uint64_t n, NTSTATUS opened) {
        SCOPED_TRACE(testing::Message() << kind << " " << n << " gave " << std::hex << opened);
        if (opened == STATUS_SUCCESS) {
            EXPECT_EQ(com->file->Close(), STATUS_SUCCESS);
        } else {
            EXPECT_FALSE(Port()->IsOpen);
            EXPECT_EQ(Port()->RxBuffer, nullptr);
            EXPECT_EQ(Port()->OpenCount, 0);
            EXPECT_TRUE(Port()->Bridge->Stopped);
        }
        com->file.reset();
        ASSERT_EQ(com->Open(), STATUS_SUCCESS);
        EXPECT_EQ(com->file->Close(), STATUS_SUCCESS);
        com->file.reset();
    }
};

TEST_F(OpenFaults, EveryFailedStepLeavesThePortClosed) {
    for (emu::faults::Kind kind : {emu::faults::Kind::Pool, emu::faults::Kind::Thread, emu::faults::Kind::Urb}) {
        emu::faults::Reset();
        ASSERT_EQ(com->Open(), STATUS_SUCCESS);
        const uint64_t requests = emu::faults::Requests(kind);
        ASSERT_EQ(com->file->Close(), STATUS_SUCCESS);
        com->file.reset();
        ASSERT_GT(requests, 0u);
        for (uint64_t n = 1; n <= requests; ++n) {
            emu::faults::Reset();
            emu::faults::FailNth(kind, n);
            const NTSTATUS opened = com->Open();
            emu::faults::Reset();
            const char* name = kind == emu::faults::Kind::Pool ? "pool" : kind == emu::faults::Kind::Thread ? "thread" : "urb";
            ExpectClosedAndReopenable(name, n, opened);
        }
    }
}

TEST_F(OpenClose, ACloseAfterCleanupCancelsWhatWaitsAndSucceeds) {
    PendingRead read = StartRead(10);
    EXPECT_EQ(File().Close(), STATUS_SUCCESS);
    ASSERT_TRUE(read.request->Done());
    EXPECT_EQ(read.request->Result().Status, STATUS_CANCELLED);
    EXPECT_TRUE(Port()->Bridge->Stopped);
    EXPECT_EQ(Port()->DeferredCount, 1);
    EXPECT_EQ(Port()->OpenCount, 0);
    EXPECT_FALSE(Port()->IsOpen);
    EXPECT_EQ(Port()->RxBuffer, nullptr);
    EXPECT_EQ(Port()->RxStorePtr, nullptr);
}

// A port being removed refuses the close, which still stops the USB side and leaves the port
// closed; the handle's close reports success.
TEST_F(OpenClose, ACloseWhileTheDeviceIsRemovedStillClosesThePort) {
    PendingRead read = StartRead(10);
    ModifyFlags(Port(), &Port()->AdmissionFlags, RemovePending, TRUE);
    // The removal cancels the requests itself; cleanup leaves them.
    read.request->Cancel();
    EXPECT_EQ(File().Close(), STATUS_SUCCESS);
    EXPECT_EQ(read.request->Result().Status, STATUS_CANCELLED);
    EXPECT_TRUE(Port()->Bridge->Stopped);
    EXPECT_FALSE(Port()->IsOpen);
    EXPECT_EQ(Port()->RxBuffer, nullptr);
    EXPECT_EQ(Port()->OpenCount, 0);
    ModifyFlags(Port(), &Port()->AdmissionFlags, RemovePending, FALSE);
}

// The transmit ring's bytes get one wait of 5 ms before the USB side stops.
TEST_F(OpenClose, ACloseWaitsFiveMillisecondsOnceForBytesInTheRing) {
    PassReaderStart();
    int64_t start = Now();
    // Without bytes the close does not wait.
    ASSERT_EQ(File().Close(), STATUS_SUCCESS);
    const int64_t emptyClose = Now() - start;
    com->file.reset();
    ASSERT_EQ(com->Open(), STATUS_SUCCESS);
    PassReaderStart();
    com->Handset().HoldEndpoint(emu::handset::kBulkOutEndpoint, true);
    auto write = StartWrite(std::string(3000, 'w'));
    ASSERT_EQ(write->Wait(), STATUS_SUCCESS);
    ASSERT_NE(Port()->Bridge->TxRing.Count, 0u);
    start = Now();
    ASSERT_EQ(File().Close(), STATUS_SUCCESS);
    // One wait, not a drain: the held pipe never empties the ring. Stopping the USB side takes a
    // few milliseconds of its own, more or less as the threads happen to run.
    EXPECT_LT(emptyClose, 5 * kMs);
    EXPECT_GE(Now() - start, 5 * kMs);
    EXPECT_LT(Now() - start, 5 * kMs + emptyClose + 5 * kMs);
}

// A port that stopped its peer with an XOFF sends the XON before the USB side stops.
TEST(OpenCloseXon, ACloseAfterAnXoffSendsTheXon) {
    emu::Machine machine;
    {
        ComPortOptions options;
        auto sink = std::make_shared<emu::handset::SourceSink>(0, 0, 0);
        options.behaviour = sink;
        HandsetComPort com(options);
        ASSERT_EQ(com.Error(), "");
        ASSERT_EQ(com.Open(), STATUS_SUCCESS);
        SERIAL_HANDFLOW handflow = com.Port()->Handflow;
        handflow.FlowReplace |= SERIAL_AUTO_RECEIVE;
        SetHandflowLocked(com.Port(), &handflow);
        PassVirtualTime(100 * kMs);
        // Past the XOFF threshold of the 64 KiB buffer, with no read taking anything.
        com.Handset().SendToHost(std::string(60000, 'r'));
        PassVirtualTime(200 * kMs);
        std::vector<uint8_t> sent = com.Handset().Received();
        ASSERT_EQ(sent, std::vector<uint8_t>{0x13});
        EXPECT_EQ(com.file->Close(), STATUS_SUCCESS);
        sent = com.Handset().Received();
        EXPECT_EQ(sent, (std::vector<uint8_t>{0x13, 0x11}));
    }
    for (const emu::verifier::Violation& v : emu::verifier::TakeUncaptured()) {
        ADD_FAILURE() << "verifier: " << v.rule << ": " << v.object << " at " << v.where;
    }
}

}  // namespace
