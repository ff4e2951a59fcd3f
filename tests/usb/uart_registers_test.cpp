// The emulated 16550 register file and the CDC-ACM class requests its writes become.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "emu/kernel/machine.h"
#include "tests/usb/usb_port_fixture.h"
#include "usb/cdc_requests.h"
#include "usb/line_coding.h"
#include "usb/uart_registers.h"
#include "usb/usb_configuration.h"

using emu::handset::Handset;
using emu::handset::HandsetOptions;
using emu::usb::Handshake;
using emu::usb::SetupPacket;

namespace {

class RegisterTest : public UsbPortTest {
protected:
    // The port is configured but the bridge is not started. No interrupt thread takes the raised
    // sources, so the tests can read them from the registers and from PendingSources themselves.
    void SetUp() override {
        UsbPortTest::SetUp();
        AttachConfigured(Options());
    }
    // Reached from SetUp and not from a constructor, so the override of a derived fixture takes
    // effect.
    virtual HandsetOptions Options() { return {}; }

    // The result is kept while the lock is released, so the body has to return a value. The tests
    // read the LSR and the RBR through this, while ReadIir and ReadMsr are called without the
    // lock.
    template <typename Body>
    auto WithServiceLock(Body body) {
        KIRQL irql = KfAcquireSpinLock(&Port()->ServiceLock);
        auto result = body();
        KfReleaseSpinLock(&Port()->ServiceLock, irql);
        return result;
    }

    // Fills the ring and does nothing else: no source is raised and no LSR bit is set. The length
    // comes from strlen, so a zero byte cannot be put in this way.
    void PutReceived(const char* bytes) {
        WithServiceLock([&] { return RingPut(&Bridge()->RxRing, reinterpret_cast<const UCHAR*>(bytes), strlen(bytes)); });
    }

