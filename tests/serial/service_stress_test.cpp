// The service routine in its own thread, as the interrupt thread runs it, while the request paths
// and the USB side act on the emulated processors at once: bytes arrive, a reader empties the
// port buffer and releases the receive flow control, the transmit thread drains the ring and
// moves CTS, an immediate character is handed over and taken back. Whatever the interleaving,
// no byte is lost or doubled either way, each write and each immediate character ends exactly
// once, and the verifier sees nothing.
#include <algorithm>
#include <random>

#include "serial/line_state_bits.h"
#include "serial/status_services.h"
#include "tests/serial/engine_port.h"
#include "usb/register_lock.h"
#include "usb/uart_registers.h"

namespace {

constexpr ULONG BufferBytes = 256;
constexpr ULONG TransmitPassMax = 1024;
constexpr ULONG CtsRaiseBelow = TxRingSize * 20 / 100;
constexpr UCHAR ImmediateChar = '!';

// A busy delay of the host processor, to vary the interleaving; not a wait.
void Spin(unsigned rounds) {
    for (unsigned i = 0; i < rounds; ++i) asm volatile("" ::: "memory");
}

class ServiceStress : public EnginePortTest {
protected:
    void SetUp() override {
        EnginePortTest::SetUp();
        Open(BufferBytes);
        port->Handflow.ControlHandShake |= SERIAL_CTS_HANDSHAKE;
        port->Handflow.FlowReplace = SERIAL_RTS_CONTROL | SERIAL_AUTO_RECEIVE;
        port->Handflow.XoffLimit = 32;
        port->Handflow.XonLimit = 64;
        StartInterruptThread();
    }

    // The bulk IN reader's completion.
    void ArriveAtDispatch(const std::string& bytes) {
        Locked([&] {
            RingPut(&Bridge()->RxRing, reinterpret_cast<const UCHAR*>(bytes.data()), static_cast<ULONG>(bytes.size()));
            arrived += bytes;
        });
        ChangeLsr(port, 0, LsrDataReady);
        RaiseInterrupt(port, ReceivedDataSource);
    }

    // The read engine taking bytes out of the port buffer, then the release of the receive flow
    // control once the buffer is down to XonLimit.
    void ReadBuffered(ULONG maximum) {
        Locked([&] {
            for (ULONG i = 0; i < maximum && port->RxBufferCount != 0; ++i) {
                read.push_back(static_cast<char>(*port->RxReadPtr));
                port->RxReadPtr = port->RxReadPtr == port->RxBuffer + BufferBytes - 1 ? port->RxBuffer : port->RxReadPtr + 1;
                port->RxBufferCount--;
            }
            if (port->RxBufferCount > static_cast<ULONG>(port->Handflow.XonLimit)) return;
            if (port->RxHoldReasons & RxHoldRts) {
                port->RxHoldReasons &= ~RxHoldRts;
                RaiseRts(port);
            }
            if (port->RxHoldReasons & RxHoldXoffSent) RequestFlowChar(port, TRUE);
        });
    }

    // One pass of the transmit thread.
    void DrainTransmitRing() {
        std::string bytes(TransmitPassMax, '\0');
        BOOLEAN raiseCts = FALSE, raiseTxEmpty = FALSE;
        Locked([&] {
            bytes.resize(RingGet(&Bridge()->TxRing, reinterpret_cast<PUCHAR>(bytes.data()), TransmitPassMax));
            transmitted += bytes;
            const BOOLEAN low = Bridge()->TxRing.Count < CtsRaiseBelow;
            const KIRQL irql = LockRegisters(port);
            const BOOLEAN ctsOn = (Bridge()->Msr & MsrCts) != 0;
            UnlockRegisters(port, irql);
            raiseCts = low && !ctsOn && !ctsForcedLow;
            raiseTxEmpty = low && port->TxHoldReasons == 0 && TransmitPending(port) && port->ThrEmpty;
        });
        if (raiseCts) {
            ChangeMsr(port, 0, MsrCts | MsrDeltaCts);
            RaiseInterrupt(port, ModemStatusSource);
        } else if (raiseTxEmpty) {
            RaiseTxEmpty(port);
        }
    }

    void SwitchCts(bool on) {
        Locked([&] { ctsForcedLow = !on; });
        ChangeMsr(port, on ? 0 : MsrCts, static_cast<UCHAR>((on ? MsrCts : 0) | MsrDeltaCts));
        RaiseInterrupt(port, ModemStatusSource);
    }

    // The immediate character's request paths: the hand-over and the take-back of a cancel or
    // timeout, each under the cancel spin lock and the ServiceLock.
    void HandImmediate() {
        KIRQL irql;
        IoAcquireCancelSpinLock(&irql);
        const int done = Runs(port->ImmediateDoneDpc);
        Locked([&] {
            if (port->ImmediatePending || handed != done + takenBack) return;
            port->ImmediatePending = TRUE;
            port->ImmediateByte = ImmediateChar;
            ++handed;
            if (port->WriteRemaining == 0 && port->ThrEmpty) RaiseTxEmpty(port);
        });
        IoReleaseCancelSpinLock(irql);
    }

