// Purges of an open port while reads, writes and an xoff counter are under way and both rings
// hold bytes: what each mask bit ends or empties, what it leaves, and the order of the ends.
#include <string>

#include "emu/handset/handset.h"
#include "emu/handset/handset_descriptors.h"
#include "serial/line_state_bits.h"
#include "tests/serial/control_port.h"
#include "tests/support/open_port.h"
#include "tests/usb/virtual_time.h"
#include "usb/uart_registers.h"

namespace {

class PurgeTest : public ControlPortTest {
protected:
    SentControl* Purge(ULONG mask) { return Call(IOCTL_SERIAL_PURGE, Bytes(mask)); }

    // Bytes from the handset into the port buffer, past the 100 ms start of bulk IN reading.
    void Receive(const std::string& bytes) {
        handset->SendToHost(bytes);
        PassVirtualTime(150 * kMs);
    }
};

TEST_F(PurgeTest, HeldWritesQueuedWritesAndTheXoffCounterEndAtATransmitAbort) {
    Set(IOCTL_SERIAL_SET_XOFF);
    SentControl* active = StartWrite(std::string(3000, 'a'));
    SentControl* queued1 = StartWrite(std::string(200, 'b'));
    SentControl* counter = Start(IOCTL_SERIAL_XOFF_COUNTER, Bytes(SERIAL_XOFF_COUNTER{0, 5, 0x13}), 0);
    SentControl* queued2 = StartWrite("c");
    PassVirtualTime(50 * kMs);
    EXPECT_FALSE(active->done);
    EXPECT_EQ(Get<SERIAL_STATUS>(IOCTL_SERIAL_GET_COMMSTATUS).AmountInOutQueue, 3000u + 200u + 1u + 1u);

    SentControl* purge = Purge(SERIAL_PURGE_TXABORT);
    EXPECT_EQ(purge->returned, STATUS_SUCCESS);
    EXPECT_EQ(purge->status, STATUS_SUCCESS);
    EXPECT_EQ(purge->information, 0u);
    // The purge returned only once the held write had ended.
    for (SentControl* write : {active, queued1, counter, queued2}) {
        EXPECT_TRUE(write->done);
        EXPECT_EQ(write->status, STATUS_CANCELLED);
        EXPECT_EQ(write->information, 0u);
    }
    // The queued ones go newest first.
    EXPECT_LT(queued2->order, counter->order);
    EXPECT_LT(counter->order, queued1->order);
    EXPECT_EQ(Port()->QueuedCharCount, 0u);
    EXPECT_FALSE(Bridge()->TxAbort);

    Set(IOCTL_SERIAL_SET_XON);
    SentControl* after = StartWrite("after");
    ASSERT_TRUE(WaitFor(after));
    EXPECT_EQ(after->status, STATUS_SUCCESS);
    PassVirtualTime(20 * kMs);
    const std::vector<uint8_t> received = handset->Received();
    EXPECT_EQ(std::string(received.begin(), received.end()), "after");
}

// Every transmit hold, and the threads busy with a write, with no write timeout: the purge ends.
TEST_F(PurgeTest, ATransmitAbortEndsWhateverHoldsTheWrite) {
    const struct {
        const char* name;
        ULONG on;
        ULONG off;
        SERIAL_HANDFLOW handflow;
        uint16_t serialState;
    } holds[] = {
        {"XOFF", IOCTL_SERIAL_SET_XOFF, IOCTL_SERIAL_SET_XON, {}, 0},
        {"break", IOCTL_SERIAL_SET_BREAK_ON, IOCTL_SERIAL_SET_BREAK_OFF, {}, 0},
        {"DSR handshake", 0, 0, {SERIAL_DTR_CONTROL | SERIAL_DSR_HANDSHAKE, SERIAL_RTS_CONTROL, 0, 0}, 0},
        {"DCD handshake", 0, 0, {SERIAL_DTR_CONTROL | SERIAL_DCD_HANDSHAKE, SERIAL_RTS_CONTROL, 0, 0}, 0x02},
        {"CTS handshake, bulk OUT held", 0, 0, {SERIAL_DTR_CONTROL | SERIAL_CTS_HANDSHAKE, SERIAL_RTS_CONTROL, 0, 0}, 0x03},
        {"threads busy, bulk OUT held", 0, 0, {SERIAL_DTR_CONTROL, SERIAL_RTS_CONTROL, 0, 0}, 0x03},
    };
    handset->HoldEndpoint(emu::handset::kBulkOutEndpoint, true);
    for (const auto& hold : holds) {
        SCOPED_TRACE(hold.name);
        handset->SetSerialState(hold.serialState);
        if (hold.on != 0) Set(hold.on);
        if (hold.handflow.ControlHandShake != 0) Set(IOCTL_SERIAL_SET_HANDFLOW, hold.handflow);
        PassVirtualTime(20 * kMs);
        // More than the transmit ring takes, so the rest of the write is held either way.
        SentControl* write = StartWrite(std::string(6000, 'h'));
        PassVirtualTime(50 * kMs);
        EXPECT_FALSE(write->done);

        SentControl* purge = Purge(SERIAL_PURGE_TXABORT | SERIAL_PURGE_TXCLEAR);
        EXPECT_TRUE(purge->done);
        EXPECT_EQ(purge->status, STATUS_SUCCESS);
        EXPECT_TRUE(write->done);
        EXPECT_EQ(write->status, STATUS_CANCELLED);
        EXPECT_FALSE(Bridge()->TxAbort);
        EXPECT_EQ(Bridge()->TxRing.Count, 0u);

        if (hold.off != 0) Set(hold.off);
        Set(IOCTL_SERIAL_SET_HANDFLOW, SERIAL_HANDFLOW{SERIAL_DTR_CONTROL, SERIAL_RTS_CONTROL, 0, 0});
    }
    handset->HoldEndpoint(emu::handset::kBulkOutEndpoint, false);
}

TEST_F(PurgeTest, EachMaskBitEndsOrEmptiesOnlyWhatItNames) {
    const struct {
        ULONG mask;
        bool readEnds;
        bool bufferEmptied;
        bool writeEnds;
        bool ringEmptied;
    } cases[] = {
        {SERIAL_PURGE_RXABORT, true, false, false, false},
        {SERIAL_PURGE_RXCLEAR, false, true, false, false},
        {SERIAL_PURGE_TXCLEAR, false, false, false, true},
        {SERIAL_PURGE_TXABORT, false, false, true, true},
        {SERIAL_PURGE_RXABORT | SERIAL_PURGE_RXCLEAR, true, true, false, false},
        {SERIAL_PURGE_TXABORT | SERIAL_PURGE_RXCLEAR, false, true, true, true},
        {0x0F, true, true, true, true},
    };
    handset->HoldEndpoint(emu::handset::kBulkOutEndpoint, true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mask);
        // A read waiting in its own buffer with nothing buffered, then bytes behind it: the read
        // has taken what came and waits for more, and the port buffer holds none; so a second
        // read-less round fills the buffer.
        Receive("held");
        Set(IOCTL_SERIAL_SET_XOFF);
        SentControl* write = StartWrite(std::string(100, 'w'));
        // More than one bulk OUT transfer takes: the held transfer has 1024, the ring the rest.
        ASSERT_EQ(FillTransmitRing(Port(), 2500, '#'), 2500u);
        SentControl* read = StartRead(100);
        PassVirtualTime(10 * kMs);
        ASSERT_FALSE(read->done);
        ASSERT_FALSE(write->done);
        const ULONG buffered = Port()->RxBufferCount;

        Purge(c.mask);
        EXPECT_EQ(read->done, c.readEnds);
        if (c.readEnds) {
            EXPECT_EQ(read->status, STATUS_CANCELLED);
        }
        EXPECT_EQ(Port()->RxBufferCount, c.bufferEmptied ? 0u : buffered);
        EXPECT_EQ(write->done, c.writeEnds);
        if (c.writeEnds) {
            EXPECT_EQ(write->status, STATUS_CANCELLED);
        }
        EXPECT_EQ(Bridge()->TxRing.Count == 0, c.ringEmptied);

        Purge(0x0F);
        EXPECT_TRUE(read->done);
        EXPECT_TRUE(write->done);
        Set(IOCTL_SERIAL_SET_XON);
    }
    handset->HoldEndpoint(emu::handset::kBulkOutEndpoint, false);
}