    // Data of the latest class request. At least one must have been sent, since back() on an empty
    // list is undefined, and the latest must be a SET_LINE_CODING for the data to be a line
    // coding.
    std::vector<uint8_t> LineCodingSent() const { return handset->ClassRequests().back().data; }
};

// Bits 0 to 2 name the source: 6 line status, 4 received data, 2 transmitter empty, 0 modem
// status, and 1 when nothing is pending. Each read takes the highest source left, so four raised
// in one call come out over four reads and the fifth finds none.
TEST_F(RegisterTest, IirReportsEachRaisedSourceOnceInPriorityOrder) {
    RaiseInterrupt(Port(), LineStatusSource | ReceivedDataSource | TxEmptySource | ModemStatusSource);
    std::vector<UCHAR> reads;
    for (int i = 0; i < 5; ++i) reads.push_back(ReadIir(Port()));
    EXPECT_EQ(reads, (std::vector<UCHAR>{0xE6, 0xE4, 0xE2, 0xE0, 0xE1}));
    // Reading the IIR takes the sources but leaves the event set; clearing it is up to the waiting
    // side.
    EXPECT_EQ(KeReadStateEvent(&Bridge()->InterruptEvent), 1);
}

TEST_F(RegisterTest, LsrErrorBitsAreReportedByExactlyOneRead) {
    ChangeLsr(Port(), 0, LsrOverrun | LsrFramingError);
    // 0x6A is the idle 0x60 with overrun 0x02 and framing error 0x08. The next read gives 0x60, as
    // the first one took the errors with it.
    EXPECT_EQ(WithServiceLock([&] { return ReadLsr(Port()); }), 0x6A);
    EXPECT_EQ(WithServiceLock([&] { return ReadLsr(Port()); }), 0x60);
    PutReceived("x");
    ChangeLsr(Port(), 0, LsrBreak);
    // 0x71 is the idle 0x60 with break 0x10 and data ready 0x01. The test never set data ready; it
    // follows from the byte in the ring, and so it outlasts the read that clears the break.
    EXPECT_EQ(WithServiceLock([&] { return ReadLsr(Port()); }), 0x71);
    EXPECT_EQ(WithServiceLock([&] { return ReadLsr(Port()); }), 0x61);
}

TEST_F(RegisterTest, MsrReadClearsOnlyTheDeltaBits) {
    struct Case {
        UCHAR msr, left;
    };
    // The low four bits are the deltas and the high four the line levels: 0xB3 is returned whole
    // once and leaves 0xB0.
    for (const Case& c : {Case{0xB3, 0xB0}, Case{0x88, 0x80}, Case{0x4C, 0x40}, Case{0x0F, 0x00}}) {
        // Clears all eight bits before setting those of the case, so nothing is carried over from
        // the case before.
        ChangeMsr(Port(), 0xFF, c.msr);
        EXPECT_EQ(ReadMsr(Port()), c.msr) << int(c.msr);
        EXPECT_EQ(ReadMsr(Port()), c.left) << int(c.msr);
    }
}

TEST_F(RegisterTest, RbrTakesBytesFromTheReceiveRing) {
    PutReceived("A");
    EXPECT_EQ(WithServiceLock([&] { return ReadRbr(Port()); }), 'A');
    EXPECT_TRUE(Port()->RxByteValid);
    // Data ready is set by hand over an empty ring. The read then returns 0 and takes the bit
    // back, and RxByteValid tells this 0 from a zero byte that was really received.
    ChangeLsr(Port(), 0, LsrDataReady);
    EXPECT_EQ(WithServiceLock([&] { return ReadRbr(Port()); }), 0);
    EXPECT_FALSE(Port()->RxByteValid);
    EXPECT_EQ(Bridge()->Lsr & LsrDataReady, 0);
}

TEST_F(RegisterTest, ABreakOrDivisorLatchOnlyLcrWriteSendsNothing) {
    const size_t sent = Requests().size();
    // The three values are the configured 0x03 with break control 0x40, the divisor latch bit
    // 0x80, or both. The bits that describe the line do not change.
    for (UCHAR lcr : {0x43, 0x83, 0xC3}) WriteLcr(Port(), lcr);
    EXPECT_EQ(Requests().size(), sent);
    // None of the three values was stored: ReadLcr keeps bits 6 and 7 of the stored Lcr, so a
    // stored 0xC3 would show here.
    EXPECT_EQ(ReadLcr(Port()), 0x03);
    // ReadLcr took the device's line coding back.
    ASSERT_EQ(ClassRequestsSent(sent).size(), 1u);
    EXPECT_EQ(ClassRequestsSent(sent)[0].setup.bRequest, emu::handset::kGetLineCoding);
}

struct LcrCase {
    UCHAR lcr;
    UCHAR charFormat;
    UCHAR parity;
    UCHAR dataBits;
};

class LcrToLineCodingTest : public RegisterTest, public testing::WithParamInterface<LcrCase> {};

// Bits 0 and 1 plus 5 give the data bits, bit 2 the stop bits and bits 3 to 5 the parity. 0x1B has
// 3 in the low bits, so 8 data bits; bit 2 clear, so format 0; and the pattern 011, so even
// parity, 2. With bit 2 set, 5 data bits give format 1 (1.5 stop bits) and the longer lengths give
// 2.
TEST_P(LcrToLineCodingTest, ReachesTheHandsetAsItsLineCoding) {
    WriteLcr(Port(), GetParam().lcr);
    const std::vector<uint8_t> coding = handset->LineCoding();
    EXPECT_EQ(coding[4], GetParam().charFormat);
    EXPECT_EQ(coding[5], GetParam().parity);
    EXPECT_EQ(coding[6], GetParam().dataBits);
    EXPECT_EQ(Bridge()->Lcr, GetParam().lcr);
}

INSTANTIATE_TEST_SUITE_P(Lcr, LcrToLineCodingTest,
                         testing::Values(LcrCase{0x04, 1, 0, 5}, LcrCase{0x07, 2, 0, 8}, LcrCase{0x1B, 0, 2, 8},
                                         LcrCase{0x0A, 0, 1, 7}, LcrCase{0x29, 0, 3, 6}, LcrCase{0x3F, 2, 4, 8},
                                         // Only parity bit 5 differs from 0x03: a change, though
                                         // one without a parity of its own.
                                         LcrCase{0x23, 0, 0, 8}));

// In all three values bit 3, the parity enable, is clear while bit 4 or 5 is set. The even parity
// of the first write stays in the line coding, but data bits are still taken over: 0x13 gives 8,
// 0x22 gives 7 and 0x31 gives 6. The Lcr keeps the value as written.
TEST_F(RegisterTest, LcrParityPatternsWithoutAMeaningKeepTheParity) {
    WriteLcr(Port(), 0x1B);
    for (UCHAR lcr : {0x13, 0x22, 0x31}) {
        WriteLcr(Port(), lcr);
        const std::vector<uint8_t> coding = LineCodingSent();
        EXPECT_EQ(coding[5], 2) << int(lcr);
        EXPECT_EQ(coding[6], (lcr & 0x03) + 5) << int(lcr);
        EXPECT_EQ(Bridge()->Lcr, lcr);
    }
}

// The reverse direction, on plain bytes without a port. Format 2, parity 2 and 7 data bits give
// 0x04, 0x18 and 0x02, together 0x1E. In the last case all three fields are out of range, and each
// of them adds nothing.
TEST(LineCodingToLcr, RebuildsTheLineBitsOfTheLcr) {
    struct Case {
        UCHAR charFormat, parity, dataBits, lcr;
    };
    for (const Case& c : {Case{0, 0, 8, 0x03}, Case{1, 0, 5, 0x04}, Case{2, 2, 7, 0x1E}, Case{0, 1, 6, 0x09},
                          Case{0, 3, 8, 0x2B}, Case{0, 4, 8, 0x3B}, Case{3, 5, 9, 0x00}}) {
        const UCHAR coding[7] = {0, 0, 0, 0, c.charFormat, c.parity, c.dataBits};
        EXPECT_EQ(LineCodingToLcr(coding), c.lcr) << int(c.charFormat) << " " << int(c.parity) << " " << int(c.dataBits);
    }
}

TEST_F(RegisterTest, TheLineCodingGoesOnTheWireLittleEndianAndTheLcrKeepsItsControlBits) {
    // The port starts at 0x03, and writing that value again would be no change. Going through 0x07
    // first makes the second write one that is sent.
    WriteLcr(Port(), 0x07);
    WriteLcr(Port(), 0x03);
    WriteBaudRate(Port(), 115200);
    // 115200 is 0x0001C200, so the rate goes out as 00 C2 01 00, followed by format 0, parity 0
    // and 8 data bits.
    EXPECT_EQ(LineCodingSent(), (std::vector<uint8_t>{0x00, 0xC2, 0x01, 0x00, 0x00, 0x00, 0x08}));
    // The low bits of 0xC4 do not match the device's line coding. ReadLcr replaces them with the
    // device's 0x03 and keeps break control and the divisor latch bit, which gives 0xC3.
    Bridge()->Lcr = 0xC4;
    EXPECT_EQ(ReadLcr(Port()), 0xC3);
}

// A handset that answers GET_LINE_CODING with fewer than 7 bytes.
class ShortAnswerHandset : public Handset {
public:
    // The handset handles the request as usual and just its answer is shortened, so the transfer
    // succeeds and the length alone shows that something is wrong.
    Handshake Control(const SetupPacket& setup, const std::vector<uint8_t>& out, std::vector<uint8_t>* in) override {
        const Handshake answer = Handset::Control(setup, out, in);
        if (setup.bRequest == emu::handset::kGetLineCoding) in->resize(5);
        return answer;
    }
};

// Not derived from RegisterTest, whose SetUp would already have attached an ordinary handset.
class ShortLineCodingTest : public UsbPortTest {};

TEST_F(ShortLineCodingTest, AShortAnswerChangesNothing) {
    Attach(std::make_shared<ShortAnswerHandset>());
    ASSERT_EQ(ConfigureDevice(port), STATUS_SUCCESS);
    // Differs from the 0x03 an ordinary handset's line coding would give, so an overwritten Lcr
    // would be noticed.
    Bridge()->Lcr = 0x1B;
    EXPECT_EQ(FetchLineCoding(Port()), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Bridge()->Lcr, 0x1B);
    EXPECT_EQ(std::vector<uint8_t>(Bridge()->LineCoding, Bridge()->LineCoding + 7), std::vector<uint8_t>(7, 0));
}

// At DISPATCH_LEVEL a thread may not wait for a request to complete, so both calls return with
// theirs still out. The even parity reaches the handset, yet the Lcr stays at 0x03 even after the
// completions have run.
TEST_F(RegisterTest, AtDispatchLevelTheRequestsGoOutButChangeNoRegister) {
    AtDispatchLevel([&] {
        WriteLcr(Port(), 0x1B);
        EXPECT_EQ(FetchLineCoding(Port()), STATUS_PENDING);
    });
    // Time counts in units of 100 ns, so this is 3 ms, enough for both requests to complete.
    Pass(10000 * 3);
    EXPECT_EQ(Bridge()->Lcr, 0x03);
    EXPECT_EQ(handset->LineCoding()[5], 2);
    EXPECT_EQ(Port()->AsyncUsbCount, 0);
}

TEST_F(RegisterTest, ARateWrittenAtDispatchLevelIsTakenAsSent) {
    const size_t sent = Requests().size();
    AtDispatchLevel([&] { WriteBaudRate(Port(), 9600); });
    // Counts the request that is still out; its completion brings the count back to 0.
    EXPECT_EQ(Port()->AsyncUsbCount, 1);
    Pass(3 * 10000);
    const auto requests = ClassRequestsSent(sent);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].setup.bRequest, emu::handset::kSetLineCoding);
    // 9600 is 0x2580, low byte first.
    EXPECT_EQ(handset->LineCoding()[0], 0x80);
    EXPECT_EQ(handset->LineCoding()[1], 0x25);
    EXPECT_EQ(Port()->AsyncUsbCount, 0);
}

