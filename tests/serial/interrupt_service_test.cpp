// The service routine's entry and exit, the closed port, and the status services it shares with
// the request paths: modem status, holds, events and the line operations.
#include "serial/interrupt_service.h"
#include "serial/line_state_bits.h"
#include "serial/status_services.h"
#include "tests/serial/engine_port.h"
#include "usb/uart_registers.h"

namespace {

class InterruptService : public EnginePortTest {};

TEST_F(InterruptService, NoSourceAtEntryReturnsFalseAndLeavesTheDeferredCount) {
    EXPECT_FALSE(Service());
    EXPECT_EQ(port->DeferredCount, 1);
    EXPECT_EQ(KeReadStateEvent(&port->DeferredIdleEvent), 0);
}

// Close has taken the count's resting 1 away and waits for the event.
TEST_F(InterruptService, ARunEndingAtAZeroCountSignalsTheWaitingClose) {
    Arrive("a");
    port->DeferredCount = 0;
    EXPECT_TRUE(Service());
    EXPECT_EQ(port->DeferredCount, 0);
    EXPECT_EQ(KeReadStateEvent(&port->DeferredIdleEvent), 1);
    port->DeferredCount = 1;
}

TEST_F(InterruptService, AClosedPortAcknowledgesEverySourceAndLeavesReceivedBytesInTheRing) {
    port->IsOpen = FALSE;
    Locked([&] { RingPut(&Bridge()->RxRing, reinterpret_cast<const UCHAR*>("abc"), 3); });
    ChangeMsr(port, 0, MsrDeltaDsr | MsrDsr);
    ChangeLsr(port, 0, LsrOverrun);
    RaiseInterrupt(port, LineStatusSource | ReceivedDataSource | TxEmptySource | ModemStatusSource);
    EXPECT_TRUE(Service());

    EXPECT_EQ(ReadIir(port) & 0x01, 1);
    EXPECT_EQ(Bridge()->RxRing.Count, 3u);
    EXPECT_EQ(Bridge()->Msr, MsrCts | MsrDsr);
    EXPECT_EQ(Bridge()->Lsr & LsrOverrun, 0);
    EXPECT_TRUE(port->ThrEmpty);
    EXPECT_EQ(port->LineErrors, 0u);
}

// Close frees the buffer but leaves the receive pointers; a status insertion reached at a restart
// must not write through them.
TEST_F(InterruptService, StatusInsertionOnAClosedPortStoresNothing) {
    Open(64);
    port->IsOpen = FALSE;
    port->RxBuffer = nullptr;
    rxBuffer.clear();
    rxBuffer.shrink_to_fit();
    port->LsrMstEscape = 0xFF;
    ChangeMsr(port, 0, MsrDeltaDcd);
    Locked([&] { ServiceModemStatus(port, FALSE); });
    EXPECT_EQ(port->RxBufferCount, 0u);
}

struct ModemCase {
    const char* name;
    ULONG controlHandShake;
    UCHAR msr;
    ULONG txHold;
    ULONG events;
};

class ModemStatusCases : public InterruptService, public testing::WithParamInterface<ModemCase> {};

TEST_P(ModemStatusCases, SetHoldsAndEvents) {
    const ModemCase& c = GetParam();
    port->Handflow.ControlHandShake = c.controlHandShake;
    port->WatchMask = SERIAL_EV_CTS | SERIAL_EV_DSR | SERIAL_EV_RING | SERIAL_EV_RLSD;
    port->TxHoldReasons = TxHoldCts | TxHoldDsr | TxHoldDcd;
    ChangeMsr(port, 0xFF, c.msr);
    RaiseInterrupt(port, ModemStatusSource);
    Service();
    EXPECT_EQ(port->TxHoldReasons, c.txHold);
    EXPECT_EQ(port->EventsSeen, c.events);
    EXPECT_EQ(Bridge()->Msr & 0x0F, 0) << "the read clears the deltas";
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ModemStatusCases,
    testing::Values(ModemCase{"NoHandshakeClearsLineHolds", SERIAL_DTR_CONTROL, 0x00, 0, 0},
                    ModemCase{"CtsLow", SERIAL_CTS_HANDSHAKE, MsrDeltaCts | MsrDsr | MsrDcd, TxHoldCts, SERIAL_EV_CTS},
                    ModemCase{"DsrLow", SERIAL_DSR_HANDSHAKE, MsrDeltaDsr | MsrCts, TxHoldDsr, SERIAL_EV_DSR},
                    ModemCase{"DcdLow", SERIAL_DCD_HANDSHAKE | SERIAL_CTS_HANDSHAKE, MsrDeltaDcd | MsrCts, TxHoldDcd,
                              SERIAL_EV_RLSD},
                    ModemCase{"AllUp", SERIAL_OUT_HANDSHAKEMASK, MsrCts | MsrDsr | MsrDcd | MsrTrailingRing, 0,
                              SERIAL_EV_RING}),
    [](const testing::TestParamInfo<ModemCase>& info) { return std::string(info.param.name); });

TEST_F(InterruptService, ACtsRiseSeenOutsideTheServiceRoutineRestartsTransmission) {
    port->Handflow.ControlHandShake |= SERIAL_CTS_HANDSHAKE;
    ChangeMsr(port, MsrCts, 0);
    Send(IRP_MJ_WRITE, {.data = "xyz"});
    RaiseTxEmpty(port);
    Service();
    ASSERT_EQ(port->TxHoldReasons, TxHoldCts);
    ASSERT_EQ(TakeTransmitted(), "");

    // As IOCTL_SERIAL_GET_MODEMSTATUS reads it.
    ChangeMsr(port, 0, MsrCts | MsrDeltaCts);
    Locked([&] { ServiceModemStatus(port, FALSE); });
    EXPECT_EQ(port->TxHoldReasons, 0u);
    Service();
    EXPECT_EQ(TakeTransmitted(), "xyz");
}

TEST_F(InterruptService, ModemStatusInsertionAndDsrSensitivity) {
    port->LsrMstEscape = 0xFF;
    port->Handflow.ControlHandShake |= SERIAL_DSR_SENSITIVITY;
    ChangeMsr(port, 0, MsrDsr | MsrDeltaDsr);
    RaiseInterrupt(port, ModemStatusSource);
    Service();
    EXPECT_EQ(Buffered(), "\xFF\x03\x32");
    EXPECT_EQ(port->RxHoldReasons, 0u);

    // DSR low: received bytes are dropped while the hold lasts.
    ChangeMsr(port, MsrDsr, 0);
    Arrive("ab");
    Service();
    EXPECT_EQ(Buffered(), "\xFF\x03\x32");
    EXPECT_EQ(port->RxHoldReasons, RxHoldDsr);
    EXPECT_EQ(port->Stats.ReceivedCount, 2u);
}

TEST_F(InterruptService, LineAndReceiveEventsReachAnArmedWait) {
    Send(IRP_MJ_DEVICE_CONTROL,
         {.code = IOCTL_SERIAL_SET_WAIT_MASK, .value = SERIAL_EV_ERR | SERIAL_EV_BREAK | SERIAL_EV_RXFLAG});
    SentRequest* wait = Send(IRP_MJ_DEVICE_CONTROL, {.code = IOCTL_SERIAL_WAIT_ON_MASK});
    port->SerialChars.EventChar = '\n';
    port->Handflow.ControlHandShake |= SERIAL_ERROR_ABORT;
    ChangeLsr(port, 0, LsrFramingError | LsrBreak);
    RaiseInterrupt(port, LineStatusSource);
    Service();
    EXPECT_EQ(wait->completions, 1);
    EXPECT_EQ(wait->Value(), static_cast<ULONG>(SERIAL_EV_ERR | SERIAL_EV_BREAK));
    EXPECT_EQ(wait->information, sizeof(ULONG));
    EXPECT_EQ(Runs(port->ErrorAbortDpc), 1);

    // Seen while no wait is armed: remembered.
    Arrive("x\n");
    Service();
    EXPECT_EQ(port->EventsSeen, static_cast<ULONG>(SERIAL_EV_RXFLAG));
}

TEST_F(InterruptService, LineOperationsSwitchTheirModemControlBitAlone) {
    DropDtr(port);
    EXPECT_EQ(Bridge()->Mcr, McrRts);
    DropRts(port);
    EXPECT_EQ(Bridge()->Mcr, 0);
    Locked([&] { RaiseDtr(port); });
    EXPECT_EQ(Bridge()->Mcr, McrDtr);
    RaiseRts(port);
    EXPECT_EQ(Bridge()->Mcr, McrDtr | McrRts);
    EXPECT_EQ(Bridge()->ControlLineState, McrDtr | McrRts);
}

}  // namespace
