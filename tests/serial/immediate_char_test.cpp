// The immediate character: sent at once or ahead of a write's next chunk, timed out by the write
// total timeouts under a hold or waiting without limit, cancelled, and each of its endings racing
// the service routine.
#include <random>

#include "serial/admission.h"
#include "serial/immediate_char.h"
#include "serial/line_state_bits.h"
#include "serial/status_services.h"
#include "tests/serial/engine_port.h"
#include "tests/usb/virtual_time.h"
#include "usb/uart_registers.h"

namespace {

constexpr UCHAR ImmediateByte = 'I';

// What the control dispatch does with IOCTL_SERIAL_IMMEDIATE_CHAR; the cancel test is left to
// BeginImmediate, where a cancel arriving after the dispatch's own test lands.
NTSTATUS DispatchImmediate(PortExtension* port, PIRP irp) {
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    if (port->ActiveImmediate != nullptr) {
        IoReleaseCancelSpinLock(irql);
        irp->IoStatus.Status = STATUS_INVALID_PARAMETER;
        IofCompleteRequest(irp, IO_NO_INCREMENT);
        LeaveRequest(port);
        return STATUS_INVALID_PARAMETER;
    }
    port->ActiveImmediate = irp;
    port->QueuedCharCount++;
    IoReleaseCancelSpinLock(irql);
    BeginImmediate(port);
    return STATUS_PENDING;
}

class ImmediateChar : public EnginePortTest {
protected:
    void SetUp() override {
        EnginePortTest::SetUp();
        KeInitializeDpc(&port->ImmediateDoneDpc, ImmediateDoneDpc, port);
        KeInitializeDpc(&port->ImmediateTimeoutDpc, ImmediateTimeoutDpc, port);
        KeInitializeTimer(&port->ImmediateTimer);
        HandleControl(IOCTL_SERIAL_IMMEDIATE_CHAR, DispatchImmediate);
    }

    SentRequest* SendImmediate(SendOptions options = {}) {
        options.code = IOCTL_SERIAL_IMMEDIATE_CHAR;
        options.value = ImmediateByte;
        return Send(IRP_MJ_DEVICE_CONTROL, options);
    }

    void HoldByCts() {
        port->Handflow.ControlHandShake |= SERIAL_CTS_HANDSHAKE;
        ChangeMsr(port, MsrCts, 0);
    }

    void RaiseCts() {
        ChangeMsr(port, 0, MsrCts | MsrDeltaCts);
        RaiseInterrupt(port, ModemStatusSource);
    }

    void SetWriteTotalTimeouts(ULONG multiplier, ULONG constant) {
        Locked([&] {
            port->TimeoutSettings.WriteTotalTimeoutMultiplier = multiplier;
            port->TimeoutSettings.WriteTotalTimeoutConstant = constant;
        });
    }

