// The write engine through an application's writes: total timeouts, flushes, the xoff counter,
// cancels and transmit purges, with the bulk OUT pipe held where a write must stay active.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "emu/handset/source_sink.h"
#include "emu/kernel/acting_driver.h"
#include "serial/admission.h"
#include "serial/due_time.h"
#include "serial/queue_discipline.h"
#include "serial/request_cancellation.h"
#include "serial/status_services.h"
#include "serial/write.h"
#include "tests/serial/com_port_test.h"
#include "usb/uart_bridge.h"

namespace {

using emu::handset::kBulkOutEndpoint;

std::string Counting(size_t length) {
    std::string bytes(length, '\0');
    for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>('a' + i % 26);
    return bytes;
}

// The device-control dispatch's part for IOCTL_SERIAL_XOFF_COUNTER, which queues the request on
// the write queue; every other code is refused.
NTSTATUS NTAPI XoffCounterControl(PDEVICE_OBJECT device, PIRP irp) {
    auto* port = static_cast<PortExtension*>(device->DeviceExtension);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status = EnterRequest(irp, port);
    if (status == STATUS_SUCCESS &&
        (stack->Parameters.DeviceIoControl.IoControlCode != IOCTL_SERIAL_XOFF_COUNTER ||
         stack->Parameters.DeviceIoControl.InputBufferLength < sizeof(SERIAL_XOFF_COUNTER))) {
        status = STATUS_INVALID_PARAMETER;
    }
    if (status != STATUS_SUCCESS) {
        irp->IoStatus.Status = status;
        IofCompleteRequest(irp, IO_NO_INCREMENT);
        LeaveRequest(port);
        return status;
    }
    irp->IoStatus.Information = 0;
    return RunOrQueue(port, irp, &port->WriteQueue, &port->ActiveWrite, StartWrite);
}

class WriteEngine : public ComPortTest {
protected:
    explicit WriteEngine(emu::MachineOptions options = {}) : ComPortTest(options) {}

    void SetUp() override {
        // A sink: nothing comes back, so received characters are the test's own.
        ComPortOptions options;
        options.behaviour = std::make_shared<emu::handset::SourceSink>(0, 0, 0);
        Start(options);
        ASSERT_EQ(com->Open(), STATUS_SUCCESS);
        com->Device()->DriverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = XoffCounterControl;
        PassReaderStart();
    }

    std::shared_ptr<emu::io::Request> StartXoffCounter(ULONG timeout, LONG counter) {
        xoff = SERIAL_XOFF_COUNTER{timeout, counter, 0x13};
        return File().Start(emu::io::DeviceControlRequest(IOCTL_SERIAL_XOFF_COUNTER, &xoff, sizeof(xoff), nullptr, 0));
    }
    std::shared_ptr<emu::io::Request> StartFlush() { return File().Start(emu::io::FlushRequest()); }
    void HoldBulkOut(bool hold) { com->Handset().HoldEndpoint(kBulkOutEndpoint, hold); }
    std::string Sent() const {
        const std::vector<uint8_t> bytes = com->Handset().Received();
        return std::string(bytes.begin(), bytes.end());
    }
    static void Settle() { emu::Machine::Current().Settle(); }

