// The transmit side of the interrupt service routine: the active write in chunks, the CTS
// emulation of the transmit ring, and the XON, XOFF and immediate characters under the holds.
#include "serial/current_request.h"
#include "serial/line_state_bits.h"
#include "serial/status_services.h"
#include "serial/transmit_service.h"
#include "tests/serial/engine_port.h"
#include "usb/uart_registers.h"

namespace {

class TransmitService : public EnginePortTest {};

TEST_F(TransmitService, AWriteOf1000BytesGoesToTheRingInOneRun) {
    SentRequest* write = Send(IRP_MJ_WRITE, {.length = 1000});
    RaiseTxEmpty(port);
    EXPECT_TRUE(Service());

    EXPECT_EQ(TakeTransmitted(), Pattern(1000));
    EXPECT_EQ(port->Stats.TransmittedCount, 1000u);
    EXPECT_EQ(port->WriteRemaining, 0u);
    EXPECT_EQ(Runs(port->WriteDoneDpc), 1);
    EXPECT_EQ(write->status, STATUS_SUCCESS);
    EXPECT_EQ(write->information, 1000u);
    EXPECT_EQ(port->TxChunkSize, TransmitPassBytesMax);
    EXPECT_TRUE(port->TxDrained);
    EXPECT_EQ(KeReadStateEvent(&Bridge()->TxKickEvent), 1);
}

// One pass of 256 bytes takes the ring from 3200 to 3456, above 80 % of 4096: CTS drops with
// DCTS, and under the CTS handshake the rest of the write waits.
TEST_F(TransmitService, FillingTheRingAboveEightyPercentDropsCts) {
    port->Handflow.ControlHandShake |= SERIAL_CTS_HANDSHAKE;
    port->WatchMask = SERIAL_EV_CTS;
    FillTransmitRing(3200);
    SentRequest* write = Send(IRP_MJ_WRITE, {.length = 1000});
    RaiseTxEmpty(port);
    Service();

    EXPECT_EQ(Bridge()->TxRing.Count, 3456u);
    EXPECT_EQ(port->WriteRemaining, 744u);
    EXPECT_EQ(Bridge()->Msr & MsrCts, 0);
    EXPECT_EQ(port->EventsSeen, static_cast<ULONG>(SERIAL_EV_CTS));
    EXPECT_EQ(port->TxHoldReasons, TxHoldCts);
    EXPECT_EQ(Runs(port->WriteDoneDpc), 0);

    // The transmit thread drains the ring and raises CTS: the service routine goes on by itself.
    TakeTransmitted();
    ChangeMsr(port, 0, MsrCts | MsrDeltaCts);
    RaiseInterrupt(port, ModemStatusSource);
    Service();
    EXPECT_EQ(TakeTransmitted(), Pattern(1000).substr(256));
    EXPECT_EQ(write->completions, 1);
    EXPECT_EQ(write->information, 1000u);
}

TEST_F(TransmitService, AFullRingTakesWhatFitsAndTheRestWaits) {
    FillTransmitRing(TxRingSize - 100);
    Send(IRP_MJ_WRITE, {.length = 300});
    RaiseTxEmpty(port);
    Service();
    EXPECT_EQ(port->WriteRemaining, 200u);
    EXPECT_EQ(port->Stats.TransmittedCount, 100u);
    EXPECT_EQ(Runs(port->WriteDoneDpc), 0);
    EXPECT_EQ(ReadIir(port) & 0x01, 1) << "no source is left raised, the routine would spin";
}

// A cancel on another processor has taken the write back, as the write engine does: its
// interrupt-side reference is gone and the abort flag is set, while WriteRemaining still points
// into it. The next pass drops it and queues no completion; the cancel completes it.
TEST_F(TransmitService, AWriteTakenBackDuringAPassIsDroppedWithoutCompletion) {
    SentRequest* write = Send(IRP_MJ_WRITE, {.length = 300});
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    ClearRefBits(write->irp, RefInterruptSide);
    IoReleaseCancelSpinLock(irql);
    InterlockedExchange(&port->WriteAbortFlag, 1);
    RaiseTxEmpty(port);
    Service();
    EXPECT_EQ(port->WriteRemaining, 0u);
    EXPECT_EQ(port->WriteAbortFlag, 0);
    EXPECT_EQ(TakeTransmitted(), "");
    EXPECT_EQ(Runs(port->WriteDoneDpc), 0);
    EXPECT_EQ(write->completions, 0);

    EXPECT_TRUE(IoCancelIrp(write->irp));
    EXPECT_EQ(write->completions, 1);
    EXPECT_EQ(write->status, STATUS_CANCELLED);
}

TEST_F(TransmitService, ATransmitPurgeEmptiesTheRingAndRaisesCtsAgain) {
    FillTransmitRing(3500);
    ChangeMsr(port, MsrCts, 0);
    Send(IRP_MJ_WRITE, {.length = 300});
    RaiseTxEmpty(port);
    Bridge()->TxAbort = TRUE;
    Service();
    EXPECT_EQ(Bridge()->TxRing.Count, 0u);
    EXPECT_EQ(port->WriteRemaining, 0u);
    EXPECT_NE(Bridge()->Msr & MsrCts, 0);
    Bridge()->TxAbort = FALSE;
}

// A transmit purge waits for the aborted write to end: a pass that sees the abort hands the write
// to its done DPC whatever holds transmission, and sends none of it.
TEST_F(TransmitService, AnAbortedWriteEndsAtTheNextPassWhateverTheHold) {
    for (ULONG hold : {TxHoldCts, TxHoldXoff, TxHoldBreak, TxHoldDsr | TxHoldXoff}) {
        SCOPED_TRACE(hold);
        const int doneBefore = Runs(port->WriteDoneDpc);
        Locked([&] { port->TxHoldReasons = hold; });
        SentRequest* write = Send(IRP_MJ_WRITE, {.length = 300});
        Service();
        EXPECT_EQ(port->WriteRemaining, 300u) << "held";
        Bridge()->TxAbort = TRUE;
        RaiseTxEmpty(port);
        Service();
        EXPECT_EQ(port->WriteRemaining, 0u);
        EXPECT_EQ(TakeTransmitted(), "");
        EXPECT_EQ(Runs(port->WriteDoneDpc), doneBefore + 1);
        EXPECT_EQ(write->completions, 1);
        Bridge()->TxAbort = FALSE;
        Locked([&] { port->TxHoldReasons = 0; });
    }
}

struct HoldCase {
    const char* name;
    ULONG controlHandShake;
    UCHAR msrClear;
    ULONG presetHold;
    bool sent;
};

class ImmediateUnderHold : public TransmitService, public testing::WithParamInterface<HoldCase> {};

TEST_P(ImmediateUnderHold, GoesOutOnlyWhenTheHoldAllows) {
    const HoldCase& c = GetParam();
    port->Handflow.ControlHandShake |= c.controlHandShake;
    ChangeMsr(port, 0, MsrCts | MsrDsr | MsrDcd);
    ChangeMsr(port, c.msrClear, 0);
    Locked([&] {
        port->TxHoldReasons = c.presetHold;
        port->ImmediatePending = TRUE;
        port->ImmediateByte = 'I';
    });
    RaiseTxEmpty(port);
    Service();
    EXPECT_EQ(TakeTransmitted(), c.sent ? "I" : "");
    EXPECT_EQ(port->ImmediatePending, !c.sent);
    EXPECT_EQ(Runs(port->ImmediateDoneDpc), c.sent ? 1 : 0);
    EXPECT_EQ(port->Stats.TransmittedCount, c.sent ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Holds, ImmediateUnderHold,
                         testing::Values(HoldCase{"None", 0, 0, 0, true},
                                         HoldCase{"Xoff", 0, 0, TxHoldXoff, true},
                                         HoldCase{"Cts", SERIAL_CTS_HANDSHAKE, MsrCts, 0, false},
                                         HoldCase{"Dsr", SERIAL_DSR_HANDSHAKE, MsrDsr, 0, false},
                                         HoldCase{"Dcd", SERIAL_DCD_HANDSHAKE, MsrDcd, 0, false},
                                         HoldCase{"Break", 0, 0, TxHoldBreak, false},
                                         HoldCase{"BreakAndXoff", 0, 0, TxHoldBreak | TxHoldXoff, false}),
                         [](const testing::TestParamInfo<HoldCase>& info) { return std::string(info.param.name); });

TEST_F(TransmitService, TheImmediateCharacterGoesAheadOfTheWritesNextChunk) {
    Send(IRP_MJ_WRITE, {.length = 600});
    FillTransmitRing(TxRingSize - 256);
    RaiseTxEmpty(port);
    Service();
    ASSERT_EQ(port->WriteRemaining, 344u);
    TakeTransmitted();
    Locked([&] {
        port->ImmediatePending = TRUE;
        port->ImmediateByte = 'I';
    });
    RaiseTxEmpty(port);
    Service();
    EXPECT_EQ(TakeTransmitted(), "I");
    EXPECT_EQ(port->WriteRemaining, 344u);

    RaiseTxEmpty(port);  // the transmit thread, once it has taken the character
    Service();
    EXPECT_EQ(TakeTransmitted(), Pattern(600).substr(256));
}

TEST_F(TransmitService, XoffThenXonBeforeTheTransmitterRunsSendsOnlyTheXon) {
    Locked([&] {
        port->ThrEmpty = FALSE;  // a transmission under way: neither request kicks
        RequestFlowChar(port, FALSE);
        RequestFlowChar(port, TRUE);
    });
    RaiseTxEmpty(port);
    Service();
    EXPECT_EQ(TakeTransmitted(), "\x11");
    EXPECT_EQ(port->Stats.TransmittedCount, 1u);
    EXPECT_FALSE(port->XonPending || port->XoffPending);
}

TEST_F(TransmitService, AnXoffSentHoldsTransmissionUnlessXoffContinue) {
    for (bool xoffContinue : {false, true}) {
        SCOPED_TRACE(xoffContinue);
        port->Handflow.FlowReplace = SERIAL_RTS_CONTROL | (xoffContinue ? SERIAL_XOFF_CONTINUE : 0);
        Locked([&] {
            port->TxHoldReasons = 0;
            RequestFlowChar(port, FALSE);
        });
        Service();
        EXPECT_EQ(TakeTransmitted(), "\x13");
        EXPECT_EQ(port->TxHoldReasons, xoffContinue ? 0u : TxHoldXoff);
    }
}

// A control byte that the full ring refuses stays pending, uncounted, with the holds tied to it,
// and goes out at the first pass after the transmit thread has made room.
TEST_F(TransmitService, AControlByteOfferedToAFullRingGoesOutOnceThereIsRoom) {
    struct Case {
        const char* name;
        BOOLEAN PortExtension::*pending;
        std::string byte;
    };
    for (const Case& c : {Case{"xon", &PortExtension::XonPending, "\x11"},
                          Case{"xoff", &PortExtension::XoffPending, "\x13"},
                          Case{"immediate", &PortExtension::ImmediatePending, "I"}}) {
        SCOPED_TRACE(c.name);
        const ULONG counted = port->Stats.TransmittedCount;
        const int done = Runs(port->ImmediateDoneDpc);
        FillTransmitRing(TxRingSize);
        Locked([&] {
            port->TxHoldReasons = c.byte == "\x11" ? TxHoldXoff : 0;
            port->RxHoldReasons = RxHoldXoffSent;
            port->ImmediateByte = 'I';
            port->*c.pending = TRUE;
        });
        RaiseTxEmpty(port);
        Service();
        EXPECT_TRUE(port->*c.pending);
        EXPECT_EQ(port->Stats.TransmittedCount, counted);
        EXPECT_EQ(port->RxHoldReasons, RxHoldXoffSent);
        EXPECT_EQ(Runs(port->ImmediateDoneDpc), done);

        TakeTransmitted(1024);  // the transmit thread, which then raises transmitter empty
        RaiseTxEmpty(port);
        Service();
        EXPECT_FALSE(port->*c.pending);
        EXPECT_EQ(port->Stats.TransmittedCount, counted + 1);
        EXPECT_EQ(TakeTransmitted().substr(TxRingSize - 1024), c.byte);
        // Only the XON ends the XOFF-sent hold.
        EXPECT_EQ(port->RxHoldReasons, c.byte == "\x11" ? 0u : RxHoldXoffSent);
        port->TxHoldReasons = 0;
    }
    EXPECT_EQ(Runs(port->ImmediateDoneDpc), 1);
}

TEST_F(TransmitService, TransmitTogglingRaisesRtsBeforeTheByteAndQueuesItsLowering) {
    port->Handflow.FlowReplace = SERIAL_TRANSMIT_TOGGLE;
    DropRts(port);
    Send(IRP_MJ_WRITE, {.length = 10});
    RaiseTxEmpty(port);
    Service();
    EXPECT_NE(Bridge()->Mcr & McrRts, 0);
    EXPECT_EQ(TakeTransmitted(), Pattern(10));
    EXPECT_EQ(Runs(port->LowerRtsStartDpc), 1);
    EXPECT_EQ(port->RtsLowerAttempts, 1);
}

}  // namespace