TEST_F(PurgeTest, ACountingXoffCounterEndsOnlyAtATransmitAbort) {
    SentControl* counter = Start(IOCTL_SERIAL_XOFF_COUNTER, Bytes(SERIAL_XOFF_COUNTER{0, 100, 0x13}), 0);
    PassVirtualTime(20 * kMs);
    ASSERT_EQ(Port()->ActiveXoffCounter, counter->irp) << "its character is out, it counts";
    Receive("12345");
    Purge(SERIAL_PURGE_RXABORT | SERIAL_PURGE_RXCLEAR | SERIAL_PURGE_TXCLEAR);
    EXPECT_FALSE(counter->done);
    Purge(SERIAL_PURGE_TXABORT);
    EXPECT_TRUE(counter->done);
    EXPECT_EQ(counter->status, STATUS_CANCELLED);
    EXPECT_EQ(Port()->ActiveXoffCounter, nullptr);
    EXPECT_EQ(Port()->XoffCountdown, 0);
}

// Under transmit toggling the end of a write leaves RTS to be lowered one character time later;
// a close meanwhile must let that lowering count itself out.
TEST_F(PurgeTest, AClosePendingALoweringOfRtsUnderTransmitTogglingEndsClean) {
    Set(IOCTL_SERIAL_SET_BAUD_RATE, SERIAL_BAUD_RATE{300});  // a character takes 33 ms
    Set(IOCTL_SERIAL_SET_HANDFLOW, SERIAL_HANDFLOW{SERIAL_DTR_CONTROL, SERIAL_TRANSMIT_TOGGLE, 0, 0});
    for (int i = 0; i < 3; ++i) {
        SentControl* write = StartWrite("t");
        ASSERT_TRUE(WaitFor(write));
        Purge(SERIAL_PURGE_TXABORT | SERIAL_PURGE_TXCLEAR);
    }
    EXPECT_GT(InterlockedCompareExchange(&Port()->RtsLowerAttempts, 0, 0), 0) << "a lowering is still to come";
    EXPECT_EQ(com->file->Close(), STATUS_SUCCESS);
    EXPECT_EQ(InterlockedCompareExchange(&Port()->RtsLowerAttempts, 0, 0), 0);
}