    void TakeImmediateBack() {
        KIRQL irql;
        IoAcquireCancelSpinLock(&irql);
        Locked([&] {
            if (!port->ImmediatePending) return;
            port->ImmediatePending = FALSE;
            ++takenBack;
        });
        IoReleaseCancelSpinLock(irql);
    }

    bool Quiet() {
        return Locked([&] {
            return !TransmitPending(port) && Bridge()->RxRing.Count == 0 && Bridge()->TxRing.Count == 0 &&
                   port->RxBufferCount == 0 && port->RxHoldReasons == 0;
        });
    }

    // Changed under the ServiceLock.
    std::string arrived, read, transmitted;
    int handed = 0, takenBack = 0;
    bool ctsForcedLow = false;
};

std::string Without(const std::string& bytes, std::initializer_list<char> dropped) {
    std::string kept;
    for (char c : bytes) {
        if (std::find(dropped.begin(), dropped.end(), c) == dropped.end()) kept.push_back(c);
    }
    return kept;
}

TEST_F(ServiceStress, RequestPathsRacingTheServiceRoutineLoseNothingAndEndEachRequestOnce) {
    constexpr int Iterations = 150;
    std::string written;
    for (uint32_t seed : {11u, 12u, 13u}) {
        std::mt19937 random(seed);
        auto below = [&](unsigned n) { return std::uniform_int_distribution<unsigned>(0, n - 1)(random); };
        for (int i = 0; i < Iterations; ++i) {
            SCOPED_TRACE(testing::Message() << "seed " << seed << " iteration " << i);
            std::string data(1 + below(3000), '\0');
            for (char& c : data) c = static_cast<char>('a' + below(26));
            written += data;
            SentRequest* write = Send(IRP_MJ_WRITE, {.data = data});
            ASSERT_TRUE(Finish(Kind::Write));

            for (int action = 0; action < 12; ++action) {
                const unsigned delay = below(2000), kind = below(7), amount = 1 + below(60);
                std::string bytes(amount, '\0');
                for (char& c : bytes) c = static_cast<char>('A' + below(26));
                machine.Schedule(
                    0,
                    [=, this] {
                        Spin(delay);
                        switch (kind) {
                        case 0: ArriveAtDispatch(bytes); break;
                        case 1: ReadBuffered(amount); break;
                        case 2: DrainTransmitRing(); break;
                        case 3: HandImmediate(); break;
                        case 4: TakeImmediateBack(); break;
                        case 5: SwitchCts(amount % 2 == 0); break;
                        default: ArriveAtDispatch(bytes.substr(0, 1)); break;
                        }
                    },
                    "request path");
            }
            machine.Settle();

            // The request paths go on until everything is through.
            // The modem-status interrupt of the raise is serviced before the next write is handed
            // over, or that service could send the write before the test finishes it.
            SwitchCts(true);
            machine.Settle();
            for (int pass = 0; pass < 200 && !Quiet(); ++pass) {
                ReadBuffered(BufferBytes);
                DrainTransmitRing();
                Locked([&] {
                    if (TransmitPending(port)) RaiseTxEmpty(port);
                });
                machine.Settle();
            }
            ASSERT_TRUE(Quiet());
            ASSERT_EQ(Runs(port->WriteDoneDpc), static_cast<int>(seed - 11) * Iterations + i + 1);
            ASSERT_EQ(write->completions, 1);
            ASSERT_EQ(write->status, STATUS_SUCCESS);
            ASSERT_EQ(write->information, data.size());
            IoFreeIrp(write->irp);
            sent.pop_back();
        }
    }
    const int done = Runs(port->ImmediateDoneDpc);
    Locked([&] {
        EXPECT_EQ(handed, done + takenBack);
        EXPECT_GT(done, 0);
        EXPECT_EQ(Without(transmitted, {0x11, 0x13, ImmediateChar}), written);
        EXPECT_EQ(std::count(transmitted.begin(), transmitted.end(), ImmediateChar), done);
        EXPECT_EQ(port->Stats.TransmittedCount, transmitted.size());
        EXPECT_EQ(read, arrived);
        EXPECT_EQ(port->Stats.ReceivedCount, arrived.size());
        EXPECT_EQ(port->Stats.BufferOverrunErrorCount, 0u);
        EXPECT_EQ(port->TxHoldReasons, 0u);
        // How often a take-back came first depends on the host's scheduling; recorded, not checked.
        RecordProperty("immediateTakenBack", takenBack);
    });
}

}  // namespace
