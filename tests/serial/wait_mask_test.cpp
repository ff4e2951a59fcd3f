// Wait masks: a wait armed, satisfied, emptied by a new mask, refused and cancelled; events
// remembered between waits; the transmitter-empty event.
#include <random>

#include "serial/status_services.h"
#include "serial/wait_mask.h"
#include "tests/serial/engine_port.h"
#include "usb/uart_registers.h"

namespace {

class WaitMask : public EnginePortTest {
protected:
    SentRequest* SetMask(ULONG mask) {
        SentRequest* request = Send(IRP_MJ_DEVICE_CONTROL, {.code = IOCTL_SERIAL_SET_WAIT_MASK, .value = mask});
        EXPECT_EQ(request->returned, STATUS_SUCCESS);
        return request;
    }
    SentRequest* Wait(SendOptions options = {}) {
        options.code = IOCTL_SERIAL_WAIT_ON_MASK;
        SentRequest* wait = Send(IRP_MJ_DEVICE_CONTROL, options);
        machine.Settle();
        return wait;
    }
    void CheckTxEmpty() {
        KIRQL irql;
        IoAcquireCancelSpinLock(&irql);
        CheckTxEmptyEvent(port);
        IoReleaseCancelSpinLock(irql);
        machine.Settle();
    }
    void WriteThrough(const std::string& data) {
        SentRequest* write = Send(IRP_MJ_WRITE, {.data = data});
        RaiseTxEmpty(port);
        Service();
        ASSERT_EQ(write->status, STATUS_SUCCESS);
        TakeTransmitted();
    }
};

TEST_F(WaitMask, ANewMaskCompletesTheArmedWaitWithNoEvents) {
    SetMask(SERIAL_EV_RXCHAR);
    SentRequest* wait = Wait();
    ASSERT_EQ(wait->returned, STATUS_PENDING);
    EXPECT_NE(port->WaitResultSlot, nullptr);

    SentRequest* set = SetMask(SERIAL_EV_CTS);
    machine.Settle();
    EXPECT_EQ(wait->completions, 1);
    EXPECT_EQ(wait->status, STATUS_SUCCESS);
    EXPECT_EQ(wait->information, sizeof(ULONG));
    EXPECT_EQ(wait->Value(), 0u);
    EXPECT_EQ(set->status, STATUS_SUCCESS);
    EXPECT_EQ(port->WatchMask, static_cast<ULONG>(SERIAL_EV_CTS));
    EXPECT_EQ(port->ActiveWait, nullptr);
}

TEST_F(WaitMask, EventsSeenWithoutAWaitSatisfyTheNextOneAtOnceAndANarrowerMaskDropsThem) {
    SetMask(SERIAL_EV_RXCHAR | SERIAL_EV_RXFLAG | SERIAL_EV_CTS);
    port->SerialChars.EventChar = '\n';
    Arrive("x\n");
    Service();
    ChangeMsr(port, 0, MsrDeltaCts);
    RaiseInterrupt(port, ModemStatusSource);
    Service();
    EXPECT_EQ(port->EventsSeen, static_cast<ULONG>(SERIAL_EV_RXCHAR | SERIAL_EV_RXFLAG | SERIAL_EV_CTS));

    SetMask(SERIAL_EV_RXFLAG | SERIAL_EV_CTS);
    SentRequest* wait = Wait();
    EXPECT_EQ(wait->returned, STATUS_PENDING);
    EXPECT_EQ(wait->completions, 1);
    EXPECT_EQ(wait->Value(), static_cast<ULONG>(SERIAL_EV_RXFLAG | SERIAL_EV_CTS));
    EXPECT_EQ(port->EventsSeen, 0u);

    // The next wait waits, and the next event reaches it.
    SentRequest* next = Wait();
    EXPECT_EQ(next->completions, 0);
    Arrive("\n");
    Service();
    EXPECT_EQ(next->completions, 1);
    EXPECT_EQ(next->Value(), static_cast<ULONG>(SERIAL_EV_RXFLAG));
}

TEST_F(WaitMask, AWaitWithoutAMaskOrBesideAnotherIsRefused) {
    SentRequest* unmasked = Wait();
    EXPECT_EQ(unmasked->returned, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(unmasked->status, STATUS_INVALID_PARAMETER);

    SetMask(SERIAL_EV_RXCHAR);
    SentRequest* first = Wait();
    SentRequest* second = Wait();
    EXPECT_EQ(second->returned, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(second->completions, 1);
    EXPECT_EQ(first->completions, 0);
    EXPECT_EQ(port->ActiveWait, first->irp);
}

TEST_F(WaitMask, ACancelledWaitEndsWithNothingAndLaterEventsAreKept) {
    SetMask(SERIAL_EV_RXCHAR);
    SentRequest* early = Wait({.cancelled = true});
    EXPECT_EQ(early->returned, STATUS_CANCELLED);
    EXPECT_EQ(early->status, STATUS_CANCELLED);

    SentRequest* wait = Wait();
    ASSERT_TRUE(IoCancelIrp(wait->irp));
    EXPECT_EQ(wait->completions, 1);
    EXPECT_EQ(wait->status, STATUS_CANCELLED);
    EXPECT_EQ(wait->information, 0u);
    EXPECT_EQ(port->WaitResultSlot, nullptr);
    EXPECT_EQ(port->ActiveWait, nullptr);

    Arrive("x");
    Service();
    EXPECT_EQ(port->EventsSeen, static_cast<ULONG>(SERIAL_EV_RXCHAR));
    EXPECT_EQ(wait->Value(), 0u);
}

// The event goes with a transmitter-empty pass that found work after the wait was armed.
TEST_F(WaitMask, TxEmptyNeedsATransmitPassAfterTheWaitWasArmed) {
    SetMask(SERIAL_EV_TXEMPTY);
    WriteThrough("before");
    SentRequest* wait = Wait();
    CheckTxEmpty();
    EXPECT_EQ(wait->completions, 0) << "the last write went before the wait";

    Send(IRP_MJ_WRITE, {.data = "queued"});
    CheckTxEmpty();
    EXPECT_EQ(wait->completions, 0) << "a write is still to go";
    RaiseTxEmpty(port);
    Service();
    TakeTransmitted();
    CheckTxEmpty();
    EXPECT_EQ(wait->completions, 1);
    EXPECT_EQ(wait->Value(), static_cast<ULONG>(SERIAL_EV_TXEMPTY));
}

// An event and a cancel racing for one armed wait, on the interrupt thread and a DPC processor:
// the wait completes once, with the event or cancelled.
TEST_F(WaitMask, AnEventRacingACancelCompletesTheWaitOnce) {
    StartInterruptThread();
    SetMask(SERIAL_EV_RXCHAR);
    const uint32_t seed = 1234;
    std::mt19937 random(seed);
    int delivered = 0, cancelled = 0;
    for (int i = 0; i < 200; ++i) {
        SCOPED_TRACE(testing::Message() << "seed " << seed << " round " << i);
        SentRequest* wait = Wait();
        ASSERT_EQ(wait->returned, STATUS_PENDING);
        const unsigned spin = std::uniform_int_distribution<unsigned>(0, 3000)(random);
        machine.Schedule(0, [&, spin] {
            for (unsigned n = 0; n < spin; ++n) asm volatile("" ::: "memory");
            IoCancelIrp(wait->irp);
        }, "cancel");
        Arrive("x");
        machine.Settle();
        TakeBuffered();
        ASSERT_EQ(wait->completions, 1);
        if (wait->status == STATUS_SUCCESS) {
            ++delivered;
            ASSERT_EQ(wait->Value(), static_cast<ULONG>(SERIAL_EV_RXCHAR));
            ASSERT_EQ(wait->information, sizeof(ULONG));
        } else {
            ++cancelled;
            ASSERT_EQ(wait->status, STATUS_CANCELLED);
            ASSERT_EQ(wait->information, 0u);
        }
        ASSERT_EQ(port->ActiveWait, nullptr);
        Locked([&] { port->EventsSeen = 0; });
    }
    RecordProperty("delivered", delivered);
    RecordProperty("cancelled", cancelled);
}

}  // namespace
