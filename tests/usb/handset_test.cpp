// The simulated handsets' data behaviours, driven through their USB function as the bus drives
// them: the AT-command modem, the loopback, the source and sink at a rate, and a script.
#include <gtest/gtest.h>

#include <string>

#include "emu/handset/at_modem.h"
#include "emu/handset/descriptor_set.h"
#include "emu/handset/loopback.h"
#include "emu/handset/scripted.h"
#include "emu/handset/source_sink.h"
#include "platform/usb.h"
#include "tests/support/machine_test.h"
#include "tests/usb/virtual_time.h"

using emu::handset::Handset;
using emu::usb::Handshake;

namespace {

constexpr int64_t kOneMillisecond = 10000;
constexpr int64_t kOneSecond = 10000000;

class HandsetTest : public MachineTest {
protected:
    // A behaviour decides how the handset reacts to data and line changes; the tests keep their
    // own pointer when they want to ask it for its state.
    void Use(std::shared_ptr<emu::handset::HandsetBehaviour> behaviour) { handset->SetBehaviour(std::move(behaviour)); }

    // Asks OutReady first and hands over data only on an Ack, the order in which the handset
    // expects a bus to work.
    void Send(const std::string& text) {
        ASSERT_EQ(handset->OutReady(emu::handset::kBulkOutEndpoint, text.size()), Handshake::Ack);
        handset->TakeOut(emu::handset::kBulkOutEndpoint, std::vector<uint8_t>(text.begin(), text.end()));
    }

    // Takes one transfer from bulk IN. An empty string means that nothing was waiting or that a
    // zero-length packet was taken.
    std::string Answer() {
        std::vector<uint8_t> data = handset->TakeIn(emu::handset::kBulkInEndpoint, 1 << 20);
        return std::string(data.begin(), data.end());
    }

    void SetLines(uint16_t lines) {
        // The lines travel in the value field: bit 0 is DTR and bit 1 is RTS. Type 0x21 is a class
        // request from host to interface.
        emu::usb::SetupPacket setup{0x21, emu::handset::kSetControlLineState, lines, 0, 0};
        std::vector<uint8_t> in;
        ASSERT_EQ(handset->Control(setup, {}, &in), Handshake::Ack);
    }

    // The line state of the last SERIAL_STATE notification waiting for the host.
    uint16_t LastNotifiedState() {
        // This value comes back when no notification was waiting, so a test cannot mistake silence
        // for a state of 0.
        uint16_t state = 0xFFFF;
        for (;;) {
            // Reads until the endpoint is empty, so older notifications are used up and the next
            // call sees only newer ones.
            std::vector<uint8_t> notification = handset->TakeIn(emu::handset::kNotifyEndpoint, 10);
            if (notification.empty()) return state;
            EXPECT_EQ(notification.size(), emu::handset::kSerialStateLength);
            EXPECT_EQ(notification[1], 0x20);
            // The state follows the 8-byte header, low byte first: bytes 0x03 and 0x00 give
            // 0x0003.
            state = static_cast<uint16_t>(notification[8] | notification[9] << 8);
        }
    }