TEST_F(PurgeTest, TheReadSideEndsBeforeTheWriteSide) {
    Set(IOCTL_SERIAL_SET_BREAK_ON);
    SentControl* read = StartRead(10);
    SentControl* queuedRead = StartRead(10);
    SentControl* write = StartWrite("held");
    SentControl* queuedWrite = StartWrite("queued");
    Purge(0x0F);
    EXPECT_LT(queuedRead->order, read->order);
    EXPECT_LT(read->order, queuedWrite->order);
    EXPECT_LT(queuedWrite->order, write->order);
    Set(IOCTL_SERIAL_SET_BREAK_OFF);
}

TEST_F(PurgeTest, ClearingTheBufferLeavesAReadFilledInPlaceAndReleasesFlowControl) {
    // A read waiting in its own buffer: the port buffer is empty, the read keeps what it has.
    SentControl* read = StartRead(10);
    Receive("abc");
    Purge(SERIAL_PURGE_RXCLEAR);
    EXPECT_FALSE(read->done);
    Receive("defghij");
    ASSERT_TRUE(WaitFor(read));
    EXPECT_EQ(read->status, STATUS_SUCCESS);
    EXPECT_EQ(std::string(read->systemBuffer.begin(), read->systemBuffer.begin() + 10), "abcdefghij");

    // Receive flow control by RTS: a buffer over its XOFF limit lowers RTS; the purge empties it
    // and RTS goes up again.
    Set(IOCTL_SERIAL_SET_HANDFLOW, SERIAL_HANDFLOW{SERIAL_DTR_CONTROL, SERIAL_RTS_HANDSHAKE, 10,
                                                   static_cast<LONG>(bufferSize) - 20});
    Receive(std::string(30, 'x'));
    EXPECT_FALSE(handset->Rts());
    EXPECT_EQ(Port()->RxBufferCount, 20u);
    Purge(SERIAL_PURGE_RXCLEAR);
    PassVirtualTime(20 * kMs);
    EXPECT_TRUE(handset->Rts());
    // What RTS held back in the receive ring comes in now, nothing of it lost.
    EXPECT_EQ(TakePortBuffer(Port()), std::string(10, 'x'));
}

TEST_F(PurgeTest, AWriteDuringATransmitClearIsCancelledWithoutBeingCounted) {
    // PurgeRunning is up only while the purge clears the transmit side; a write then is turned
    // away before admission.
    Port()->PurgeRunning = TRUE;
    const LONG pending = Pending();
    SentControl* write = StartWrite("x");
    EXPECT_EQ(write->returned, STATUS_CANCELLED);
    EXPECT_EQ(Pending(), pending);
    Port()->PurgeRunning = FALSE;
    Purge(SERIAL_PURGE_TXABORT);
    EXPECT_FALSE(Port()->PurgeRunning);
}

}  // namespace

namespace {

class PurgeOrderTest : public PurgeTest {};

// Found by the randomized operations: a transmit abort and clear while a full ring is on its way,
// then writes around a second abort; what the handset takes keeps the writes' order.
TEST_F(PurgeOrderTest, WritesAfterATransmitPurgeReachTheHandsetInOrder) {
    SentControl* big = StartWrite(std::string(5030, 'a'));
    ASSERT_TRUE(WaitFor(big));
    Purge(SERIAL_PURGE_TXABORT | SERIAL_PURGE_TXCLEAR);
    const size_t before = handset->Received().size();
    SentControl* first = StartWrite("first");
    ASSERT_TRUE(WaitFor(first));
    Purge(SERIAL_PURGE_TXABORT);
    SentControl* second = StartWrite("second");
    ASSERT_TRUE(WaitFor(second));
    PassVirtualTime(50 * kMs);
    const std::vector<uint8_t> received = handset->Received();
    const std::string after(received.begin() + static_cast<std::ptrdiff_t>(before), received.end());
    EXPECT_TRUE(after == "firstsecond" || after == "second") << after;
}

}  // namespace
