// The serial control requests of an open port on a loopback handset: the buffer checks, the
// refusals and what each setting does, seen in the port and on the wire.
#include <functional>
#include <string>

#include "emu/handset/handset.h"
#include "emu/handset/handset_descriptors.h"
#include "serial/line_state_bits.h"
#include "tests/serial/control_port.h"
#include "tests/support/open_port.h"
#include "tests/usb/virtual_time.h"
#include "usb/register_lock.h"
#include "usb/uart_registers.h"

namespace {

// Every control the port serves and the buffer lengths it needs.
struct Lengths {
    ULONG code;
    ULONG input;
    ULONG output;
};
constexpr Lengths ControlLengths[] = {
    {IOCTL_SERIAL_SET_BAUD_RATE, 4, 0},     {IOCTL_SERIAL_SET_LINE_CONTROL, 3, 0},
    {IOCTL_SERIAL_SET_TIMEOUTS, 20, 0},     {IOCTL_SERIAL_GET_TIMEOUTS, 0, 20},
    {IOCTL_SERIAL_SET_DTR, 0, 0},           {IOCTL_SERIAL_CLR_DTR, 0, 0},
    {IOCTL_SERIAL_RESET_DEVICE, 0, 0},      {IOCTL_SERIAL_SET_RTS, 0, 0},
    {IOCTL_SERIAL_CLR_RTS, 0, 0},           {IOCTL_SERIAL_GET_WAIT_MASK, 0, 4},
    {IOCTL_SERIAL_GET_BAUD_RATE, 0, 4},     {IOCTL_SERIAL_GET_LINE_CONTROL, 0, 3},
    {IOCTL_SERIAL_GET_CHARS, 0, 6},         {IOCTL_SERIAL_SET_CHARS, 6, 0},
    {IOCTL_SERIAL_GET_HANDFLOW, 0, 16},     {IOCTL_SERIAL_GET_MODEMSTATUS, 0, 4},
    {IOCTL_SERIAL_GET_COMMSTATUS, 0, 20},   {IOCTL_SERIAL_GET_PROPERTIES, 0, 64},
    {IOCTL_SERIAL_GET_DTRRTS, 0, 4},        {IOCTL_SERIAL_LSRMST_INSERT, 1, 0},
    {IOCTL_SERIAL_CONFIG_SIZE, 0, 4},       {IOCTL_SERIAL_GET_STATS, 0, 24},
    {IOCTL_SERIAL_CLEAR_STATS, 0, 0},       {IOCTL_SERIAL_GET_MODEM_CONTROL, 0, 4},
    {IOCTL_SERIAL_SET_MODEM_CONTROL, 4, 0}, {IOCTL_SERIAL_SET_FIFO_CONTROL, 4, 0},
    {IOCTL_SERIAL_SET_BREAK_ON, 0, 0},      {IOCTL_SERIAL_SET_BREAK_OFF, 0, 0},
    {IOCTL_SERIAL_SET_XOFF, 0, 0},          {IOCTL_SERIAL_SET_XON, 0, 0},
    {IOCTL_SERIAL_SET_HANDFLOW, 16, 0},     {IOCTL_SERIAL_PURGE, 4, 0},
    {IOCTL_SERIAL_SET_WAIT_MASK, 4, 0},     {IOCTL_SERIAL_WAIT_ON_MASK, 0, 4},
    {IOCTL_SERIAL_IMMEDIATE_CHAR, 1, 0},     {IOCTL_SERIAL_SET_QUEUE_SIZE, 8, 0},
    {IOCTL_SERIAL_XOFF_COUNTER, 12, 0},
};

std::string Hex(ULONG code) {
    char text[16];
    snprintf(text, sizeof(text), "0x%06X", code);
    return text;
}

SERIAL_LINE_CONTROL Line(UCHAR stopBits, UCHAR parity, UCHAR wordLength) { return {stopBits, parity, wordLength}; }

SERIAL_HANDFLOW Flow(ULONG control, ULONG replace, LONG xon, LONG xoff) { return {control, replace, xon, xoff}; }

SERIAL_TIMEOUTS Timeouts(ULONG interval, ULONG multiplier, ULONG constant) { return {interval, multiplier, constant, 0, 0}; }

class DeviceControlTest : public ControlPortTest {
protected:
    // Everything a refused request must leave as it was: the settings, the lines and what went
    // to the handset.
    std::vector<UCHAR> State() {
        std::vector<UCHAR> state;
        auto add = [&](const auto& field) {
            const auto* bytes = reinterpret_cast<const UCHAR*>(&field);
            state.insert(state.end(), bytes, bytes + sizeof(field));
        };
        // Taken as the driver takes them: the port's fields under the ServiceLock, the emulated
        // registers under theirs.
        Change([&](PortExtension* p) {
            add(p->BaudRate), add(p->LineSettings), add(p->DataBitsMask), add(p->TimeoutSettings);
            add(p->SerialChars), add(p->Handflow), add(p->LsrMstEscape), add(p->WatchMask), add(p->Stats);
            add(p->LineErrors), add(p->TxHoldReasons), add(p->RxHoldReasons), add(p->QueuedCharCount);
            add(p->Bridge->TxRing.Size);
        });
        const KIRQL irql = LockRegisters(Port());
        add(Bridge()->Mcr), add(Bridge()->Lcr), add(Bridge()->LineCoding);
        UnlockRegisters(Port(), irql);
        const size_t classRequests = handset->ClassRequests().size();
        add(classRequests);
        return state;
    }

    // The settings the service routine reads, changed as a request of another kind would.
    template <typename Body>
    void Change(Body body) {
        const KIRQL irql = KfAcquireSpinLock(&Port()->ServiceLock);
        body(Port());
        KfReleaseSpinLock(&Port()->ServiceLock, irql);
    }