    std::shared_ptr<Handset> handset = std::make_shared<Handset>();
};

TEST_F(HandsetTest, TheModemAnswersItsCommands) {
    Use(std::make_shared<emu::handset::AtModem>());
    // The order matters because echo carries over from one command to the next. ATE0 is itself
    // still echoed, the commands after it are not, and ATE1 takes effect only with the command
    // that follows it. A line without the AT prefix gets no answer at all, while an unknown AT
    // command gets ERROR.
    const std::pair<std::string, std::string> conversation[] = {
        {"AT\r", "AT\r\r\nOK\r\n"},
        {"ATE0\r", "ATE0\r\r\nOK\r\n"},
        {"ATI\r", "\r\nCOMX emulated handset\r\n\r\nOK\r\n"},
        {"AT+CGMI\r", "\r\nCOMX\r\n\r\nOK\r\n"},
        {"ATX\r", "\r\nERROR\r\n"},
        {"AT+CXYZ\r", "\r\nERROR\r\n"},
        {"hello\r", ""},
        {"ATE1\r", "\r\nOK\r\n"},
        {"at\r", "at\r\r\nOK\r\n"},
    };
    for (const auto& [command, reply] : conversation) {
        Send(command);
        EXPECT_EQ(Answer(), reply) << command;
    }
}

TEST_F(HandsetTest, TheModemDialsCarriesDataAndEscapesAfterTheGuardTime) {
    auto modem = std::make_shared<emu::handset::AtModem>();
    Use(modem);
    SetLines(0x01);
    // With DTR up and no call, only the transmit carrier bit is reported; the receive carrier
    // joins it when the call connects.
    EXPECT_EQ(LastNotifiedState(), emu::handset::kTxCarrier);
    Send("ATE0\r");
    Answer();
    Send("ATD123\r");
    EXPECT_EQ(Answer(), "\r\nCONNECT 115200\r\n");
    EXPECT_EQ(LastNotifiedState(), emu::handset::kTxCarrier | emu::handset::kRxCarrier);
    // While online the modem returns what it is sent, so the text coming back shows data mode. The
    // plus signs follow the data without a pause and therefore do not count as an escape.
    Send("data+++");
    EXPECT_EQ(Answer(), "data+++");
    PassVirtualTime(2 * kOneSecond);
    EXPECT_EQ(Answer(), "");  // no guard time before the '+'s
    EXPECT_TRUE(modem->Online());
    // The two silent seconds above also serve as the guard time that has to come before this
    // escape.
    Send("+++");
    EXPECT_EQ(Answer(), "+++");
    // The guard time after the plus signs is one second: nothing happens at 999 ms, and the OK
    // comes with the last millisecond.
    PassVirtualTime(kOneSecond - kOneMillisecond);
    EXPECT_EQ(Answer(), "");
    PassVirtualTime(kOneMillisecond);
    EXPECT_EQ(Answer(), "\r\nOK\r\n");
    EXPECT_FALSE(modem->Online());
    // The escape leaves the call up: the modem takes commands again but stays connected, which is
    // why ATO can return to the data without dialling.
    EXPECT_TRUE(modem->Connected());
    Send("ATO\r");
    EXPECT_EQ(Answer(), "\r\nCONNECT 115200\r\n");
    // A second of silence has to pass before the next escape as well, or the modem would take the
    // plus signs for data.
    PassVirtualTime(kOneSecond);
    Send("+++");
    Answer();
    PassVirtualTime(kOneSecond);
    EXPECT_EQ(Answer(), "\r\nOK\r\n");
    Send("ATH\r");
    EXPECT_EQ(Answer(), "\r\nOK\r\n");
    EXPECT_EQ(LastNotifiedState(), emu::handset::kTxCarrier);
}

TEST_F(HandsetTest, DroppingDtrHangsTheModemUp) {
    auto modem = std::make_shared<emu::handset::AtModem>();
    Use(modem);
    SetLines(0x03);
    Send("ATD\r");
    Answer();
    // RTS stays up and only DTR drops, so the hang-up can only come from DTR.
    SetLines(0x02);
    EXPECT_EQ(Answer(), "\r\nNO CARRIER\r\n");
    // Both carrier bits are gone, since the transmit carrier follows DTR in this modem.
    EXPECT_EQ(LastNotifiedState(), 0);
    EXPECT_FALSE(modem->Connected());
}

TEST_F(HandsetTest, TheLoopbackSendsBackWhatItGetsAndShowsDtrAsDsrAndDcd) {
    Use(std::make_shared<emu::handset::Loopback>());
    Send("ping");
    EXPECT_EQ(Answer(), "ping");
    SetLines(0x01);
    EXPECT_EQ(LastNotifiedState(), emu::handset::kTxCarrier | emu::handset::kRxCarrier);
    SetLines(0x00);
    EXPECT_EQ(LastNotifiedState(), 0);
}

TEST_F(HandsetTest, TheSourceProducesAtItsRateUpToItsTotal) {
    // The source makes 64000 bytes a second and stops at 1000; the last argument, the sink's rate,
    // is not used here.
    auto source = std::make_shared<emu::handset::SourceSink>(64000, 1000, 0);
    Use(source);
    size_t bytes = 0;
    EXPECT_EQ(handset->InReady(emu::handset::kBulkInEndpoint, 4096, &bytes), Handshake::Nak);
    PassVirtualTime(10 * kOneMillisecond);
    size_t received = 0;
    while (handset->InReady(emu::handset::kBulkInEndpoint, 4096, &bytes) == Handshake::Ack) {
        received += handset->TakeIn(emu::handset::kBulkInEndpoint, bytes).size();
    }
    // 64000 bytes a second for 10 ms make 640 bytes.
    EXPECT_EQ(received, 640u);
    // A full second would bring 64000 more, but the total of 1000 leaves only 360.
    PassVirtualTime(kOneSecond);
    while (handset->InReady(emu::handset::kBulkInEndpoint, 4096, &bytes) == Handshake::Ack) {
        std::vector<uint8_t> data = handset->TakeIn(emu::handset::kBulkInEndpoint, bytes);
        // The value of a byte is the low 8 bits of its position in the stream, so a lost or
        // repeated piece would show. After 640 bytes the next value is 640 - 512 = 128.
        EXPECT_EQ(data[0], static_cast<uint8_t>(received));
        received += data.size();
    }
    EXPECT_EQ(received, 1000u);
    EXPECT_EQ(source->Produced(), 1000u);
}

TEST_F(HandsetTest, ASourceTheHostDoesNotKeepUpWithHoldsAtMost64Kilobytes) {
    Use(std::make_shared<emu::handset::SourceSink>(1000000000, 1000000000, 0));
    size_t bytes = 0;
    handset->InReady(emu::handset::kBulkInEndpoint, 4096, &bytes);
    PassVirtualTime(10 * kOneMillisecond);
    while (handset->WaitingForHost() > 0) handset->TakeIn(emu::handset::kBulkInEndpoint, 4096);
    // At this rate 10 ms are worth 10,000,000 bytes. Polling the endpoint lets the source fill up
    // again, but what waits for the host is capped at 65536 bytes.
    EXPECT_EQ(handset->InReady(emu::handset::kBulkInEndpoint, 4096, &bytes), Handshake::Ack);
    EXPECT_EQ(handset->WaitingForHost(), 65536u);
}

TEST_F(HandsetTest, TheSinkHoldsTheHostOffUntilItDrainedWhatItTook) {
    // Source rate and total are 0, so only the sink works, draining 1000 bytes a second.
    auto sink = std::make_shared<emu::handset::SourceSink>(0, 0, 1000);
    Use(sink);
    Send(std::string(100, 'x'));
    EXPECT_EQ(handset->OutReady(emu::handset::kBulkOutEndpoint, 100), Handshake::Nak);
    // The 100 bytes need 100 ms. After 99 ms one byte's worth is still left, and that alone keeps
    // the endpoint at Nak.
    PassVirtualTime(99 * kOneMillisecond);
    EXPECT_EQ(handset->OutReady(emu::handset::kBulkOutEndpoint, 100), Handshake::Nak);
    PassVirtualTime(kOneMillisecond);
    EXPECT_EQ(handset->OutReady(emu::handset::kBulkOutEndpoint, 100), Handshake::Ack);
    EXPECT_EQ(sink->Sunk(), 100u);
}

TEST_F(HandsetTest, AScriptAnswersEachStepInTurn) {
    // The last argument delays the answer by 5 ms after its trigger has matched; the first step
    // gives none and answers at once.
    emu::handset::ScriptStep dial = emu::handset::Say("ATD\r", "CONNECT\r\n", 5 * kOneMillisecond);
    dial.serialState = emu::handset::kRxCarrier;
    auto script = std::make_shared<emu::handset::Scripted>(
        std::vector<emu::handset::ScriptStep>{emu::handset::Say("AT\r", "OK\r\n"), dial});
    Use(script);
    // The trigger is "AT\r", so the text before it is passed over and "AT" alone is not enough.
    Send("noise AT");
    EXPECT_EQ(Answer(), "");
    // The first character completes the trigger begun in the previous send, and the rest of the
    // same send already triggers the second step. Matching therefore runs across transfer
    // boundaries, and one transfer can serve several steps.
    Send("\rATD\rrest");
    EXPECT_EQ(Answer(), "OK\r\n");
    PassVirtualTime(5 * kOneMillisecond);
    EXPECT_EQ(Answer(), "CONNECT\r\n");
    EXPECT_EQ(LastNotifiedState(), emu::handset::kRxCarrier);
    EXPECT_TRUE(script->Finished());
    // What follows the last trigger is kept, not thrown away.
    EXPECT_EQ(script->Pending(), (std::vector<uint8_t>{'r', 'e', 's', 't'}));
}

TEST_F(HandsetTest, ClassRequestsOutsideTheirWireLayoutStall) {
    const std::vector<uint8_t> coding = {0x80, 0x25, 0, 0, 0, 0, 8};
    struct Case {
        const char* name;
        emu::usb::SetupPacket setup;
        std::vector<uint8_t> out;
    };
    // An entry differs from the valid request in a single field: the direction bit or the
    // recipient in the request type, or a length where no data belongs.
    const Case cases[] = {
        {"GetLineCodingHostToDevice", {0x21, emu::handset::kGetLineCoding, 0, 0, 7}, {}},
        {"SetLineCodingDeviceToHost", {0xA1, emu::handset::kSetLineCoding, 0, 0, 7}, coding},
        {"SetControlLineStateDeviceToHost", {0xA1, emu::handset::kSetControlLineState, 3, 0, 0}, {}},
        {"SetControlLineStateToTheDevice", {0x20, emu::handset::kSetControlLineState, 3, 0, 0}, {}},
        {"SetControlLineStateToAnEndpoint", {0x22, emu::handset::kSetControlLineState, 3, 0, 0}, {}},
        {"SetControlLineStateWithData", {0x21, emu::handset::kSetControlLineState, 3, 0, 2}, {}},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> in;
        EXPECT_EQ(handset->Control(c.setup, c.out, &in), Handshake::Stall) << c.name;
        EXPECT_TRUE(in.empty()) << c.name;
    }
    // A stalled request must leave no trace: it is not recorded, the value 3 has not raised DTR,
    // and the line coding is unchanged.
    EXPECT_TRUE(handset->ClassRequests().empty());
    EXPECT_FALSE(handset->Dtr());
    EXPECT_NE(handset->LineCoding(), coding);

    std::vector<uint8_t> in;
    // The first case with its direction put right is answered, so the stalls above come from the
    // layout and not from the handset's state.
    EXPECT_EQ(handset->Control({0xA1, emu::handset::kGetLineCoding, 0, 0, 7}, {}, &in), Handshake::Ack);
    EXPECT_EQ(in, handset->LineCoding());
}

TEST_F(HandsetTest, InjectedFaultsAnswerBeforeTheData) {
    handset->SendToHost("waiting");
    size_t bytes = 0;
    handset->HoldEndpoint(emu::handset::kBulkInEndpoint, true);
    // A held endpoint does not answer at all, which differs from a Nak, although data is waiting.
    EXPECT_EQ(handset->InReady(emu::handset::kBulkInEndpoint, 64, &bytes), Handshake::NoResponse);
    handset->HoldEndpoint(emu::handset::kBulkInEndpoint, false);
    handset->StallEndpoint(emu::handset::kBulkInEndpoint);
    EXPECT_EQ(handset->InReady(emu::handset::kBulkInEndpoint, 64, &bytes), Handshake::Stall);
    // The stall lasts beyond the first answer, until the host clears it.
    EXPECT_EQ(handset->InReady(emu::handset::kBulkInEndpoint, 64, &bytes), Handshake::Stall);
    std::vector<uint8_t> in;
    // This is the standard CLEAR_FEATURE request for an endpoint halt: type 0x02 addresses an
    // endpoint, and the index field names which one.
    ASSERT_EQ(handset->Control({0x02, emu::usb::kClearFeature, emu::usb::kEndpointHalt, emu::handset::kBulkInEndpoint, 0}, {}, &in),
              Handshake::Ack);
    EXPECT_EQ(handset->InReady(emu::handset::kBulkInEndpoint, 64, &bytes), Handshake::Ack);
    // All 7 bytes of "waiting" have survived both faults.
    EXPECT_EQ(bytes, 7u);

    // The count of 1 limits the fault to one request, so the same request goes through the second
    // time.
    handset->FailRequest(emu::handset::kSetLineCoding, Handshake::Stall, 1);
    const emu::usb::SetupPacket setLineCoding{0x21, emu::handset::kSetLineCoding, 0, 0, 7};
    const std::vector<uint8_t> coding = {0x80, 0x25, 0, 0, 0, 0, 8};
    EXPECT_EQ(handset->Control(setLineCoding, coding, &in), Handshake::Stall);
    EXPECT_EQ(handset->Control(setLineCoding, coding, &in), Handshake::Ack);
    EXPECT_EQ(handset->LineCoding(), coding);
}

// A faulty handset's line state: notifications of any length go as they are, on whichever
// interrupt IN endpoint its descriptors have; bulk IN can end a transfer with no data.
TEST_F(HandsetTest, RawNotificationsAndZeroLengthPacketsReachTheHostAsSent) {
    // This address replaces the handset's usual notification endpoint; the handset has to find it
    // in its descriptors.
    constexpr uint8_t kOddNotifyEndpoint = 0x85;
    const std::vector<uint8_t> set = emu::handset::DescriptorSet()
                                         .Interface(0, 0, 0x02, 0x02, 0x01)
                                         .Endpoint(kOddNotifyEndpoint, USB_ENDPOINT_TYPE_INTERRUPT, 16)
                                         .Interface(1, 0, 0x0A, 0, 0)
                                         .Endpoint(emu::handset::kBulkInEndpoint, USB_ENDPOINT_TYPE_BULK, 64)
                                         .Build();
    handset = std::make_shared<Handset>(
        emu::handset::HandsetDescriptors{emu::handset::DeviceDescriptor(0x1234, 0x5678), set, {}});
    size_t bytes = 0;
    handset->Notify({0xA1, 0x20, 0x01});
    handset->Notify(std::vector<uint8_t>(40, 0x5A));
    ASSERT_EQ(handset->InReady(kOddNotifyEndpoint, 10, &bytes), Handshake::Ack);
    EXPECT_EQ(bytes, 3u);
    EXPECT_EQ(handset->TakeIn(kOddNotifyEndpoint, 10), (std::vector<uint8_t>{0xA1, 0x20, 0x01}));
    // A 40-byte notification read with room for 10 gives its first 10 bytes. The other 30 are
    // dropped rather than kept for the next read, as the Nak below shows.
    EXPECT_EQ(handset->TakeIn(kOddNotifyEndpoint, 10), std::vector<uint8_t>(10, 0x5A));
    EXPECT_EQ(handset->InReady(kOddNotifyEndpoint, 10, &bytes), Handshake::Nak);

    // The empty packet is asked for first but comes after the data: "ab" is delivered, and only
    // then a ready transfer of 0 bytes.
    handset->SendZeroLengthToHost();
    handset->SendToHost("ab");
    ASSERT_EQ(handset->InReady(emu::handset::kBulkInEndpoint, 64, &bytes), Handshake::Ack);
    EXPECT_EQ(bytes, 2u);
    EXPECT_EQ(Answer(), "ab");
    // An Ack with 0 bytes is a finished empty transfer, while a Nak means that there is nothing to
    // send. Answer gives an empty string for both, so the handshake has to be checked first.
    ASSERT_EQ(handset->InReady(emu::handset::kBulkInEndpoint, 64, &bytes), Handshake::Ack);
    EXPECT_EQ(bytes, 0u);
    EXPECT_EQ(Answer(), "");
    EXPECT_EQ(handset->InReady(emu::handset::kBulkInEndpoint, 64, &bytes), Handshake::Nak);
    handset->SendToHost("c");
    EXPECT_EQ(Answer(), "c");
    // The record of sent data holds bytes only; the empty packet leaves no mark in it.
    EXPECT_EQ(handset->SentToHost(), (std::vector<uint8_t>{'a', 'b', 'c'}));
}

}  // namespace