    SERIAL_XOFF_COUNTER xoff{};
};

TEST(DueTime, TotalsSaturateInsteadOfWrapping) {
    EXPECT_EQ(TotalDueTime(MAXULONG, MAXULONG, MAXULONG).QuadPart, LongestDueTime);
    EXPECT_EQ(TotalDueTime(1000, 2, 300).QuadPart, -2300 * 10000LL);
    EXPECT_EQ(TotalDueTime(0, MAXULONG, 0).QuadPart, 0);
    EXPECT_EQ(DueTimeFromMs(MAXULONG).QuadPart, -static_cast<LONGLONG>(MAXULONG) * 10000);
}

TEST_F(WriteEngine, ATotalTimeoutEndsTheWriteWithTheBytesTaken) {
    HoldBulkOut(true);
    SetTimeouts(0, 0, 0, 0, 200);
    const std::string data = Counting(20000);
    const int64_t start = Now();
    auto write = StartWrite(data);
    ASSERT_EQ(write->Wait(), STATUS_SUCCESS);
    EXPECT_EQ(Now() - start, 200 * kMs);
    EXPECT_EQ(write->Result().Status, STATUS_TIMEOUT);
    const ULONG_PTR taken = write->Result().Information;
    EXPECT_GT(taken, 0u);
    EXPECT_LT(taken, data.size());
    // What goes out is exactly what the write reported, and nothing of it after its end.
    HoldBulkOut(false);
    PassVirtualTime(200 * kMs);
    EXPECT_EQ(Sent(), data.substr(0, taken));
    EXPECT_EQ(Port()->QueuedCharCount, 0u);
}

TEST_F(WriteEngine, AHugeProductOfLengthAndMultiplierWaitsInsteadOfTimingOut) {
    HoldBulkOut(true);
    // 300000 × MAXULONG ms in 100-ns units is past 2^63: wrapped, it would be a time long past.
    SetTimeouts(0, 0, 0, MAXULONG, 0);
    const std::string data = Counting(300000);
    auto write = StartWrite(data);
    PassVirtualTime(10 * 1000 * kMs);
    EXPECT_FALSE(write->Done());
    HoldBulkOut(false);
    ASSERT_EQ(write->Wait(), STATUS_SUCCESS);
    EXPECT_EQ(write->Result().Status, STATUS_SUCCESS);
    EXPECT_EQ(write->Result().Information, data.size());
}

TEST_F(WriteEngine, WithoutTimeoutsAWriteWaitsUntilCancelled) {
    HoldBulkOut(true);
    auto write = StartWrite(Counting(20000));
    PassVirtualTime(30 * 1000 * kMs);
    EXPECT_FALSE(write->Done());
    EXPECT_TRUE(write->Cancel());
    ASSERT_EQ(write->Wait(), STATUS_SUCCESS);
    EXPECT_EQ(write->Result().Status, STATUS_CANCELLED);
    EXPECT_EQ(write->Result().Information, 0u);
}

TEST_F(WriteEngine, CancellingTheActiveWriteStartsTheNextAndSendsNoMoreOfIt) {
    HoldBulkOut(true);
    const std::string first = Counting(20000);
    auto active = StartWrite(first);
    auto next = StartWrite("XYZ");
    PassVirtualTime(10 * kMs);
    EXPECT_FALSE(next->Done());
    EXPECT_TRUE(active->Cancel());
    ASSERT_EQ(active->Wait(), STATUS_SUCCESS);
    EXPECT_EQ(active->Result().Status, STATUS_CANCELLED);
    HoldBulkOut(false);
    ASSERT_EQ(next->Wait(), STATUS_SUCCESS);
    EXPECT_EQ(next->Result().Status, STATUS_SUCCESS);
    EXPECT_EQ(next->Result().Information, 3u);
    PassVirtualTime(100 * kMs);
    const std::string sent = Sent();
    ASSERT_GE(sent.size(), 3u);
    EXPECT_EQ(sent.substr(sent.size() - 3), "XYZ");
    EXPECT_EQ(first.compare(0, sent.size() - 3, sent, 0, sent.size() - 3), 0) << "a prefix of the cancelled write";
    EXPECT_EQ(Port()->QueuedCharCount, 0u);
}

TEST_F(WriteEngine, AFlushWithNothingBeforeItCompletesAtOnce) {
    auto flush = StartFlush();
    ASSERT_TRUE(flush->Done());
    EXPECT_EQ(flush->Result().Status, STATUS_SUCCESS);
    EXPECT_EQ(flush->Result().Information, 0u);
}

TEST_F(WriteEngine, AFlushBehindTwoWritesCompletesRightAfterTheSecond) {
    HoldBulkOut(true);
    auto first = StartWrite(Counting(9000));
    auto second = StartWrite(Counting(9000));
    auto flush = StartFlush();
    auto after = StartWrite("tail");
    PassVirtualTime(50 * kMs);
    EXPECT_FALSE(first->Done());
    EXPECT_FALSE(flush->Done());
    HoldBulkOut(false);
    ASSERT_EQ(second->Wait(), STATUS_SUCCESS);
    const int64_t secondDone = Now();
    Settle();
    EXPECT_TRUE(first->Done());
    EXPECT_TRUE(flush->Done()) << "in the same instant as the second write";
    EXPECT_EQ(Now(), secondDone);
    EXPECT_EQ(flush->Result().Status, STATUS_SUCCESS);
    ASSERT_EQ(after->Wait(), STATUS_SUCCESS);
    EXPECT_EQ(after->Result().Status, STATUS_SUCCESS);
}

TEST_F(WriteEngine, AWriteDuringAPurgeIsRefusedUncounted) {
    Port()->PurgeRunning = TRUE;
    const LONG pending = Port()->PendingCount;
    auto write = StartWrite("abc");
    ASSERT_TRUE(write->Done());
    EXPECT_EQ(write->Result().Status, STATUS_CANCELLED);
    EXPECT_EQ(Port()->PendingCount, pending);
    Port()->PurgeRunning = FALSE;
}

TEST_F(WriteEngine, TheXoffCounterCompletesAfterItsCountOfReceivedCharacters) {
    auto counter = StartXoffCounter(0, 5);
    PassVirtualTime(10 * kMs);
    EXPECT_EQ(Sent(), "\x13");
    EXPECT_FALSE(counter->Done());
    com->Handset().SendToHost("abcd");
    PassVirtualTime(10 * kMs);
    EXPECT_FALSE(counter->Done());
    com->Handset().SendToHost("e");
    ASSERT_EQ(counter->Wait(), STATUS_SUCCESS);
    EXPECT_EQ(counter->Result().Status, STATUS_SUCCESS);
    EXPECT_EQ(counter->Result().Information, 0u);
}

TEST_F(WriteEngine, AWriteEndsACountingXoffCounter) {
    auto counter = StartXoffCounter(0, 5);
    PassVirtualTime(10 * kMs);
    auto write = StartWrite("abc");
    ASSERT_EQ(counter->Wait(), STATUS_SUCCESS);
    EXPECT_EQ(counter->Result().Status, STATUS_SERIAL_MORE_WRITES);
    EXPECT_EQ(counter->Result().Information, 0u);
    ASSERT_EQ(write->Wait(), STATUS_SUCCESS);
    EXPECT_EQ(write->Result().Status, STATUS_SUCCESS);
    EXPECT_EQ(Port()->XoffCountdown, 0);
}

TEST_F(WriteEngine, TheXoffCounterTimesOutFromWhenItStartsCounting) {
    auto counter = StartXoffCounter(300, 5);
    ASSERT_EQ(counter->Wait(), STATUS_SUCCESS);
    EXPECT_EQ(counter->Result().Status, STATUS_SERIAL_COUNTER_TIMEOUT);
    // The request has no output: its caller may have given no room for any.
    EXPECT_EQ(counter->Result().Information, 0u);
    EXPECT_EQ(Port()->XoffCountdown, 0);
}

TEST_F(WriteEngine, AFlushBehindAnXoffCounterCompletesWhenItStartsCounting) {
    auto counter = StartXoffCounter(0, 5);
    auto flush = StartFlush();
    ASSERT_EQ(flush->Wait(), STATUS_SUCCESS);
    EXPECT_EQ(flush->Result().Status, STATUS_SUCCESS);
    EXPECT_FALSE(counter->Done());
    EXPECT_EQ(Port()->XoffCountdown, 5);
    EXPECT_TRUE(counter->Cancel());
    ASSERT_EQ(counter->Wait(), STATUS_SUCCESS);
    EXPECT_EQ(counter->Result().Status, STATUS_CANCELLED);
}

// One DPC processor: a DPC queued behind one that runs waits for it.
class WriteEngineOnOneProcessor : public WriteEngine {
protected:
    WriteEngineOnOneProcessor() : WriteEngine(emu::MachineOptions{1}) {}
};

// Holds its processor from when it starts until the test lets it go.
struct ProcessorHold {
    KDPC dpc;
    KTIMER timer;
    KEVENT running;
    std::atomic<bool> release{false};

