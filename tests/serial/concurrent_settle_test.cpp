// A started read held by the interrupt side and by its cancel routine, finished and cancelled at
// the same moment: its bytes arrive on one processor and the interrupt thread fills it, while it
// is cancelled on the other. It is completed exactly once, with the status of whichever party let
// go of it last, and the bytes that came too late wait in the port buffer.
#include <random>
#include <string>

#include "tests/serial/engine_port.h"

namespace {

class ConcurrentSettle : public EnginePortTest {};

// A busy delay of the host processor, to vary which party comes first; not a wait.
void Spin(unsigned rounds) {
    for (unsigned i = 0; i < rounds; ++i) asm volatile("" ::: "memory");
}

TEST_F(ConcurrentSettle, FinishRacingCancelCompletesOnceWithTheRightStatus) {
    constexpr int Iterations = 2000;
    constexpr ULONG Length = 9;
    StartInterruptThread();
    for (uint32_t seed : {1u, 2u, 3u}) {
        std::mt19937 random(seed);
        std::uniform_int_distribution<unsigned> delay(0, 100000);
        int finishedFirst = 0, takenBackFirst = 0, takenBackAfterArrival = 0;
        for (int i = 0; i < Iterations; ++i) {
            SCOPED_TRACE(testing::Message() << "seed " << seed << " iteration " << i);
            SentRequest* read = Send(IRP_MJ_READ, {.length = Length});
            ASSERT_EQ(read->returned, STATUS_PENDING);
            // The finish path is the longer one, as the interrupt thread has to wake; the cancel's
            // longer delay range evens out who comes first.
            unsigned finishDelay = delay(random) / 10, cancelDelay = delay(random);
            machine.Schedule(0, [&, finishDelay] { Spin(finishDelay); Finish(Kind::Read); }, "finish");
            machine.Schedule(0, [&, cancelDelay] { Spin(cancelDelay); IoCancelIrp(read->irp); }, "cancel");
            machine.Settle();

            ASSERT_EQ(read->completions, 1);
            SideEnd end = LastSideEnd(Kind::Read);
            ASSERT_NE(end, SideEnd::Holding);
            const std::string buffered = TakeBuffered();
            if (end == SideEnd::Finished) {
                ++finishedFirst;
                ASSERT_EQ(read->status, STATUS_SUCCESS);
                ASSERT_EQ(read->Transferred(), Pattern(Length));
                ASSERT_EQ(buffered, "");
            } else {
                ++takenBackFirst;
                ASSERT_EQ(read->status, STATUS_CANCELLED);
                ASSERT_EQ(read->information, 0u);
                // Taken back before the bytes were put into the receive ring, or after.
                ASSERT_TRUE(buffered.empty() || buffered == Pattern(Length)) << buffered;
                if (!buffered.empty()) ++takenBackAfterArrival;
            }
            ASSERT_EQ(Bridge()->RxRing.Count, 0u);
            ASSERT_EQ(port->RxTargetBase, port->RxBuffer);
            ASSERT_EQ(port->ActiveRead, nullptr);
            ASSERT_EQ(port->PendingCount, 1);
            ASSERT_EQ(port->DeferredCount, 1);
            IoFreeIrp(read->irp);
            sent.pop_back();
        }
        // How often each party came first depends on the host's scheduling; recorded, not checked.
        RecordProperty("seed" + std::to_string(seed) + "FinishedFirst", finishedFirst);
        RecordProperty("seed" + std::to_string(seed) + "TakenBackFirst", takenBackFirst);
        RecordProperty("seed" + std::to_string(seed) + "TakenBackAfterArrival", takenBackAfterArrival);
    }
}

}  // namespace