    // Lets the notification reader and the interrupt thread take a change of the handset's lines.
    void SerialState(uint16_t state) {
        handset->SetSerialState(state);
        PassVirtualTime(20 * kMs);
    }
};

TEST_F(DeviceControlTest, ShortBuffersAreRefusedBeforeAnythingChanges) {
    for (const Lengths& lengths : ControlLengths) {
        SCOPED_TRACE(Hex(lengths.code));
        if (lengths.input != 0) {
            const std::vector<UCHAR> before = State();
            SentControl* sent = Call(lengths.code, std::vector<UCHAR>(lengths.input - 1, 0x7F), lengths.output);
            EXPECT_EQ(sent->returned, STATUS_BUFFER_TOO_SMALL);
            EXPECT_EQ(sent->status, STATUS_BUFFER_TOO_SMALL);
            EXPECT_EQ(sent->information, 0u);
            EXPECT_EQ(State(), before);
        }
        if (lengths.output != 0) {
            const std::vector<UCHAR> before = State();
            SentControl* sent = Call(lengths.code, std::vector<UCHAR>(lengths.input, 0), lengths.output - 1);
            EXPECT_EQ(sent->status, STATUS_BUFFER_TOO_SMALL);
            EXPECT_EQ(sent->information, 0u);
            EXPECT_EQ(State(), before);
        }
    }
}

TEST_F(DeviceControlTest, AClosedPortRefusesEveryControlWithoutCountingIt) {
    ASSERT_EQ(com->file->Close(), STATUS_SUCCESS);
    const LONG pending = Pending();
    std::vector<ULONG> codes{IOCTL_SERIAL_GET_COMMCONFIG, 0x1B00FC};
    for (const Lengths& lengths : ControlLengths) codes.push_back(lengths.code);
    for (ULONG code : codes) {
        SCOPED_TRACE(Hex(code));
        SentControl* sent = Call(code, std::vector<UCHAR>(64, 0), 64);
        EXPECT_EQ(sent->returned, STATUS_INVALID_DEVICE_REQUEST);
        EXPECT_EQ(sent->status, STATUS_INVALID_DEVICE_REQUEST);
        EXPECT_EQ(sent->information, 0u);
        EXPECT_EQ(Pending(), pending);
    }
}

// A request's value, refused or taken: the status, the Information and, for a refusal, the
// port's state unchanged.
struct ValueCase {
    const char* name;
    ULONG code;
    std::vector<UCHAR> input;
    ULONG outputLength;
    NTSTATUS status;
    ULONG_PTR information;
    std::function<void(PortExtension*)> before = nullptr;  // under the ServiceLock
};

TEST_F(DeviceControlTest, ValuesRefusedAndTaken) {
    auto escape = [](UCHAR byte) { return [byte](PortExtension* p) { p->LsrMstEscape = byte; }; };
    auto dtrMode = [](ULONG mode) { return [mode](PortExtension* p) { p->Handflow.ControlHandShake = mode; }; };
    auto rtsMode = [](ULONG mode) { return [mode](PortExtension* p) { p->Handflow.FlowReplace = mode; }; };
    const SERIAL_CHARS chars{0x1A, 0x3F, 0x00, 0x7E, 0x11, 0x13};
    const ValueCase cases[] = {
        {"5 data bits, 1.5 stop", IOCTL_SERIAL_SET_LINE_CONTROL, Bytes(Line(STOP_BITS_1_5, NO_PARITY, 5)), 0,
         STATUS_SUCCESS, 0},
        {"5 data bits, 2 stop", IOCTL_SERIAL_SET_LINE_CONTROL, Bytes(Line(STOP_BITS_2, NO_PARITY, 5)), 0,
         STATUS_INVALID_PARAMETER, 0},
        {"6 data bits, 1.5 stop", IOCTL_SERIAL_SET_LINE_CONTROL, Bytes(Line(STOP_BITS_1_5, NO_PARITY, 6)), 0,
         STATUS_INVALID_PARAMETER, 0},
        {"stop bits 3", IOCTL_SERIAL_SET_LINE_CONTROL, Bytes(Line(3, NO_PARITY, 8)), 0, STATUS_INVALID_PARAMETER, 0},
        {"parity 5", IOCTL_SERIAL_SET_LINE_CONTROL, Bytes(Line(STOP_BIT_1, 5, 8)), 0, STATUS_INVALID_PARAMETER, 0},
        {"4 data bits", IOCTL_SERIAL_SET_LINE_CONTROL, Bytes(Line(STOP_BIT_1, NO_PARITY, 4)), 0,
         STATUS_INVALID_PARAMETER, 0},
        {"9 data bits", IOCTL_SERIAL_SET_LINE_CONTROL, Bytes(Line(STOP_BIT_1, NO_PARITY, 9)), 0,
         STATUS_INVALID_PARAMETER, 0},
        {"three read timeouts MAXULONG", IOCTL_SERIAL_SET_TIMEOUTS, Bytes(Timeouts(MAXULONG, MAXULONG, MAXULONG)), 0,
         STATUS_INVALID_PARAMETER, 0},
        {"two read timeouts MAXULONG", IOCTL_SERIAL_SET_TIMEOUTS, Bytes(Timeouts(MAXULONG, MAXULONG, 100)), 0,
         STATUS_SUCCESS, 0},
        {"SET_DTR under DTR handshake", IOCTL_SERIAL_SET_DTR, {}, 0, STATUS_INVALID_PARAMETER, 0,
         dtrMode(SERIAL_DTR_HANDSHAKE)},
        {"CLR_DTR under DTR handshake", IOCTL_SERIAL_CLR_DTR, {}, 0, STATUS_INVALID_PARAMETER, 0,
         dtrMode(SERIAL_DTR_HANDSHAKE)},
        {"CLR_DTR under DTR control", IOCTL_SERIAL_CLR_DTR, {}, 0, STATUS_SUCCESS, 0},
        {"SET_RTS under RTS handshake", IOCTL_SERIAL_SET_RTS, {}, 0, STATUS_INVALID_PARAMETER, 0,
         rtsMode(SERIAL_RTS_HANDSHAKE)},
        {"CLR_RTS under transmit toggling", IOCTL_SERIAL_CLR_RTS, {}, 0, STATUS_INVALID_PARAMETER, 0,
         rtsMode(SERIAL_TRANSMIT_TOGGLE)},
        {"CLR_RTS under RTS control", IOCTL_SERIAL_CLR_RTS, {}, 0, STATUS_SUCCESS, 0},
        {"XON the status escape", IOCTL_SERIAL_SET_CHARS, Bytes(chars), 0, STATUS_INVALID_PARAMETER, 0, escape(0x11)},
        {"XOFF the status escape", IOCTL_SERIAL_SET_CHARS, Bytes(chars), 0, STATUS_INVALID_PARAMETER, 0, escape(0x13)},
        {"chars apart from the escape", IOCTL_SERIAL_SET_CHARS, Bytes(chars), 0, STATUS_SUCCESS, 0, escape(0xFF)},
        {"escape equal to XON", IOCTL_SERIAL_LSRMST_INSERT, {0x11}, 0, STATUS_INVALID_PARAMETER, 0},
        {"escape equal to XOFF", IOCTL_SERIAL_LSRMST_INSERT, {0x13}, 0, STATUS_INVALID_PARAMETER, 0},
        {"escape with error characters", IOCTL_SERIAL_LSRMST_INSERT, {0xFF}, 0, STATUS_INVALID_PARAMETER, 0,
         rtsMode(SERIAL_RTS_CONTROL | SERIAL_ERROR_CHAR)},
        {"escape off with error characters", IOCTL_SERIAL_LSRMST_INSERT, {0x00}, 0, STATUS_SUCCESS, 0,
         rtsMode(SERIAL_RTS_CONTROL | SERIAL_ERROR_CHAR)},
        {"escape taken", IOCTL_SERIAL_LSRMST_INSERT, {0xFF}, 0, STATUS_SUCCESS, 0},
        {"GET_COMMCONFIG", IOCTL_SERIAL_GET_COMMCONFIG, {}, 64, STATUS_INVALID_PARAMETER, 0},
        {"SET_COMMCONFIG", IOCTL_SERIAL_SET_COMMCONFIG, std::vector<UCHAR>(64, 0), 0, STATUS_INVALID_PARAMETER, 0},
        {"an unknown code", 0x1B00FC, std::vector<UCHAR>(64, 0), 64, STATUS_INVALID_PARAMETER, 0},
        {"a code outside the serial range", 0x2D0004, {}, 0, STATUS_INVALID_PARAMETER, 0},
        {"XoffLimit the buffer size", IOCTL_SERIAL_SET_HANDFLOW,
         Bytes(Flow(SERIAL_DTR_CONTROL, SERIAL_RTS_CONTROL, 0, static_cast<LONG>(bufferSize))), 0, STATUS_SUCCESS, 0},
        {"XoffLimit above the buffer size", IOCTL_SERIAL_SET_HANDFLOW,
         Bytes(Flow(SERIAL_DTR_CONTROL, SERIAL_RTS_CONTROL, 0, static_cast<LONG>(bufferSize) + 1)), 0, STATUS_INVALID_PARAMETER, 0},
        {"XonLimit above the buffer size", IOCTL_SERIAL_SET_HANDFLOW,
         Bytes(Flow(SERIAL_DTR_CONTROL, SERIAL_RTS_CONTROL, static_cast<LONG>(bufferSize) + 1, 0)), 0, STATUS_INVALID_PARAMETER, 0},
        {"XonLimit negative", IOCTL_SERIAL_SET_HANDFLOW, Bytes(Flow(SERIAL_DTR_CONTROL, SERIAL_RTS_CONTROL, -1, 0)), 0,
         STATUS_INVALID_PARAMETER, 0},
        {"XoffLimit negative", IOCTL_SERIAL_SET_HANDFLOW, Bytes(Flow(SERIAL_DTR_CONTROL, SERIAL_RTS_CONTROL, 0, -1)),
         0, STATUS_INVALID_PARAMETER, 0},
        {"an invalid handshake bit", IOCTL_SERIAL_SET_HANDFLOW, Bytes(Flow(SERIAL_DTR_CONTROL | 0x04, 0, 0, 0)), 0,
         STATUS_INVALID_PARAMETER, 0},
        {"an invalid flow bit", IOCTL_SERIAL_SET_HANDFLOW, Bytes(Flow(SERIAL_DTR_CONTROL, 0x20, 0, 0)), 0,
         STATUS_INVALID_PARAMETER, 0},
        {"DTR mode 3", IOCTL_SERIAL_SET_HANDFLOW, Bytes(Flow(SERIAL_DTR_MASK, 0, 0, 0)), 0, STATUS_INVALID_PARAMETER, 0},
        {"error characters with status insertion", IOCTL_SERIAL_SET_HANDFLOW,
         Bytes(Flow(SERIAL_DTR_CONTROL, SERIAL_RTS_CONTROL | SERIAL_ERROR_CHAR, 0, 0)), 0, STATUS_INVALID_PARAMETER,
         0, escape(0xFF)},
        {"error abort taken", IOCTL_SERIAL_SET_HANDFLOW,
         Bytes(Flow(SERIAL_DTR_CONTROL | SERIAL_ERROR_ABORT, SERIAL_RTS_CONTROL, 10, 10)), 0, STATUS_SUCCESS, 0},
        {"wait mask SERIAL_EV_EVENT2", IOCTL_SERIAL_SET_WAIT_MASK, Bytes(ULONG{SERIAL_EV_EVENT2}), 0, STATUS_SUCCESS, 0},
        {"wait mask 0x2000", IOCTL_SERIAL_SET_WAIT_MASK, Bytes(ULONG{0x2000}), 0, STATUS_INVALID_PARAMETER, 0},
        {"wait mask 0x80000000", IOCTL_SERIAL_SET_WAIT_MASK, Bytes(ULONG{0x80000000}), 0, STATUS_INVALID_PARAMETER, 0},
        {"purge mask 0", IOCTL_SERIAL_PURGE, Bytes(ULONG{0}), 0, STATUS_INVALID_PARAMETER, 0},
        {"purge mask 0x10", IOCTL_SERIAL_PURGE, Bytes(ULONG{0x10}), 0, STATUS_INVALID_PARAMETER, 0},
        {"purge mask 0x8000000F", IOCTL_SERIAL_PURGE, Bytes(ULONG{0x8000000F}), 0, STATUS_INVALID_PARAMETER, 0},
        {"purge mask 0x0F", IOCTL_SERIAL_PURGE, Bytes(ULONG{0x0F}), 0, STATUS_SUCCESS, 0},
        {"CONFIG_SIZE", IOCTL_SERIAL_CONFIG_SIZE, {}, 4, STATUS_SUCCESS, 4},
        {"RESET_DEVICE", IOCTL_SERIAL_RESET_DEVICE, {}, 0, STATUS_SUCCESS, 0},
        {"SET_FIFO_CONTROL", IOCTL_SERIAL_SET_FIFO_CONTROL, {0xC7, 0, 0, 0}, 0, STATUS_SUCCESS, 0},
    };
    for (const ValueCase& c : cases) {
        SCOPED_TRACE(c.name);
        const SERIAL_HANDFLOW handflow = Port()->Handflow;
        if (c.before) Change(c.before);
        const std::vector<UCHAR> before = State();
        SentControl* sent = Call(c.code, c.input, c.outputLength);
        EXPECT_EQ(sent->returned, c.status);
        EXPECT_EQ(sent->status, c.status);
        EXPECT_EQ(sent->information, c.information);
        if (c.status != STATUS_SUCCESS) {
            EXPECT_EQ(State(), before);
        }
        Change([&](PortExtension* p) {
            p->Handflow = handflow;
            p->LsrMstEscape = 0;
        });
    }
}

TEST_F(DeviceControlTest, LineControlReachesTheHandsetAndKeepsABreak) {
    Set(IOCTL_SERIAL_SET_LINE_CONTROL, Line(STOP_BITS_1_5, ODD_PARITY, 5));
    std::vector<uint8_t> coding = handset->LineCoding();
    EXPECT_EQ(coding[4], 1);  // 1.5 stop bits
    EXPECT_EQ(coding[5], 1);  // odd
    EXPECT_EQ(coding[6], 5);
    EXPECT_EQ(Port()->DataBitsMask, 0x1F);

    Change([](PortExtension* p) { p->LineSettings |= 0x40; });
    Set(IOCTL_SERIAL_SET_LINE_CONTROL, Line(STOP_BITS_2, SPACE_PARITY, 7));
    EXPECT_EQ(Port()->LineSettings, 0x40 | 0x04 | 0x38 | 0x02);
    EXPECT_EQ(Port()->DataBitsMask, 0x7F);
    coding = handset->LineCoding();
    EXPECT_EQ(coding[4], 2);
    EXPECT_EQ(coding[5], 4);
    EXPECT_EQ(coding[6], 7);

    const auto line = Get<SERIAL_LINE_CONTROL>(IOCTL_SERIAL_GET_LINE_CONTROL);
    EXPECT_EQ(line.StopBits, STOP_BITS_2);
    EXPECT_EQ(line.Parity, SPACE_PARITY);
    EXPECT_EQ(line.WordLength, 7);
}

TEST_F(DeviceControlTest, AnyBaudRateIsTakenAndSent) {
    for (ULONG rate : {250000u, 110u, 921600u}) {
        SCOPED_TRACE(rate);
        Set(IOCTL_SERIAL_SET_BAUD_RATE, SERIAL_BAUD_RATE{rate});
        const std::vector<uint8_t> coding = handset->LineCoding();
        EXPECT_EQ(coding[0] | coding[1] << 8 | coding[2] << 16 | static_cast<ULONG>(coding[3]) << 24, rate);
        EXPECT_EQ(Get<SERIAL_BAUD_RATE>(IOCTL_SERIAL_GET_BAUD_RATE).BaudRate, rate);
    }
}

TEST_F(DeviceControlTest, SettingsReadBackAsSet) {
    const SERIAL_TIMEOUTS timeouts{10, 20, 30, 40, 50};
    Set(IOCTL_SERIAL_SET_TIMEOUTS, timeouts);
    const auto readTimeouts = Get<SERIAL_TIMEOUTS>(IOCTL_SERIAL_GET_TIMEOUTS);
    EXPECT_EQ(Bytes(readTimeouts), Bytes(timeouts));

    const SERIAL_CHARS chars{0x1A, 0x3F, 0x21, 0x7E, 0x05, 0x06};
    Set(IOCTL_SERIAL_SET_CHARS, chars);
    EXPECT_EQ(Bytes(Get<SERIAL_CHARS>(IOCTL_SERIAL_GET_CHARS)), Bytes(chars));

    Set(IOCTL_SERIAL_SET_LINE_CONTROL, Line(STOP_BIT_1, EVEN_PARITY, 6));
    const auto line = Get<SERIAL_LINE_CONTROL>(IOCTL_SERIAL_GET_LINE_CONTROL);
    EXPECT_EQ(Bytes(line), Bytes(Line(STOP_BIT_1, EVEN_PARITY, 6)));

    Set(IOCTL_SERIAL_SET_BAUD_RATE, SERIAL_BAUD_RATE{19200});
    EXPECT_EQ(Get<SERIAL_BAUD_RATE>(IOCTL_SERIAL_GET_BAUD_RATE).BaudRate, 19200u);
}

TEST_F(DeviceControlTest, ModemLinesGoToTheHandsetAndComeBack) {
    Set(IOCTL_SERIAL_CLR_DTR);
    EXPECT_FALSE(handset->Dtr());
    EXPECT_TRUE(handset->Rts());
    EXPECT_EQ(Get<ULONG>(IOCTL_SERIAL_GET_DTRRTS), SERIAL_RTS_STATE);

    Set(IOCTL_SERIAL_SET_DTR);
    Set(IOCTL_SERIAL_CLR_RTS);
    EXPECT_TRUE(handset->Dtr());
    EXPECT_FALSE(handset->Rts());
    EXPECT_EQ(Get<ULONG>(IOCTL_SERIAL_GET_DTRRTS), SERIAL_DTR_STATE);

    // The whole MCR: DTR, RTS and OUT2 up; only the two lines go to the handset.
    Set(IOCTL_SERIAL_SET_MODEM_CONTROL, ULONG{0x0B});
    EXPECT_TRUE(handset->Dtr());
    EXPECT_TRUE(handset->Rts());
    EXPECT_EQ(Get<ULONG>(IOCTL_SERIAL_GET_MODEM_CONTROL), 0x0Bu);
    Set(IOCTL_SERIAL_SET_MODEM_CONTROL, ULONG{0x100});
    EXPECT_FALSE(handset->Dtr());
    EXPECT_FALSE(handset->Rts());
    EXPECT_EQ(Get<ULONG>(IOCTL_SERIAL_GET_MODEM_CONTROL), 0u);
}

TEST_F(DeviceControlTest, ModemStatusShowsTheHandsetsLinesWithTheirChanges) {
    SerialState(0x03);  // DCD and DSR
    EXPECT_EQ(Get<ULONG>(IOCTL_SERIAL_GET_MODEMSTATUS), static_cast<ULONG>(MsrCts | MsrDsr | MsrDcd));
    SerialState(0x01);
    EXPECT_EQ(Get<ULONG>(IOCTL_SERIAL_GET_MODEMSTATUS), static_cast<ULONG>(MsrCts | MsrDcd));
    // A change the service routine has not seen yet comes with its delta, which the read takes.
    ChangeMsr(Port(), 0, MsrRing);
    ChangeMsr(Port(), MsrRing, MsrTrailingRing);
    EXPECT_EQ(Get<ULONG>(IOCTL_SERIAL_GET_MODEMSTATUS), static_cast<ULONG>(MsrCts | MsrDcd | MsrTrailingRing));
    EXPECT_EQ(Get<ULONG>(IOCTL_SERIAL_GET_MODEMSTATUS), static_cast<ULONG>(MsrCts | MsrDcd));
}

TEST_F(DeviceControlTest, CommStatusReportsErrorsOnceWithHoldsAndQueues) {
    SerialState(0x50);  // framing and overrun
    Change([](PortExtension* p) {
        p->TxHoldReasons = TxHoldCts | TxHoldXoff | TxHoldBreak;
        p->RxHoldReasons = RxHoldDsr | RxHoldXoffSent;
        p->QueuedCharCount = 7;
        p->ImmediatePending = TRUE;
    });
    handset->SendToHost("abc");
    PassVirtualTime(200 * kMs);

    const auto first = Get<SERIAL_STATUS>(IOCTL_SERIAL_GET_COMMSTATUS);
    EXPECT_EQ(first.Errors, static_cast<ULONG>(SERIAL_ERROR_FRAMING | SERIAL_ERROR_OVERRUN));
    EXPECT_EQ(first.HoldReasons, static_cast<ULONG>(SERIAL_TX_WAITING_FOR_CTS | SERIAL_TX_WAITING_FOR_XON |
                                                    SERIAL_TX_WAITING_ON_BREAK | SERIAL_RX_WAITING_FOR_DSR |
                                                    SERIAL_TX_WAITING_XOFF_SENT));
    EXPECT_EQ(first.AmountInInQueue, Port()->RxBufferCount);
    EXPECT_GE(first.AmountInInQueue, 3u);
    EXPECT_EQ(first.AmountInOutQueue, 7u);
    EXPECT_FALSE(first.EofReceived);
    EXPECT_TRUE(first.WaitForImmediate);
    EXPECT_EQ(Get<SERIAL_STATUS>(IOCTL_SERIAL_GET_COMMSTATUS).Errors, 0u);
    Change([](PortExtension* p) {
        p->TxHoldReasons = 0;
        p->RxHoldReasons = 0;
        p->QueuedCharCount = 0;
        p->ImmediatePending = FALSE;
    });
}

TEST_F(DeviceControlTest, PropertiesDescribeThePort) {
    Port()->SettableBaudMask = 0x46B70;
    const auto properties = Get<SERIAL_COMMPROP>(IOCTL_SERIAL_GET_PROPERTIES);
    static_assert(sizeof(SERIAL_COMMPROP) == 64);
    EXPECT_EQ(properties.PacketLength, 64);
    EXPECT_EQ(properties.PacketVersion, 2);
    EXPECT_EQ(properties.ServiceMask, 1u);
    EXPECT_EQ(properties.Reserved1, 0u);
    EXPECT_EQ(properties.MaxTxQueue, 0u);
    EXPECT_EQ(properties.MaxRxQueue, 0u);
    EXPECT_EQ(properties.MaxBaud, 0x10000000u);
    EXPECT_EQ(properties.ProvSubType, 1u);
    EXPECT_EQ(properties.ProvCapabilities, 0xFFu);
    EXPECT_EQ(properties.SettableParams, 0x7Fu);
    EXPECT_EQ(properties.SettableBaud, 0x46B70u);
    EXPECT_EQ(properties.SettableData, 0x000F);
    EXPECT_EQ(properties.SettableStopParity, 0x1F07);
    EXPECT_EQ(properties.CurrentTxQueue, 0u);
    EXPECT_EQ(properties.CurrentRxQueue, bufferSize);
    EXPECT_EQ(properties.ProvSpec1, 0u);
    EXPECT_EQ(properties.ProvSpec2, 0u);
    EXPECT_EQ(properties.ProvChar[0], 0);
}

TEST_F(DeviceControlTest, StatisticsCountTrafficAndClear) {
    handset->SendToHost("hello");
    PassVirtualTime(200 * kMs);
    EXPECT_EQ(Get<SERIALPERF_STATS>(IOCTL_SERIAL_GET_STATS).ReceivedCount, 5u);
    Set(IOCTL_SERIAL_CLEAR_STATS);
    EXPECT_EQ(Bytes(Get<SERIALPERF_STATS>(IOCTL_SERIAL_GET_STATS)), Bytes(SERIALPERF_STATS{}));
}

TEST_F(DeviceControlTest, ErrorAbortRefusesAllButCommStatus) {
    Change([](PortExtension* p) {
        p->Handflow.ControlHandShake |= SERIAL_ERROR_ABORT;
        p->LineErrors = SERIAL_ERROR_PARITY;
    });
    SentControl* refused = Call(IOCTL_SERIAL_GET_BAUD_RATE, {}, 4);
    EXPECT_EQ(refused->status, STATUS_CANCELLED);
    EXPECT_EQ(refused->information, 0u);
    EXPECT_EQ(Get<SERIAL_STATUS>(IOCTL_SERIAL_GET_COMMSTATUS).Errors, static_cast<ULONG>(SERIAL_ERROR_PARITY));
    EXPECT_EQ(Call(IOCTL_SERIAL_GET_BAUD_RATE, {}, 4)->status, STATUS_SUCCESS);
    Change([](PortExtension* p) { p->Handflow.ControlHandShake &= ~SERIAL_ERROR_ABORT; });
}

TEST_F(DeviceControlTest, HandshakeReadsBackAndGuardsItsLines) {
    const SERIAL_HANDFLOW handflow =
        Flow(SERIAL_DTR_HANDSHAKE | SERIAL_CTS_HANDSHAKE, SERIAL_RTS_HANDSHAKE | SERIAL_AUTO_TRANSMIT, 100, 200);
    Set(IOCTL_SERIAL_SET_HANDFLOW, handflow);
    EXPECT_EQ(Bytes(Get<SERIAL_HANDFLOW>(IOCTL_SERIAL_GET_HANDFLOW)), Bytes(handflow));
    // The port buffer is empty: both lines stay up for the peer to send.
    EXPECT_TRUE(handset->Dtr());
    EXPECT_TRUE(handset->Rts());
    EXPECT_EQ(Call(IOCTL_SERIAL_CLR_DTR)->status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Call(IOCTL_SERIAL_SET_RTS)->status, STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(handset->Dtr());

    Set(IOCTL_SERIAL_SET_HANDFLOW, Flow(0, 0, 0, 0));
    EXPECT_FALSE(handset->Dtr());
    EXPECT_FALSE(handset->Rts());
}

TEST_F(DeviceControlTest, QueueSizesGrowTheBuffersTheirWay) {
    // A small transmit ring is never below 1024 bytes; a large one never above 64 KiB, so that its
    // fill marks stay in range.
    Set(IOCTL_SERIAL_SET_QUEUE_SIZE, SERIAL_QUEUE_SIZE{0, 100});
    EXPECT_EQ(Bridge()->TxRing.Size, 1024u);
    Set(IOCTL_SERIAL_SET_QUEUE_SIZE, SERIAL_QUEUE_SIZE{0, 0xFFFFFFF0});
    EXPECT_EQ(Bridge()->TxRing.Size, 65536u);

    // A receive buffer no larger than the one in use: done at once, nothing changes.
    SentControl* smaller = Call(IOCTL_SERIAL_SET_QUEUE_SIZE, Bytes(SERIAL_QUEUE_SIZE{bufferSize, 4096}));
    EXPECT_EQ(smaller->returned, STATUS_SUCCESS);
    EXPECT_EQ(Port()->RxBufferSize, bufferSize);
    EXPECT_EQ(Bridge()->TxRing.Size, 4096u);

    // Larger: the held bytes move into the new buffer between reads.
    handset->SendToHost("kept");
    PassVirtualTime(200 * kMs);
    Set(IOCTL_SERIAL_SET_QUEUE_SIZE, SERIAL_QUEUE_SIZE{2 * bufferSize, 4096});
    EXPECT_EQ(Port()->RxBufferSize, 2 * bufferSize);
    EXPECT_EQ(Get<SERIAL_COMMPROP>(IOCTL_SERIAL_GET_PROPERTIES).CurrentRxQueue, 2 * bufferSize);
    EXPECT_EQ(TakePortBuffer(Port()), "kept");

    // More than the pool can give: refused, the buffer stays.
    SentControl* huge = Call(IOCTL_SERIAL_SET_QUEUE_SIZE, Bytes(SERIAL_QUEUE_SIZE{0x80000000, 4096}));
    EXPECT_EQ(huge->status, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(Port()->RxBufferSize, 2 * bufferSize);
}

TEST_F(DeviceControlTest, AnXoffCounterOfZeroIsRefusedAndOneCountsReceivedBytes) {
    for (LONG counter : {0, -1}) {
        SCOPED_TRACE(counter);
        SentControl* refused = Call(IOCTL_SERIAL_XOFF_COUNTER, Bytes(SERIAL_XOFF_COUNTER{0, counter, 0x13}));
        EXPECT_EQ(refused->status, STATUS_INVALID_PARAMETER);
        EXPECT_EQ(Port()->QueuedCharCount, 0u);
    }
    SentControl* counting = Start(IOCTL_SERIAL_XOFF_COUNTER, Bytes(SERIAL_XOFF_COUNTER{0, 3, 0x13}), 0);
    EXPECT_EQ(counting->returned, STATUS_PENDING);
    PassVirtualTime(150 * kMs);
    EXPECT_EQ(handset->Received(), std::vector<uint8_t>{0x13});
    EXPECT_FALSE(counting->done);
    handset->SendToHost("abc");
    ASSERT_TRUE(WaitFor(counting));
    EXPECT_EQ(counting->status, STATUS_SUCCESS);
}

TEST_F(DeviceControlTest, CommStatusLeavesOutWhatTheActiveWriteHandedOn) {
    // The transmit thread's transfer is held, so the ring fills and CTS drops under the CTS
    // handshake: the write stops part way.
    Set(IOCTL_SERIAL_SET_HANDFLOW, SERIAL_HANDFLOW{SERIAL_DTR_CONTROL | SERIAL_CTS_HANDSHAKE, SERIAL_RTS_CONTROL, 0, 0});
    handset->HoldEndpoint(emu::handset::kBulkOutEndpoint, true);
    SentControl* write = StartWrite(std::string(8000, 'w'));
    SentControl* queued = StartWrite(std::string(50, 'q'));
    PassVirtualTime(50 * kMs);
    ASSERT_FALSE(write->done);
    const ULONG remaining = Port()->WriteRemaining;
    ASSERT_GT(remaining, 0u);
    ASSERT_LT(remaining, 8000u);
    EXPECT_EQ(Get<SERIAL_STATUS>(IOCTL_SERIAL_GET_COMMSTATUS).AmountInOutQueue, remaining + 50);
    EXPECT_EQ(Get<SERIAL_STATUS>(IOCTL_SERIAL_GET_COMMSTATUS).HoldReasons, static_cast<ULONG>(SERIAL_TX_WAITING_FOR_CTS));
    handset->HoldEndpoint(emu::handset::kBulkOutEndpoint, false);
    ASSERT_TRUE(WaitFor(write));
    ASSERT_TRUE(WaitFor(queued));
    EXPECT_EQ(Get<SERIAL_STATUS>(IOCTL_SERIAL_GET_COMMSTATUS).AmountInOutQueue, 0u);
}

TEST_F(DeviceControlTest, AWaitEndsWithTheHandsetsLineChange) {
    Set(IOCTL_SERIAL_SET_WAIT_MASK, ULONG{SERIAL_EV_DSR | SERIAL_EV_RLSD});
    EXPECT_EQ(Get<ULONG>(IOCTL_SERIAL_GET_WAIT_MASK), static_cast<ULONG>(SERIAL_EV_DSR | SERIAL_EV_RLSD));
    SentControl* wait = Start(IOCTL_SERIAL_WAIT_ON_MASK, {}, sizeof(ULONG));
    EXPECT_EQ(wait->returned, STATUS_PENDING);
    PassVirtualTime(100 * kMs);
    EXPECT_FALSE(wait->done);
    // A second wait while one is active is refused.
    EXPECT_EQ(Call(IOCTL_SERIAL_WAIT_ON_MASK, {}, sizeof(ULONG))->status, STATUS_INVALID_PARAMETER);

    SerialState(0x02);  // DSR
    ASSERT_TRUE(WaitFor(wait));
    EXPECT_EQ(wait->status, STATUS_SUCCESS);
    EXPECT_EQ(wait->information, 4u);
    EXPECT_EQ(wait->As<ULONG>(), static_cast<ULONG>(SERIAL_EV_DSR));
}

TEST_F(DeviceControlTest, ASecondImmediateCharacterWhileOneWaitsIsRefused) {
    Set(IOCTL_SERIAL_SET_BREAK_ON);
    SentControl* first = Start(IOCTL_SERIAL_IMMEDIATE_CHAR, {'!'}, 0);
    EXPECT_EQ(first->returned, STATUS_PENDING);
    EXPECT_TRUE(Get<SERIAL_STATUS>(IOCTL_SERIAL_GET_COMMSTATUS).WaitForImmediate);
    EXPECT_EQ(Get<SERIAL_STATUS>(IOCTL_SERIAL_GET_COMMSTATUS).AmountInOutQueue, 1u);
    SentControl* second = Call(IOCTL_SERIAL_IMMEDIATE_CHAR, {'?'});
    EXPECT_EQ(second->returned, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(second->information, 0u);
    EXPECT_FALSE(first->done);

    Set(IOCTL_SERIAL_SET_BREAK_OFF);
    ASSERT_TRUE(WaitFor(first));
    EXPECT_EQ(first->status, STATUS_SUCCESS);
    PassVirtualTime(20 * kMs);
    EXPECT_EQ(handset->Received(), std::vector<uint8_t>{'!'});
    EXPECT_EQ(Get<SERIAL_STATUS>(IOCTL_SERIAL_GET_COMMSTATUS).AmountInOutQueue, 0u);
}

TEST_F(DeviceControlTest, BreakAndForcedXoffHoldTransmissionWithoutTellingTheHandset) {
    const size_t requests = handset->ClassRequests().size();
    Set(IOCTL_SERIAL_SET_BREAK_ON);
    Set(IOCTL_SERIAL_SET_XOFF);
    EXPECT_EQ(Get<SERIAL_STATUS>(IOCTL_SERIAL_GET_COMMSTATUS).HoldReasons,
              static_cast<ULONG>(SERIAL_TX_WAITING_ON_BREAK | SERIAL_TX_WAITING_FOR_XON));
    Set(IOCTL_SERIAL_SET_BREAK_OFF);
    EXPECT_EQ(Get<SERIAL_STATUS>(IOCTL_SERIAL_GET_COMMSTATUS).HoldReasons, static_cast<ULONG>(SERIAL_TX_WAITING_FOR_XON));
    Set(IOCTL_SERIAL_SET_XON);
    EXPECT_EQ(Get<SERIAL_STATUS>(IOCTL_SERIAL_GET_COMMSTATUS).HoldReasons, 0u);
    // The break bit never reaches the line coding; GET_LINE_CODING may be asked.
    const std::vector<emu::handset::ClassRequest> sent = handset->ClassRequests();
    for (size_t i = requests; i < sent.size(); ++i) EXPECT_NE(sent[i].request, emu::handset::kSetLineCoding);
}

class InternalControlTest : public DeviceControlTest {
protected:
    SentControl* Internal(ULONG code, const std::vector<UCHAR>& input = {}, ULONG outputLength = 0) {
        return Call(code, input, outputLength, IRP_MJ_INTERNAL_DEVICE_CONTROL);
    }
};

TEST_F(InternalControlTest, BasicSettingsAreHandedBackAndRestoredWithoutAnOpen) {
    const SERIAL_TIMEOUTS timeouts{1, 2, 3, 4, 5};
    Set(IOCTL_SERIAL_SET_TIMEOUTS, timeouts);
    const SERIAL_HANDFLOW handflow = Flow(SERIAL_DTR_CONTROL, SERIAL_RTS_CONTROL, 100, 200);
    Set(IOCTL_SERIAL_SET_HANDFLOW, handflow);
    Change([](PortExtension* p) {
        p->RxFifoTrigger = 8;
        p->TxChunkSize = 16;
    });
    // The internal requests have no rule for a closed port.
    ASSERT_EQ(com->file->Close(), STATUS_SUCCESS);

    EXPECT_EQ(Internal(IOCTL_SERIAL_INTERNAL_BASIC_SETTINGS, {}, 43)->status, STATUS_BUFFER_TOO_SMALL);
    SentControl* basic = Internal(IOCTL_SERIAL_INTERNAL_BASIC_SETTINGS, {}, sizeof(SERIAL_BASIC_SETTINGS));
    EXPECT_EQ(basic->status, STATUS_SUCCESS);
    EXPECT_EQ(basic->information, 44u);
    const auto saved = basic->As<SERIAL_BASIC_SETTINGS>();
    EXPECT_EQ(Bytes(saved.Timeouts), Bytes(timeouts));
    EXPECT_EQ(Bytes(saved.HandFlow), Bytes(handflow));
    EXPECT_EQ(saved.RxFifo, 8u);
    EXPECT_EQ(saved.TxFifo, 16u);
    EXPECT_EQ(Bytes(Port()->TimeoutSettings), Bytes(SERIAL_TIMEOUTS{}));
    EXPECT_EQ(Bytes(Port()->Handflow), Bytes(SERIAL_HANDFLOW{}));
    EXPECT_EQ(Port()->RxFifoTrigger, 0);
    EXPECT_EQ(Port()->TxChunkSize, 1u);
    EXPECT_FALSE(handset->Dtr());
    EXPECT_FALSE(handset->Rts());

    EXPECT_EQ(Internal(IOCTL_SERIAL_INTERNAL_RESTORE_SETTINGS, std::vector<UCHAR>(43, 0))->status,
              STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(Port()->TxChunkSize, 1u);
    SentControl* restore = Internal(IOCTL_SERIAL_INTERNAL_RESTORE_SETTINGS, Bytes(saved));
    EXPECT_EQ(restore->status, STATUS_SUCCESS);
    EXPECT_EQ(restore->information, 0u);
    EXPECT_EQ(Bytes(Port()->TimeoutSettings), Bytes(timeouts));
    EXPECT_EQ(Bytes(Port()->Handflow), Bytes(handflow));
    EXPECT_EQ(Port()->RxFifoTrigger, 8);
    EXPECT_EQ(Port()->TxChunkSize, 16u);
    EXPECT_TRUE(handset->Dtr());
    EXPECT_TRUE(handset->Rts());
}

TEST_F(InternalControlTest, WaitWakeNeedsAWakingDeviceState) {
    EXPECT_EQ(Internal(IOCTL_SERIAL_INTERNAL_DO_WAIT_WAKE)->status, STATUS_NOT_SUPPORTED);
    EXPECT_FALSE(Port()->WakeEnabled);
    // D3 from S3 is deeper than the device can wake from.
    Port()->DeviceWake = PowerDeviceD2;
    Port()->DeviceStateMap[PowerSystemSleeping3] = PowerDeviceD3;
    EXPECT_EQ(Internal(IOCTL_SERIAL_INTERNAL_DO_WAIT_WAKE)->status, STATUS_NOT_SUPPORTED);
    Port()->DeviceStateMap[PowerSystemShutdown] = PowerDeviceD2;
    EXPECT_EQ(Internal(IOCTL_SERIAL_INTERNAL_DO_WAIT_WAKE)->status, STATUS_SUCCESS);
    EXPECT_TRUE(Port()->WakeEnabled);
    EXPECT_EQ(Internal(IOCTL_SERIAL_INTERNAL_CANCEL_WAIT_WAKE)->status, STATUS_SUCCESS);
    EXPECT_FALSE(Port()->WakeEnabled);
}

TEST_F(InternalControlTest, OtherInternalRequestsGoToTheDeviceBelow) {
    const LONG pending = Pending();
    const size_t requests = Requests().size();
    // A code of the serial range the port does not serve: the bus driver below refuses it.
    SentControl* sent = Internal(CTL_CODE(FILE_DEVICE_SERIAL_PORT, 40, METHOD_BUFFERED, FILE_ANY_ACCESS), {}, 4);
    EXPECT_EQ(sent->returned, STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(sent->status, STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(Pending(), pending);
    EXPECT_EQ(Requests().size(), requests);
}

TEST_F(DeviceControlTest, PurgeEmptiesOnlyTheBuffersItNames) {
    handset->SendToHost("hello");
    PassVirtualTime(200 * kMs);
    ASSERT_EQ(Port()->RxBufferCount, 5u);
    Set(IOCTL_SERIAL_PURGE, ULONG{SERIAL_PURGE_RXABORT | SERIAL_PURGE_TXCLEAR});
    EXPECT_EQ(Port()->RxBufferCount, 5u);
    Set(IOCTL_SERIAL_PURGE, ULONG{SERIAL_PURGE_RXCLEAR});
    EXPECT_EQ(Port()->RxBufferCount, 0u);
    EXPECT_EQ(Get<SERIAL_STATUS>(IOCTL_SERIAL_GET_COMMSTATUS).AmountInInQueue, 0u);
    // The buffer fills from its start again.
    handset->SendToHost("ab");
    PassVirtualTime(200 * kMs);
    EXPECT_EQ(TakePortBuffer(Port()), "ab");
}

TEST_F(DeviceControlTest, TransmitClearEmptiesTheRingAndGivesCtsBack) {
    handset->HoldEndpoint(emu::handset::kBulkOutEndpoint, true);  // the transmit thread's transfer stays out
    ASSERT_EQ(FillTransmitRing(Port(), 3500, '#'), 3500u);
    ChangeMsr(Port(), MsrCts, 0);
    Set(IOCTL_SERIAL_PURGE, ULONG{SERIAL_PURGE_TXCLEAR});
    EXPECT_EQ(Bridge()->TxRing.Count, 0u);
    EXPECT_NE(Bridge()->Msr & MsrCts, 0);
    PassVirtualTime(20 * kMs);
    EXPECT_EQ(Get<SERIAL_STATUS>(IOCTL_SERIAL_GET_COMMSTATUS).AmountInOutQueue, 0u);
    handset->HoldEndpoint(emu::handset::kBulkOutEndpoint, false);
}

// The file-information requests answer with fixed values.
TEST_F(DeviceControlTest, FileInformationAnswersFixedValues) {
    SentControl* standard =
        CallInformation(IRP_MJ_QUERY_INFORMATION, FileStandardInformation, sizeof(FILE_STANDARD_INFORMATION));
    EXPECT_EQ(standard->status, STATUS_SUCCESS);
    EXPECT_EQ(standard->information, 24u);
    EXPECT_EQ(standard->Output(), std::vector<UCHAR>(24, 0));

    SentControl* position =
        CallInformation(IRP_MJ_QUERY_INFORMATION, FilePositionInformation, sizeof(FILE_POSITION_INFORMATION));
    EXPECT_EQ(position->status, STATUS_SUCCESS);
    EXPECT_EQ(position->Output(), std::vector<UCHAR>(8, 0));

    SentControl* basic = CallInformation(IRP_MJ_QUERY_INFORMATION, FileBasicInformation, 40);
    EXPECT_EQ(basic->status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(basic->information, 0u);
    EXPECT_EQ(basic->systemBuffer, std::vector<UCHAR>(40, 0xEE));

    EXPECT_EQ(CallInformation(IRP_MJ_SET_INFORMATION, FileEndOfFileInformation, 8)->status, STATUS_SUCCESS);
    SentControl* allocation = CallInformation(IRP_MJ_SET_INFORMATION, FileAllocationInformation, 8);
    EXPECT_EQ(allocation->status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(allocation->information, 0u);

    Change([](PortExtension* p) {
        p->Handflow.ControlHandShake |= SERIAL_ERROR_ABORT;
        p->LineErrors = SERIAL_ERROR_BREAK;
    });
    EXPECT_EQ(CallInformation(IRP_MJ_QUERY_INFORMATION, FileStandardInformation, 24)->status, STATUS_CANCELLED);
    EXPECT_EQ(CallInformation(IRP_MJ_SET_INFORMATION, FileEndOfFileInformation, 8)->status, STATUS_CANCELLED);
    Change([](PortExtension* p) {
        p->Handflow.ControlHandShake &= ~SERIAL_ERROR_ABORT;
        p->LineErrors = 0;
    });
}

}  // namespace
