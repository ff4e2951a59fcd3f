/*
 * Tests the byte ring on 8 slots, few enough that wrapping comes up quickly. Put and Get pass
 * vectors to RingPut and RingGet and report how much was really moved, so partial puts and short
 * reads show. Fixed sequences pin down the pointers at the edges, and a long random run compares
 * the ring with a deque.
 */
#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <vector>

#include "usb/byte_ring.h"

namespace {

struct RingFixture : testing::Test {
    static constexpr ULONG Size = 8;
    UCHAR storage[Size] = {};
    ByteRing ring{};

    void SetUp() override { RingReset(&ring, storage, Size); }

    ULONG Put(std::vector<UCHAR> bytes) { return RingPut(&ring, bytes.data(), static_cast<ULONG>(bytes.size())); }
    std::vector<UCHAR> Get(ULONG maximum) {
        std::vector<UCHAR> out(maximum);
        out.resize(RingGet(&ring, out.data(), maximum));
        return out;
    }
};

TEST_F(RingFixture, PointersFollowTheNewestAndOldestByte) {
    EXPECT_EQ(Put({1, 2, 3, 4, 5}), 5u);
    EXPECT_EQ(ring.ReadPtr, storage);
    // WritePtr stands on the newest byte, not on the next free slot: five bytes end at storage +
    // 4.
    EXPECT_EQ(ring.WritePtr, storage + 4);
    EXPECT_EQ(ring.Count, 5u);

    EXPECT_EQ(Get(5), (std::vector<UCHAR>{1, 2, 3, 4, 5}));
    // Draining stops ReadPtr on the last byte taken, so both pointers share a slot.
    EXPECT_EQ(ring.ReadPtr, storage + 4);
    EXPECT_EQ(ring.WritePtr, storage + 4);
    EXPECT_EQ(ring.Count, 0u);

    // An empty ring reuses that shared slot, so the 6 overwrites the 5 in storage[4] and WritePtr
    // does not move.
    EXPECT_EQ(Put({6}), 1u);
    EXPECT_EQ(storage[4], 6);
    EXPECT_EQ(ring.WritePtr, storage + 4);
}

TEST_F(RingFixture, FullRingHoldsEverySlotAndRefusesMore) {
    EXPECT_EQ(Put({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), Size);
    EXPECT_EQ(ring.Count, Size);
    EXPECT_EQ(Put({11}), 0u);
    EXPECT_EQ(Get(100), (std::vector<UCHAR>{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST_F(RingFixture, WrapsFromTheLastSlotToBase) {
    Put({1, 2, 3, 4, 5, 6, 7, 8});
    Get(3);
    ASSERT_EQ(ring.WritePtr, storage + Size - 1);
    EXPECT_EQ(Put({9}), 1u);
    EXPECT_EQ(ring.WritePtr, storage);
    EXPECT_EQ(storage[0], 9);
    EXPECT_EQ(Get(100), (std::vector<UCHAR>{4, 5, 6, 7, 8, 9}));
}

TEST_F(RingFixture, GetTakesAtMostWhatIsHeld) {
    Put({1, 2, 3});
    EXPECT_EQ(Get(7), (std::vector<UCHAR>{1, 2, 3}));
    EXPECT_EQ(Get(7), std::vector<UCHAR>{});
}

// Random puts and gets against a model queue: no byte is lost, duplicated or reordered.
TEST_F(RingFixture, KeepsOrderAcrossManyWraps) {
    std::mt19937 random(7);
    std::deque<UCHAR> model;
    UCHAR next = 0;
    for (int round = 0; round < 2000; ++round) {
        std::vector<UCHAR> bytes(random() % 12);
        for (UCHAR& b : bytes) b = next++;
        ULONG stored = Put(bytes);
        EXPECT_EQ(stored, std::min<ULONG>(bytes.size(), Size - model.size()));
        // Takes back the numbers of the refused bytes: with 10 offered and 6 stored, next goes
        // back by 4, and the stored sequence has no gaps.
        next = static_cast<UCHAR>(next - (bytes.size() - stored));
        model.insert(model.end(), bytes.begin(), bytes.begin() + stored);

        std::vector<UCHAR> taken = Get(random() % 12);
        ASSERT_LE(taken.size(), model.size());
        for (UCHAR b : taken) {
            EXPECT_EQ(b, model.front());
            model.pop_front();
        }
        ASSERT_EQ(ring.Count, model.size());
    }
}

}  // namespace