struct McrCase {
    const char* name;
    UCHAR from;
    UCHAR to;
    bool sent;
    USHORT lines;
};

class McrWriteTest : public RegisterTest, public testing::WithParamInterface<McrCase> {};

// Bits 0 and 1 of the MCR, DTR and RTS, are the two that reach the handset, and they are the
// wValue of the request. From 0x01 to 0x0D just bits 2 and 3 change: the register takes the new
// value, the lines stay at 1 and nothing is sent.
TEST_P(McrWriteTest, SendsTheControlLinesOnlyWhenDtrOrRtsChange) {
    WriteMcr(Port(), GetParam().from);
    // Counted after the first write, whose own request must not be mistaken for one of the second.
    const size_t sent = Requests().size();
    WriteMcr(Port(), GetParam().to);
    EXPECT_EQ(ReadMcr(Port()), GetParam().to);
    EXPECT_EQ(Bridge()->ControlLineState, GetParam().lines);
    const auto after = ClassRequestsSent(sent);
    ASSERT_EQ(after.size(), GetParam().sent ? 1u : 0u);
    if (GetParam().sent) {
        EXPECT_EQ(after[0].setup.bRequest, emu::handset::kSetControlLineState);
        EXPECT_EQ(after[0].setup.wValue, GetParam().lines);
        EXPECT_EQ(handset->Dtr(), (GetParam().lines & 1) != 0);
        EXPECT_EQ(handset->Rts(), (GetParam().lines & 2) != 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Lines, McrWriteTest,
                         testing::Values(McrCase{"OtherBitsOnly", 0x01, 0x0D, false, 1},
                                         McrCase{"DtrOn", 0x00, 0x01, true, 1}, McrCase{"RtsOn", 0x01, 0x03, true, 3},
                                         McrCase{"DtrOff", 0x03, 0x02, true, 2}, McrCase{"BothOff", 0x03, 0x00, true, 0}),
                         [](const testing::TestParamInfo<McrCase>& info) { return info.param.name; });

struct RtsCase {
    const char* name;
    UCHAR from;
    UCHAR to;
    bool bytesWaiting;
    bool raised;
};

class HeldReceptionTest : public RegisterTest, public testing::WithParamInterface<RtsCase> {};

// A change of the lines that leaves RTS on resumes reception held back by it, at once.
TEST_P(HeldReceptionTest, ResumesWhenTheLinesChangeWithRtsOnAndBytesWaiting) {
    // Written while the ring is still empty, so this write raises nothing even where it turns RTS
    // on. The bytes are added after it.
    WriteMcr(Port(), GetParam().from);
    ASSERT_EQ(Bridge()->PendingSources, 0);
    if (GetParam().bytesWaiting) PutReceived("held");
    WriteMcr(Port(), GetParam().to);
    EXPECT_EQ(Bridge()->PendingSources, GetParam().raised ? ReceivedDataSource : 0);
    EXPECT_EQ(Bridge()->Lsr & LsrDataReady, GetParam().raised ? LsrDataReady : 0);
    EXPECT_EQ(KeReadStateEvent(&Bridge()->InterruptEvent), GetParam().raised ? 1 : 0);
}

// A raise needs all three: a change of DTR or RTS, RTS on afterwards, and bytes in the ring.
// NoLineChanged has RTS on and bytes waiting, but from 0x03 to 0x0B just bit 3 changes, so nothing
// is raised.
INSTANTIATE_TEST_SUITE_P(Lines, HeldReceptionTest,
                         testing::Values(RtsCase{"RtsRaised", 0x01, 0x03, true, true},
                                         RtsCase{"RtsRaisedOnAnEmptyRing", 0x01, 0x03, false, false},
                                         RtsCase{"DtrChangedWithRtsOn", 0x02, 0x03, true, true},
                                         RtsCase{"DtrRaisedWithRtsOff", 0x00, 0x01, true, false},
                                         RtsCase{"RtsDropped", 0x03, 0x01, true, false},
                                         RtsCase{"NoLineChanged", 0x03, 0x0B, true, false}),
                         [](const testing::TestParamInfo<RtsCase>& info) { return info.param.name; });

// As the interrupt service routine writes it: at DISPATCH_LEVEL under the ServiceLock, with the
// cancel spin lock taken before it.
TEST_F(RegisterTest, AnMcrWriteUnderTheDriversLocksGoesOutAsynchronously) {
    PutReceived("held");
    KIRQL cancelIrql;
    IoAcquireCancelSpinLock(&cancelIrql);
    // Taking the cancel spin lock has already raised the IRQL to DISPATCH_LEVEL, which this form
    // of the acquire requires and does not do itself.
    KefAcquireSpinLockAtDpcLevel(&Port()->ServiceLock);
    WriteMcr(Port(), 0x03);
    EXPECT_EQ(Port()->AsyncUsbCount, 1);
    KefReleaseSpinLockFromDpcLevel(&Port()->ServiceLock);
    IoReleaseCancelSpinLock(cancelIrql);
    // Reception resumes with the write itself: the source is raised before any time has passed for
    // the request to complete.
    EXPECT_EQ(Bridge()->PendingSources, ReceivedDataSource);
    Pass(2 * 10000);
    EXPECT_TRUE(handset->Dtr());
    EXPECT_TRUE(handset->Rts());
    EXPECT_EQ(Port()->AsyncUsbCount, 0);
}

// Two parties change PendingSources and Msr at once, as a completion routine and the interrupt
// thread do. The raiser sets DCTS and raises modem status, each time waiting until that raise was
// serviced; the reader raises transmitter empty itself, then reads the MSR and services every
// source. Each raise must be serviced exactly once and each DCTS seen exactly once: a
// read-modify-write that is not one step loses or revives one of them, and the reader notices.
TEST_F(RegisterTest, ConcurrentRaisesAndReadsLoseNothing) {
    constexpr int kRounds = 20000;
    std::atomic<int> raised{0};    // modem status raises made
    std::atomic<int> serviced{0};  // modem status raises serviced
    std::atomic<bool> lost{false};
    std::thread raiser([&] {
        emu::AttachedThread attached("raiser");
        for (int i = 0; i < kRounds && !lost; ++i) {
            // The delta is set before the source is raised, so whoever takes the modem status
            // source finds its DCTS in the MSR.
            ChangeMsr(Port(), 0, MsrDeltaCts);
            RaiseInterrupt(Port(), ModemStatusSource);
            // Stored after the raise, so a count the reader sees stands for raises that are
            // already in PendingSources.
            raised = i + 1;
            // The raiser waits here until its round is serviced, so two raises never merge into
            // one bit. The lost flag ends the wait, or join would hang after a failure.
            while (serviced <= i && !lost) {
            }
        }
    });
    int deltasSeen = 0;
    auto readMsr = [&] {
        if (ReadMsr(Port()) & MsrDeltaCts) ++deltasSeen;
    };
    while (serviced < kRounds && !lost) {
        const int raisedBefore = raised;
        RaiseInterrupt(Port(), TxEmptySource);
        // May take the DCTS before its source has been serviced. It is counted all the same, and
        // the read that belongs to the source then finds none.
        readMsr();
        int txEmptyServiced = 0;
        for (UCHAR iir = ReadIir(Port()); (iir & 0x01) == 0; iir = ReadIir(Port())) {
            if ((iir & 0x07) == 0x02) ++txEmptyServiced;
            if ((iir & 0x07) == 0x00) {
                // Has to come before the increment, which lets the raiser set the next DCTS. In
                // the other order one read could cover two rounds.
                readMsr();
                ++serviced;
            }
        }
        // Every raise made before this pass began was there to be serviced in it.
        if (txEmptyServiced != 1 || serviced < raisedBefore) lost = true;
    }
    raiser.join();
    EXPECT_FALSE(lost) << "after " << serviced << " of " << kRounds << " rounds";
    EXPECT_EQ(serviced, kRounds);
    EXPECT_EQ(deltasSeen, kRounds);
    EXPECT_EQ(ReadIir(Port()), 0xE1);
}

// The register tests on a handset that differs from the default in one option.
template <bool HandsetOptions::*Option, bool Value>
class RegisterTestWith : public RegisterTest {
    HandsetOptions Options() override {
        HandsetOptions options;
        options.*Option = Value;
        return options;
    }
};

// The control interface is 2 here, so wIndex shows that every request names it.
using ClassRequestLayoutTest = RegisterTestWith<&HandsetOptions::dataSettingSwitch, true>;

TEST_F(ClassRequestLayoutTest, EachRequestHasItsSetupPacket) {
    ASSERT_EQ(Bridge()->ControlInterface, 2);
    const size_t sent = Requests().size();
    WriteBaudRate(Port(), 115200);
    FetchLineCoding(Port());
    WriteMcr(Port(), 0x03);
    const auto requests = ClassRequestsSent(sent);
    ASSERT_EQ(requests.size(), 3u);
    // In order: bmRequestType, bRequest, wValue, wIndex and wLength. 0x21 is a class request to an
    // interface from the host, and 0xA1 is the same with data coming back. The line coding is 7
    // bytes long; the line state travels in wValue, 3 for DTR and RTS, and has no data.
    const SetupPacket expected[] = {{0x21, emu::handset::kSetLineCoding, 0, 2, 7},
                                    {0xA1, emu::handset::kGetLineCoding, 0, 2, 7},
                                    {0x21, emu::handset::kSetControlLineState, 3, 2, 0}};
    for (size_t i = 0; i < 3; ++i) {
        const SetupPacket& setup = requests[i].setup;
        EXPECT_EQ(setup.bmRequestType, expected[i].bmRequestType) << i;
        EXPECT_EQ(setup.bRequest, expected[i].bRequest) << i;
        EXPECT_EQ(setup.wValue, expected[i].wValue) << i;
        EXPECT_EQ(setup.wIndex, expected[i].wIndex) << i;
        EXPECT_EQ(setup.wLength, expected[i].wLength) << i;
        EXPECT_EQ(requests[i].status, USBD_STATUS_SUCCESS) << i;
    }
}

using NoNotifyPipeTest = RegisterTestWith<&HandsetOptions::interruptEndpoint, false>;

// Without the notification pipe the writes are kept in the bridge alone. ReadLcr returns the
// stored value without asking the device, and the line coding and control lines are still updated
// as if they had been sent: 0x1B gives parity 2, 9600 gives 80 25, and MCR 0x03 gives 3.
TEST_F(NoNotifyPipeTest, RegisterWritesStayOffTheBus) {
    const size_t sent = Requests().size();
    WriteLcr(Port(), 0x1B);
    WriteBaudRate(Port(), 9600);
    WriteMcr(Port(), 0x03);
    EXPECT_EQ(ReadLcr(Port()), 0x1B);
    EXPECT_EQ(Requests().size(), sent);
    EXPECT_EQ(Bridge()->LineCoding[LineCodingParityOffset], 2);
    EXPECT_EQ(Bridge()->LineCoding[0], 0x80);
    EXPECT_EQ(Bridge()->LineCoding[1], 0x25);
    EXPECT_EQ(Bridge()->ControlLineState, 3);
}

}  // namespace