    static VOID NTAPI Routine(PKDPC, PVOID context, PVOID, PVOID) {
        auto* hold = static_cast<ProcessorHold*>(context);
        KeSetEvent(&hold->running, IO_NO_INCREMENT, FALSE);
        while (!hold->release.load()) std::this_thread::yield();
    }
};

TEST_F(WriteEngineOnOneProcessor, AWriteEndsACounterWhoseTimeoutDpcWaitsForItsProcessor) {
    auto counter = StartXoffCounter(300, 5);
    PassVirtualTime(10 * kMs);
    ASSERT_EQ(Sent(), "\x13");
    ASSERT_FALSE(counter->Done());

    // The hold's timer is set for the counter's tick and the counter's set again after it, as the
    // driver set it: both fire at that tick, the hold's DPC first, and the counter's timeout DPC
    // waits in the processor's queue behind it. Nothing returns early until the hold is let go:
    // it would hold its processor for ever.
    ProcessorHold hold;
    KeInitializeDpc(&hold.dpc, ProcessorHold::Routine, &hold);
    KeInitializeTimer(&hold.timer);
    KeInitializeEvent(&hold.running, NotificationEvent, FALSE);
    LARGE_INTEGER due;
    due.QuadPart = static_cast<LONGLONG>(Port()->XoffCounterTimer.DueTime.QuadPart);
    KeSetTimer(&hold.timer, due, &hold.dpc);
    {
        emu::kernel::ActingFor driver({Port()->PortDevice->DriverObject, Port()->PortDevice});
        EXPECT_TRUE(KeCancelTimer(&Port()->XoffCounterTimer));
        KeSetTimer(&Port()->XoffCounterTimer, due, &Port()->XoffTimeoutDpc);
    }
    KeWaitForSingleObject(&hold.running, Executive, KernelMode, FALSE, nullptr);

    // The write takes the queued DPC's part: the counter ends before the DPC could run.
    auto write = StartWrite("abc");
    EXPECT_TRUE(counter->Done());
    hold.release = true;
    ASSERT_EQ(counter->Wait(), STATUS_SUCCESS);
    EXPECT_EQ(counter->Result().Status, STATUS_SERIAL_MORE_WRITES);
    ASSERT_EQ(write->Wait(), STATUS_SUCCESS);
    EXPECT_EQ(write->Result().Status, STATUS_SUCCESS);
    PassVirtualTime(10 * kMs);
    EXPECT_EQ(Sent(), "\x13" "abc");
    EXPECT_EQ(Port()->XoffCountdown, 0);

    // Another counter counts and times out on its own.
    auto next = StartXoffCounter(300, 5);
    ASSERT_EQ(next->Wait(), STATUS_SUCCESS);
    EXPECT_EQ(next->Result().Status, STATUS_SERIAL_COUNTER_TIMEOUT);
}

// A transmit purge spares the active write and has the service routine end it; a write that
// comes after the purge is started once the spared one has gone.
TEST_F(WriteEngine, AWriteSparedByATransmitPurgeEndsCancelledAndTheNextOneRuns) {
    HoldBulkOut(true);
    auto spared = StartWrite(Counting(20000));
    PassVirtualTime(10 * kMs);
    Port()->PurgeRunning = TRUE;
    CancelQueueAndCurrent(com->Device(), &Port()->WriteQueue, &Port()->ActiveWrite, TRUE);
    Port()->PurgeRunning = FALSE;
    EXPECT_TRUE(Port()->Bridge->TxAbort);
    auto later = StartWrite("later");
    RaiseTxEmpty(Port());
    ASSERT_EQ(spared->Wait(), STATUS_SUCCESS);
    EXPECT_EQ(spared->Result().Status, STATUS_CANCELLED);
    EXPECT_EQ(spared->Result().Information, 0u);
    // The event follows the completion within the same DPC.
    Settle();
    EXPECT_EQ(KeReadStateEvent(&Port()->Bridge->TxAbortDoneEvent), 1);
    HoldBulkOut(false);
    ASSERT_EQ(later->Wait(), STATUS_SUCCESS);
    EXPECT_EQ(later->Result().Status, STATUS_SUCCESS);
    EXPECT_EQ(later->Result().Information, 5u);
    EXPECT_FALSE(Port()->Bridge->TxAbort);
    EXPECT_EQ(Port()->QueuedCharCount, 0u);
    PassVirtualTime(50 * kMs);
    EXPECT_EQ(Sent().substr(Sent().size() - 5), "later");
}

}  // namespace
