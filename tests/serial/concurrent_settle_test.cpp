// A started request held by the interrupt side and by its cancel routine, finished and cancelled at
// the same moment on two processors: it is completed exactly once, with the status of whichever
// party let go of it last.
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
    for (uint32_t seed : {1u, 2u, 3u}) {
        std::mt19937 random(seed);
        std::uniform_int_distribution<unsigned> delay(0, 3000);
        int finishedFirst = 0, takenBackFirst = 0;
        for (int i = 0; i < Iterations; ++i) {
            SCOPED_TRACE(testing::Message() << "seed " << seed << " iteration " << i);
            SentRequest* read = Send(IRP_MJ_READ, {.length = Length});
            ASSERT_EQ(read->returned, STATUS_PENDING);
            // The finish path is the shorter one; its longer delay range evens out who comes first.
            unsigned finishDelay = 4 * delay(random), cancelDelay = delay(random);
            machine.Schedule(0, [&, finishDelay] { Spin(finishDelay); Finish(Kind::Read); }, "finish");
            machine.Schedule(0, [&, cancelDelay] { Spin(cancelDelay); IoCancelIrp(read->irp); }, "cancel");
            machine.Settle();

            ASSERT_EQ(read->completions, 1);
            SideEnd end = LastSideEnd(Kind::Read);
            ASSERT_NE(end, SideEnd::Holding);
            if (end == SideEnd::Finished) {
                ++finishedFirst;
                ASSERT_EQ(read->status, STATUS_SUCCESS);
                ASSERT_EQ(read->information, Length);
            } else {
                ++takenBackFirst;
                ASSERT_EQ(read->status, STATUS_CANCELLED);
                ASSERT_EQ(read->information, 0u);
            }
            ASSERT_EQ(port->ActiveRead, nullptr);
            ASSERT_EQ(port->PendingCount, 1);
            ASSERT_EQ(port->DeferredCount, 1);
            IoFreeIrp(read->irp);
            sent.pop_back();
        }
        // How often each party came first depends on the host's scheduling; recorded, not checked.
        RecordProperty("seed" + std::to_string(seed) + "FinishedFirst", finishedFirst);
        RecordProperty("seed" + std::to_string(seed) + "TakenBackFirst", takenBackFirst);
    }
}

}  // namespace
