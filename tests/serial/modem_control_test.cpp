// Modem control and flow control: break, the forced and automatic XON/XOFF, the receive
// handshakes on DTR and RTS, the release of receive flow control as the port buffer drains,
// transmit toggling of RTS on the virtual clock, and the reset of the emulated UART.
#include "serial/deferred_work.h"
#include "serial/line_state_bits.h"
#include "serial/modem_control.h"
#include "serial/status_services.h"
#include "tests/serial/engine_port.h"
#include "tests/usb/virtual_time.h"
#include "usb/uart_registers.h"

namespace {

class ModemControl : public EnginePortTest {
protected:
    void SetUp() override {
        EnginePortTest::SetUp();
        KeInitializeDpc(&port->LowerRtsStartDpc, LowerRtsStartDpc, port);
        KeInitializeDpc(&port->LowerRtsDpc, LowerRtsDpc, port);
        KeInitializeTimer(&port->LowerRtsTimer);
    }

    void TearDown() override {
        DisarmTimer(&port->LowerRtsTimer, port);
        EnginePortTest::TearDown();
    }

    SERIAL_HANDFLOW Handflow(ULONG controlHandShake, ULONG flowReplace) {
        SERIAL_HANDFLOW handflow = port->Handflow;
        handflow.ControlHandShake = controlHandShake;
        handflow.FlowReplace = flowReplace;
        return handflow;
    }

    void Apply(ULONG controlHandShake, ULONG flowReplace) {
        const SERIAL_HANDFLOW handflow = Handflow(controlHandShake, flowReplace);
        SetHandflowLocked(port, &handflow);
    }

    // Takes `count` bytes out of the port buffer as the read engine does: under the ServiceLock,
    // followed by OnRxBufferReduced.
    std::string Consume(ULONG count) {
        return Locked([&] {
            std::string bytes;
            for (; count != 0; --count, --port->RxBufferCount) {
                bytes.push_back(static_cast<char>(*port->RxReadPtr));
                port->RxReadPtr = port->RxReadPtr == port->RxLastSlot ? port->RxBuffer : port->RxReadPtr + 1;
            }
            OnRxBufferReduced(port);
            return bytes;
        });
    }