    void ExpectIdle() {
        EXPECT_EQ(port->ActiveImmediate, nullptr);
        EXPECT_FALSE(port->ImmediatePending);
        EXPECT_EQ(port->QueuedCharCount, 0u);
    }
};

TEST_F(ImmediateChar, AnIdlePortSendsItAtOnce) {
    SentRequest* immediate = SendImmediate();
    EXPECT_EQ(immediate->returned, STATUS_PENDING);
    EXPECT_EQ(port->QueuedCharCount, 1u);
    Service();
    EXPECT_EQ(TakeTransmitted(), "I");
    EXPECT_EQ(immediate->completions, 1);
    EXPECT_EQ(immediate->status, STATUS_SUCCESS);
    ExpectIdle();

    SentRequest* next = SendImmediate();
    Service();
    EXPECT_EQ(next->status, STATUS_SUCCESS) << "one at a time, again once the first is done";
}

TEST_F(ImmediateChar, ASecondOneWhileTheFirstIsPendingIsRefused) {
    HoldByCts();
    SentRequest* first = SendImmediate();
    SentRequest* second = SendImmediate();
    EXPECT_EQ(second->status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(first->completions, 0);
    EXPECT_EQ(port->QueuedCharCount, 1u);
}

// 10 ms a byte and 50 ms constant: 60 ms under the CTS hold.
TEST_F(ImmediateChar, UnderAHoldItTimesOutAfterTheMultiplierOnceAndTheConstant) {
    SetWriteTotalTimeouts(10, 50);
    HoldByCts();
    const int64_t tick = machine.Options().tick;
    const int64_t due = (machine.Uptime() + 60 * kMs + tick - 1) / tick * tick;
    SentRequest* immediate = SendImmediate();
    Service();
    ASSERT_EQ(port->TxHoldReasons, TxHoldCts);
    PassVirtualTime(due - tick - machine.Uptime());
    EXPECT_EQ(immediate->completions, 0);
    PassVirtualTime(tick);
    EXPECT_EQ(immediate->completions, 1);
    EXPECT_EQ(immediate->status, STATUS_TIMEOUT);
    EXPECT_EQ(immediate->completedAt, due);
    ExpectIdle();

    RaiseCts();
    Service();
    EXPECT_EQ(TakeTransmitted(), "") << "a timed-out character is not sent later";
}

TEST_F(ImmediateChar, WithoutWriteTotalTimeoutsItWaitsUntilTheHoldEnds) {
    HoldByCts();
    SentRequest* immediate = SendImmediate();
    Service();
    PassVirtualTime(60 * 1000 * kMs);
    EXPECT_EQ(immediate->completions, 0);
    RaiseCts();
    Service();
    EXPECT_EQ(TakeTransmitted(), "I");
    EXPECT_EQ(immediate->status, STATUS_SUCCESS);
    ExpectIdle();
}

TEST_F(ImmediateChar, DuringALongWriteItGoesBeforeTheNextChunk) {
    SentRequest* write = Send(IRP_MJ_WRITE, {.length = 600});
    FillTransmitRing(TxRingSize - 256);
    RaiseTxEmpty(port);
    Service();
    ASSERT_EQ(port->WriteRemaining, 344u);
    TakeTransmitted();

    SentRequest* immediate = SendImmediate();
    EXPECT_EQ(Bridge()->PendingSources & TxEmptySource, 0) << "the write's next pass takes it";
    RaiseTxEmpty(port);  // the transmit thread, with room again
    Service();
    EXPECT_EQ(TakeTransmitted(), "I");
    EXPECT_EQ(immediate->status, STATUS_SUCCESS);
    EXPECT_EQ(port->WriteRemaining, 344u);
    RaiseTxEmpty(port);
    Service();
    EXPECT_EQ(TakeTransmitted(), Pattern(600).substr(256));
    EXPECT_EQ(write->status, STATUS_SUCCESS);
}

TEST_F(ImmediateChar, CancelledWhileHeldOrBeforeItStartsItEndsWithNothingSent) {
    SetWriteTotalTimeouts(0, 1000);
    HoldByCts();
    SentRequest* immediate = SendImmediate();
    Service();
    ASSERT_TRUE(IoCancelIrp(immediate->irp));
    EXPECT_EQ(immediate->status, STATUS_CANCELLED);
    EXPECT_EQ(immediate->information, 0u);
    ExpectIdle();
    EXPECT_EQ(port->DeferredCount, 1) << "the timer was cancelled with it";

    SentRequest* early = SendImmediate({.cancelled = true});
    EXPECT_EQ(early->returned, STATUS_PENDING);
    EXPECT_EQ(early->completions, 1);
    EXPECT_EQ(early->status, STATUS_CANCELLED);
    ExpectIdle();
    RaiseCts();
    Service();
    EXPECT_EQ(TakeTransmitted(), "");
}

// The service routine (on the interrupt thread, with CTS rising at a random moment) races a
// cancel on a DPC processor and a short timeout: each character ends once, and it succeeded
// exactly when its byte went to the transmit ring, also when that happened at the very tick its
// timer expired.
TEST_F(ImmediateChar, CancelAndTimeoutRacingTheServiceRoutineEndItOnce) {
    StartInterruptThread();
    port->Handflow.ControlHandShake |= SERIAL_CTS_HANDSHAKE;
    for (uint32_t seed : {21u, 22u, 23u}) {
        std::mt19937 random(seed);
        auto below = [&](unsigned n) { return std::uniform_int_distribution<unsigned>(0, n - 1)(random); };
        int outcomes[3] = {};
        for (int round = 0; round < 150; ++round) {
            SCOPED_TRACE(testing::Message() << "seed " << seed << " round " << round);
            ChangeMsr(port, MsrCts, 0);
            const ULONG timeoutMs = below(3);
            SetWriteTotalTimeouts(0, timeoutMs);
            SentRequest* immediate = SendImmediate();
            const int64_t now = machine.Uptime();
            const unsigned spin = below(3000);
            machine.Schedule(now + below(3) * kMs, [this] { RaiseCts(); }, "cts rise");
            if (below(2) == 0) {
                machine.Schedule(now + below(3) * kMs, [immediate, spin] {
                    for (unsigned n = 0; n < spin; ++n) asm volatile("" ::: "memory");
                    IoCancelIrp(immediate->irp);
                }, "cancel");
            }
            PassVirtualTime(5 * kMs);

            ASSERT_EQ(immediate->completions, 1);
            const std::string sent = TakeTransmitted();
            const NTSTATUS status = immediate->status;
            ASSERT_TRUE(status == STATUS_SUCCESS || status == STATUS_TIMEOUT || status == STATUS_CANCELLED) << status;
            ++outcomes[status == STATUS_SUCCESS ? 0 : status == STATUS_TIMEOUT ? 1 : 2];
            ASSERT_EQ(sent, status == STATUS_SUCCESS ? "I" : "");
            if (status == STATUS_TIMEOUT) {
                ASSERT_EQ(immediate->completedAt, now + timeoutMs * kMs);
            }
            ASSERT_EQ(port->ActiveImmediate, nullptr);
            ASSERT_FALSE(port->ImmediatePending);
            ASSERT_EQ(port->QueuedCharCount, 0u);
        }
        EXPECT_GT(outcomes[0], 0) << "seed " << seed;
        RecordProperty("seed" + std::to_string(seed), std::to_string(outcomes[0]) + " sent, " +
                                                          std::to_string(outcomes[1]) + " timed out, " +
                                                          std::to_string(outcomes[2]) + " cancelled");
    }
}

}  // namespace
