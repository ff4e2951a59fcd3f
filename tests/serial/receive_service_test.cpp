// The receive side of the interrupt service routine: draining the USB receive ring into the
// active read or the port buffer, with the special characters, status insertion and the receive
// flow control at the XOFF threshold.
#include "serial/line_state_bits.h"
#include "serial/status_services.h"
#include "tests/serial/engine_port.h"
#include "usb/uart_registers.h"

namespace {

using namespace std::string_literals;

class ReceiveService : public EnginePortTest {};

TEST_F(ReceiveService, AFullDirectReadSwitchesBackToThePortBufferBeforeTheNextByte) {
    SentRequest* read = Send(IRP_MJ_READ, {.length = 4});
    Arrive("abcdef");
    EXPECT_TRUE(Service());

    EXPECT_EQ(read->status, STATUS_SUCCESS);
    EXPECT_EQ(read->Transferred(), "abcd");
    EXPECT_EQ(Runs(port->ReadDoneDpc), 1);
    EXPECT_EQ(port->DirectReadCount, 4u);
    EXPECT_EQ(port->RxTargetBase, port->RxBuffer);
    EXPECT_EQ(Buffered(), "ef");
    EXPECT_EQ(port->Stats.ReceivedCount, 6u);
}

struct ReceiveCase {
    const char* name;
    ULONG flowReplace;
    UCHAR dataBitsMask;
    UCHAR xoffChar;
    UCHAR escape;
    std::string arriving;
    std::string stored;
    ULONG txHold;
};

class ReceiveCases : public ReceiveService, public testing::WithParamInterface<ReceiveCase> {};

TEST_P(ReceiveCases, StoreWhatTheSettingsLetThrough) {
    const ReceiveCase& c = GetParam();
    port->Handflow.FlowReplace |= c.flowReplace;
    port->DataBitsMask = c.dataBitsMask;
    port->SerialChars.XoffChar = c.xoffChar;
    port->LsrMstEscape = c.escape;
    Arrive(c.arriving);
    EXPECT_TRUE(Service());
    EXPECT_EQ(Buffered(), c.stored);
    EXPECT_EQ(port->Stats.ReceivedCount, c.arriving.size());
    EXPECT_EQ(port->TxHoldReasons, c.txHold);
    EXPECT_EQ(Bridge()->RxRing.Count, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Bytes, ReceiveCases,
    testing::Values(
        ReceiveCase{"Plain", 0, 0xFF, 0x13, 0, "ab\x13", "ab\x13", 0},
        ReceiveCase{"XoffConsumed", SERIAL_AUTO_TRANSMIT, 0xFF, 0x13, 0, "a\x13" "b", "ab", TxHoldXoff},
        ReceiveCase{"XonReleases", SERIAL_AUTO_TRANSMIT, 0xFF, 0x13, 0, "a\x13" "b\x11" "c", "abc", 0},
        ReceiveCase{"XonEqualToXoffIsXoff", SERIAL_AUTO_TRANSMIT, 0xFF, 0x11, 0, "a\x11", "a", TxHoldXoff},
        ReceiveCase{"NullStrippedAfterTheMask", SERIAL_NULL_STRIPPING, 0x7F, 0x13, 0, "\x80" "a\0b"s, "ab", 0},
        ReceiveCase{"MaskedWithoutStripping", 0, 0x7F, 0x13, 0, "\x80" "a"s, "\0a"s, 0},
        ReceiveCase{"EscapeByteIsFollowedByZero", 0, 0xFF, 0x13, 0xFF, "a\xFF" "b", "a\xFF\0b"s, 0}),
    [](const testing::TestParamInfo<ReceiveCase>& info) { return std::string(info.param.name); });

struct ThresholdCase {
    const char* name;
    ULONG controlHandShake;
    ULONG flowReplace;
    ULONG rxHold;
    UCHAR mcr;  // DTR and RTS after the threshold
    std::string transmitted;
};

class XoffThreshold : public ReceiveService, public testing::WithParamInterface<ThresholdCase> {};

// 4096 bytes with XoffLimit 512: the byte arriving at count 3583 is stored and starts the flow
// control; the rest waits in the USB receive ring.
TEST_P(XoffThreshold, TheByteReachingItIsStoredStartsFlowControlAndEndsTheDrain) {
    const ThresholdCase& c = GetParam();
    Open(4096);
    ASSERT_EQ(port->Handflow.XoffLimit, 512);
    port->Handflow.ControlHandShake = c.controlHandShake;
    port->Handflow.FlowReplace = c.flowReplace;
    // Without an RTS mode the handflow keeps RTS low.
    if ((c.flowReplace & SERIAL_RTS_MASK) == 0) DropRts(port);
    Prefill(3583);
    Arrive("0123456789");
    EXPECT_TRUE(Service());

    EXPECT_EQ(port->RxBufferCount, 3584u);
    EXPECT_EQ(Buffered().back(), '0');
    EXPECT_EQ(Bridge()->RxRing.Count, 9u);
    EXPECT_EQ(port->RxHoldReasons, c.rxHold);
    EXPECT_EQ(Bridge()->Mcr & (McrDtr | McrRts), c.mcr);
    EXPECT_EQ(TakeTransmitted(), c.transmitted);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, XoffThreshold,
    testing::Values(ThresholdCase{"DtrHandshake", SERIAL_DTR_HANDSHAKE, 0, RxHoldDtr, 0, ""},
                    ThresholdCase{"RtsControl", SERIAL_DTR_CONTROL, SERIAL_RTS_CONTROL, RxHoldRts, McrDtr, ""},
                    ThresholdCase{"RtsHandshake", SERIAL_DTR_CONTROL, SERIAL_RTS_HANDSHAKE, RxHoldRts, McrDtr, ""},
                    ThresholdCase{"AutoReceiveSendsXoff", SERIAL_DTR_CONTROL, SERIAL_AUTO_RECEIVE, RxHoldXoffSent, McrDtr,
                                  "\x13"}),
    [](const testing::TestParamInfo<ThresholdCase>& info) { return std::string(info.param.name); });

TEST_F(ReceiveService, WhileRtsHoldsReceptionBytesStayInTheRingUntilRtsIsRaised) {
    port->RxHoldReasons = RxHoldRts;
    DropRts(port);
    Arrive("xyz");
    Service();
    EXPECT_EQ(Buffered(), "");
    EXPECT_EQ(Bridge()->RxRing.Count, 3u);

    port->RxHoldReasons = 0;
    RaiseRts(port);  // raises received data: the ring holds bytes
    Service();
    EXPECT_EQ(Buffered(), "xyz");
}

TEST_F(ReceiveService, AFullBufferLosesTheByteAndMarksThePlaceWithTheErrorCharacter) {
    Open(64);
    port->Handflow.XoffLimit = 0;
    port->Handflow.FlowReplace = SERIAL_ERROR_CHAR;
    port->Handflow.ControlHandShake = SERIAL_ERROR_ABORT;
    port->SerialChars.ErrorChar = '!';
    Prefill(64);
    Arrive("z");
    Service();
    EXPECT_EQ(Buffered(), std::string(63, '.') + "!");
    EXPECT_EQ(port->Stats.BufferOverrunErrorCount, 1u);
    EXPECT_EQ(port->LineErrors, static_cast<ULONG>(SERIAL_ERROR_QUEUEOVERRUN));
    EXPECT_EQ(Runs(port->ErrorAbortDpc), 1);
}

TEST_F(ReceiveService, Rx80FullIsReportedAtTheNearFullCount) {
    Open(4096);
    Send(IRP_MJ_DEVICE_CONTROL, {.code = IOCTL_SERIAL_SET_WAIT_MASK, .value = SERIAL_EV_RX80FULL});
    SentRequest* wait = Send(IRP_MJ_DEVICE_CONTROL, {.code = IOCTL_SERIAL_WAIT_ON_MASK});
    ASSERT_EQ(port->RxNearFullCount, 3328u);
    port->Handflow.XoffLimit = 0;
    Prefill(3326);
    Arrive("a");
    Service();
    EXPECT_EQ(wait->completions, 0);
    Arrive("b");
    Service();
    EXPECT_EQ(wait->completions, 1);
    EXPECT_EQ(wait->status, STATUS_SUCCESS);
    EXPECT_EQ(wait->Value(), static_cast<ULONG>(SERIAL_EV_RX80FULL));
    EXPECT_EQ(wait->information, sizeof(ULONG));
    EXPECT_EQ(port->WaitResultSlot, nullptr);
}

struct InsertionCase {
    const char* name;
    UCHAR lsrBits;
    ULONG flowReplace;
    UCHAR escape;
    std::string ring;
    std::string stored;
    ULONG lineErrors;
    ULONG received;
};

class LineStatusInsertion : public ReceiveService, public testing::WithParamInterface<InsertionCase> {};

// A SERIAL_STATE notification sets the LSR error bits and raises line status; the line status is
// serviced ahead of the received data.
TEST_P(LineStatusInsertion, PutsTheReportAndTheCharactersInTheData) {
    const InsertionCase& c = GetParam();
    port->Handflow.FlowReplace = c.flowReplace;
    port->LsrMstEscape = c.escape;
    port->SerialChars.ErrorChar = '?';
    port->SerialChars.BreakChar = '%';
    ChangeLsr(port, 0, c.lsrBits);
    if (!c.ring.empty()) Arrive(c.ring);
    RaiseInterrupt(port, LineStatusSource);
    EXPECT_TRUE(Service());
    EXPECT_EQ(Buffered(), c.stored);
    EXPECT_EQ(port->LineErrors, c.lineErrors);
    EXPECT_EQ(port->Stats.ReceivedCount, c.received);
}

INSTANTIATE_TEST_SUITE_P(
    Errors, LineStatusInsertion,
    testing::Values(
        InsertionCase{"ParityWithData", LsrParityError, 0, 0xFF, "xy", "\xFF\x01\x65xy", SERIAL_ERROR_PARITY, 2},
        // The error character follows the data byte; the next byte is not the one in error and stays.
        InsertionCase{"ParityWithDataAndErrorChar", LsrParityError, SERIAL_ERROR_CHAR, 0xFF, "xy",
                      "\xFF\x01\x65x?y", SERIAL_ERROR_PARITY, 2},
        InsertionCase{"ParityWithoutData", LsrParityError, 0, 0xFF, "", "\xFF\x02\x64", SERIAL_ERROR_PARITY, 0},
        InsertionCase{"OverrunReplacedByErrorChar", LsrOverrun, SERIAL_ERROR_CHAR, 0, "xy", "?y", SERIAL_ERROR_OVERRUN,
                      2},
        InsertionCase{"OverrunKeepsTheByte", LsrOverrun, 0, 0, "xy", "xy", SERIAL_ERROR_OVERRUN, 2},
        InsertionCase{"FramingAndParityOneByteReplaced", LsrParityError | LsrFramingError, SERIAL_ERROR_CHAR, 0, "xy",
                      "??y", SERIAL_ERROR_PARITY | SERIAL_ERROR_FRAMING, 2},
        InsertionCase{"BreakIgnoresParity", LsrBreak | LsrParityError, SERIAL_BREAK_CHAR, 0, "", "%", SERIAL_ERROR_BREAK,
                      0},
        InsertionCase{"BreakWithEscape", LsrBreak, SERIAL_BREAK_CHAR, 0xFF, "", "\xFF\x02\x70%", SERIAL_ERROR_BREAK, 0}),
    [](const testing::TestParamInfo<InsertionCase>& info) { return std::string(info.param.name); });

TEST_F(ReceiveService, AnInsertedErrorEndsTheDrainSoTheReportStandsWhereItHappened) {
    port->LsrMstEscape = 0xFF;
    Arrive("ab");
    ChangeLsr(port, 0, LsrFramingError);
    // The framing error is reported by the LSR read after the first byte.
    Service();
    EXPECT_EQ(Buffered(), "a\xFF\x01\x69" "b");
    EXPECT_EQ(port->Stats.FrameErrorCount, 1u);
}

}  // namespace