    UCHAR Lines() const { return Bridge()->Mcr & (McrDtr | McrRts); }
};

TEST_F(ModemControl, ABreakHoldsAllTransmissionWithoutTellingTheDeviceAndItsEndRestartsIt) {
    const UCHAR lcr = Bridge()->Lcr;
    BreakOn(port);
    EXPECT_EQ(port->TxHoldReasons, TxHoldBreak);
    EXPECT_EQ(Bridge()->Lcr, lcr);
    SentRequest* write = Send(IRP_MJ_WRITE, {.data = "held"});
    RaiseTxEmpty(port);
    Service();
    EXPECT_EQ(TakeTransmitted(), "");
    EXPECT_EQ(write->completions, 0);

    BreakOff(port);
    EXPECT_EQ(port->TxHoldReasons, 0u);
    EXPECT_NE(Bridge()->PendingSources & TxEmptySource, 0) << "restarted through a transmitter-empty interrupt";
    Service();
    EXPECT_EQ(TakeTransmitted(), "held");
    EXPECT_EQ(write->status, STATUS_SUCCESS);
    EXPECT_EQ(Bridge()->Lcr, lcr);
}

TEST_F(ModemControl, AForcedXoffHoldsAWriteUntilTheForcedXon) {
    HoldAsIfXoff(port);
    Send(IRP_MJ_WRITE, {.data = "abc"});
    RaiseTxEmpty(port);
    Service();
    EXPECT_EQ(TakeTransmitted(), "");
    ReleaseXoffHold(port);
    EXPECT_EQ(port->TxHoldReasons, 0u);
    Service();
    EXPECT_EQ(TakeTransmitted(), "abc");
}

struct HandshakeCase {
    const char* name;
    ULONG controlHandShake;
    ULONG flowReplace;
    ULONG prefill;  // of a 64-byte buffer: XoffLimit 8 (threshold 56), XonLimit 32
    ULONG presetHold;
    ULONG rxHold;
    UCHAR lines;
};

class ReceiveHandshake : public ModemControl, public testing::WithParamInterface<HandshakeCase> {};

// The handshakes are selected while the port is open, from DTR and RTS control.
TEST_P(ReceiveHandshake, SelectingItSetsTheLineFromTheBuffersFill) {
    const HandshakeCase& c = GetParam();
    Open(64);
    Prefill(c.prefill);
    // The lines as the preset holds left them.
    Locked([&] { port->RxHoldReasons = c.presetHold; });
    if (c.presetHold & RxHoldDtr) DropDtr(port); else RaiseDtr(port);
    if (c.presetHold & RxHoldRts) DropRts(port); else RaiseRts(port);
    Apply(c.controlHandShake, c.flowReplace);
    EXPECT_EQ(port->RxHoldReasons, c.rxHold);
    EXPECT_EQ(Lines(), c.lines);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, ReceiveHandshake,
    testing::Values(HandshakeCase{"DtrAboveThresholdDrops", SERIAL_DTR_HANDSHAKE, SERIAL_RTS_CONTROL, 56, 0, RxHoldDtr, McrRts},
                    HandshakeCase{"DtrBelowThresholdRaises", SERIAL_DTR_HANDSHAKE, SERIAL_RTS_CONTROL, 55, 0, 0,
                                  McrDtr | McrRts},
                    HandshakeCase{"RtsAboveThresholdDrops", SERIAL_DTR_CONTROL, SERIAL_RTS_HANDSHAKE, 60, 0, RxHoldRts, McrDtr},
                    // A hold in force stays until the buffer has drained to XonLimit...
                    HandshakeCase{"RtsHoldAboveXonLimitStays", SERIAL_DTR_CONTROL, SERIAL_RTS_HANDSHAKE, 40, RxHoldRts,
                                  RxHoldRts, McrDtr},
                    // ...and at XonLimit it is let go.
                    HandshakeCase{"RtsHoldAtXonLimitEnds", SERIAL_DTR_CONTROL, SERIAL_RTS_HANDSHAKE, 32, RxHoldRts, 0,
                                  McrDtr | McrRts},
                    HandshakeCase{"NoModesDropBothAndClearTheirHolds", 0, 0, 60, RxHoldDtr | RxHoldRts, 0, 0}),
    [](const testing::TestParamInfo<HandshakeCase>& info) { return std::string(info.param.name); });

TEST_F(ModemControl, AnUnchangedHandshakeOfAnOpenPortChangesNothing) {
    Open(64);
    Apply(SERIAL_DTR_HANDSHAKE, 0);
    Prefill(60);
    ASSERT_EQ(port->RxHoldReasons, RxHoldDtr);
    TakeBuffered();
    Apply(SERIAL_DTR_HANDSHAKE, 0);
    EXPECT_EQ(port->RxHoldReasons, RxHoldDtr);
    EXPECT_EQ(Lines(), 0);
}

TEST_F(ModemControl, ReleasingTheReceiveHandshakesAtXonLimitRaisesTheLinesAndResumesReception) {
    Open(64);
    Apply(SERIAL_DTR_HANDSHAKE, SERIAL_RTS_HANDSHAKE);
    Arrive(Pattern(60));
    Service();
    ASSERT_EQ(port->RxHoldReasons, RxHoldDtr | RxHoldRts);
    ASSERT_EQ(Lines(), 0);
    ASSERT_EQ(Bridge()->RxRing.Count, 4u);

    Consume(23);  // 33 left: above XonLimit
    EXPECT_EQ(Lines(), 0);
    Consume(1);
    EXPECT_EQ(port->RxHoldReasons, 0u);
    EXPECT_EQ(Lines(), McrDtr | McrRts);
    Service();
    EXPECT_EQ(Buffered(), Pattern(60).substr(24));
}

TEST_F(ModemControl, AutoReceiveSendsOneXoffAtTheThresholdAndOneXonAtXonLimit) {
    Open(64);
    Apply(SERIAL_DTR_CONTROL, SERIAL_RTS_CONTROL | SERIAL_AUTO_RECEIVE);
    Arrive(Pattern(57));
    Service();
    EXPECT_EQ(TakeTransmitted(), "\x13");
    Arrive("more");
    Service();
    EXPECT_EQ(TakeTransmitted(), "") << "one XOFF";

    Consume(30);
    EXPECT_EQ(TakeTransmitted(), "");
    EXPECT_EQ(port->RxHoldReasons, RxHoldXoffSent) << "held until the XON is in the transmit ring";
    EXPECT_TRUE(port->XonPending);
    Service();
    EXPECT_EQ(TakeTransmitted(), "\x11");
    EXPECT_EQ(port->RxHoldReasons, 0u);
    Consume(10);
    Service();
    EXPECT_EQ(TakeTransmitted(), "") << "one XON";
}

// Without any flow control the drain still stops at the threshold; what it left in the receive
// ring comes in once a read has made room.
TEST_F(ModemControl, BytesLeftInTheReceiveRingAtTheThresholdComeInOnceAReadMadeRoom) {
    Open(64);
    Apply(0, 0);
    Arrive(Pattern(60));
    Service();
    ASSERT_EQ(port->RxBufferCount, 56u);
    ASSERT_EQ(Bridge()->RxRing.Count, 4u);
    EXPECT_EQ(Consume(10), Pattern(10));
    Service();
    EXPECT_EQ(Bridge()->RxRing.Count, 0u);
    EXPECT_EQ(Buffered(), Pattern(60).substr(10));
}

TEST_F(ModemControl, TurningAutoTransmitOffUnderAReceivedXoffReleasesTheHoldAndAsksForAnXon) {
    Apply(SERIAL_DTR_CONTROL, SERIAL_RTS_CONTROL | SERIAL_AUTO_TRANSMIT);
    Arrive("\x13");
    Service();
    SentRequest* write = Send(IRP_MJ_WRITE, {.data = "go"});
    RaiseTxEmpty(port);
    Service();
    ASSERT_EQ(port->TxHoldReasons, TxHoldXoff);
    ASSERT_EQ(TakeTransmitted(), "");

    Apply(SERIAL_DTR_CONTROL, SERIAL_RTS_CONTROL);
    EXPECT_EQ(port->TxHoldReasons, 0u);
    Service();
    EXPECT_EQ(TakeTransmitted(), "\x11");
    RaiseTxEmpty(port);  // the transmit thread, once it has taken the XON
    Service();
    EXPECT_EQ(TakeTransmitted(), "go");
    EXPECT_EQ(write->status, STATUS_SUCCESS);
}

TEST_F(ModemControl, ACtsDropHoldsTheRestOfAWriteAndTheRiseRestartsItInTheSameRun) {
    Apply(SERIAL_DTR_CONTROL | SERIAL_CTS_HANDSHAKE, SERIAL_RTS_CONTROL);
    FillTransmitRing(3200);
    SentRequest* write = Send(IRP_MJ_WRITE, {.length = 1000});
    RaiseTxEmpty(port);
    Service();
    ASSERT_EQ(port->TxHoldReasons, TxHoldCts) << "the ring above 80 % dropped CTS";
    ASSERT_EQ(port->WriteRemaining, 744u);

    TakeTransmitted();
    ChangeMsr(port, 0, MsrCts | MsrDeltaCts);
    RaiseInterrupt(port, ModemStatusSource);
    Service();
    EXPECT_EQ(TakeTransmitted(), Pattern(1000).substr(256));
    EXPECT_EQ(write->status, STATUS_SUCCESS);
}

struct CharacterCase {
    ULONG baud;
    UCHAR lineSettings;
    ULONGLONG units;
};

TEST_F(ModemControl, CharacterTimeRoundsTheBitTimeUpAndCountsEveryBit) {
    for (const CharacterCase& c : {CharacterCase{9600, 0x03, 10420},           // 8N1: 1042 x 10
                                   CharacterCase{115200, 0x1E, 957},           // 7E2: 87 x 11
                                   CharacterCase{10000, 0x00, 7000},           // 5N1, no fraction
                                   CharacterCase{0, 0x03, 100000000},          // 0 counts as 1
                                   CharacterCase{0xFFFFFFFF, 0x03, 10}}) {     // below one unit a bit
        SCOPED_TRACE(testing::Message() << c.baud << " " << int{c.lineSettings});
        port->BaudRate = c.baud;
        port->LineSettings = c.lineSettings;
        EXPECT_EQ(Locked([&] { return CharacterTime(port); }), c.units);
    }
}

// At 9600 8N1 the lowering waits 10,420 units after the last byte went to the ring and happens
// at the first clock tick at or after that.
TEST_F(ModemControl, TransmitTogglingLowersRtsOneCharacterTimeAfterTheLastByte) {
    port->BaudRate = 9600;
    port->LineSettings = 0x03;
    Apply(SERIAL_DTR_CONTROL, SERIAL_TRANSMIT_TOGGLE);
    EXPECT_EQ(Lines(), McrDtr) << "idle: RTS down at once";
    EXPECT_EQ(port->RtsLowerAttempts, 0);

    SentRequest* write = Send(IRP_MJ_WRITE, {.data = "toggle"});
    RaiseTxEmpty(port);
    Service();
    EXPECT_EQ(TakeTransmitted(), "toggle");
    EXPECT_EQ(write->status, STATUS_SUCCESS);
    EXPECT_EQ(Lines(), McrDtr | McrRts);

    // A wait of the test thread ends on a tick too: it looks at the tick before the due one.
    const int64_t tick = machine.Options().tick;
    const int64_t due = (machine.Uptime() + 10420 + tick - 1) / tick * tick;
    PassVirtualTime(due - tick - machine.Uptime());
    EXPECT_EQ(Lines(), McrDtr | McrRts);
    PassVirtualTime(tick);
    EXPECT_EQ(machine.Uptime(), due);
    EXPECT_EQ(Lines(), McrDtr);
    EXPECT_EQ(port->RtsLowerAttempts, 0);
}

TEST_F(ModemControl, ResettingTheUartDropsOneWaitingByteClearsBreakAndReadsInterruptsAway) {
    port->LineSettings = 0x1A;
    port->BaudRate = 19200;
    Bridge()->Mcr |= 0x08;
    Locked([&] { RingPut(&Bridge()->RxRing, reinterpret_cast<const UCHAR*>("xy"), 2); });
    RaiseInterrupt(port, ModemStatusSource | TxEmptySource);
    port->ThrEmpty = FALSE;

    EXPECT_FALSE(ResetEmulatedUart(port));
    EXPECT_EQ(Bridge()->Mcr & 0x08, 0);
    EXPECT_EQ(Bridge()->RxRing.Count, 1u);
    EXPECT_EQ(Bridge()->Lcr, 0x1A);
    EXPECT_EQ(Bridge()->PendingSources, 0);
    EXPECT_TRUE(port->ThrEmpty);
}

}  // namespace
