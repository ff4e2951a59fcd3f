// The read timeout rules, timed exactly in virtual time through an application's reads.
#include <gtest/gtest.h>

#include <vector>

#include "tests/serial/com_port_test.h"

namespace {

constexpr ULONG Max = MAXULONG;
// Bytes the handset sends reach the port within this much of being sent.
constexpr int64_t kArrivalMs = 2;

struct Arrival {
    int64_t atMs;  // after the read starts
    std::string bytes;
};

struct ReadSettings {
    ULONG interval, multiplier, constant;
};

struct TimeoutCase {
    const char* name;
    ReadSettings timeouts;
    ULONG length;
    std::string buffered;  // in the port buffer when the read starts
    std::vector<Arrival> arrivals;
    NTSTATUS status;
    std::string bytes;
    int64_t doneAtMs;  // after the read starts; after the last arrival when arrivalDone
    bool arrivalDone;  // doneAtMs counts from the last arrival, within its delivery
};

void PrintTo(const TimeoutCase& c, std::ostream* os) { *os << c.name; }

class ReadTimeouts : public ComPortTest, public testing::WithParamInterface<TimeoutCase> {};

TEST_P(ReadTimeouts, EndAsTheRulesSay) {
    const TimeoutCase& c = GetParam();
    PassReaderStart();
    if (!c.buffered.empty()) {
        com->Handset().SendToHost(c.buffered);
        PassVirtualTime(kArrivalMs * kMs);
        ASSERT_EQ(Port()->RxBufferCount, c.buffered.size());
    }
    SetTimeouts(c.timeouts.interval, c.timeouts.multiplier, c.timeouts.constant);

    const int64_t start = Now();
    PendingRead read = StartRead(c.length);
    int64_t lastArrival = start;
    for (const Arrival& arrival : c.arrivals) {
        const int64_t at = start + arrival.atMs * kMs;
        if (Now() < at) PassVirtualTime(at - Now());
        ASSERT_FALSE(read.request->Done()) << "ended at " << (Now() - start) / kMs << " ms, before an arrival";
        com->Handset().SendToHost(arrival.bytes);
        lastArrival = Now();
    }
    ASSERT_EQ(read.request->Wait(), STATUS_SUCCESS);
    const int64_t from = c.arrivalDone ? lastArrival : start;
    const int64_t took = Now() - from;
    EXPECT_EQ(read.request->Result().Status, c.status);
    EXPECT_EQ(read.Bytes(), c.bytes);
    if (c.arrivalDone) {
        EXPECT_GE(took, c.doneAtMs * kMs);
        EXPECT_LE(took, (c.doneAtMs + kArrivalMs) * kMs);
    } else {
        EXPECT_EQ(took, c.doneAtMs * kMs);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReadTimeouts,
    testing::Values(
        TimeoutCase{"AtOnceWithWhatIsBuffered", {Max, 0, 0}, 100, "abc", {}, STATUS_SUCCESS, "abc", 0, false},
        TimeoutCase{"AtOnceWithNothing", {Max, 0, 0}, 100, "", {}, STATUS_SUCCESS, "", 0, false},
        TimeoutCase{"FirstCharacterOrTimeoutBuffered", {Max, Max, 500}, 100, "0123456789", {}, STATUS_SUCCESS,
                    "0123456789", 0, false},
        TimeoutCase{"FirstCharacterOrTimeoutTimesOut", {Max, Max, 500}, 100, "", {}, STATUS_TIMEOUT, "", 500, false},
        TimeoutCase{"FirstCharacterOrTimeoutGetsOne", {Max, Max, 500}, 100, "", {{200, "xy"}}, STATUS_SUCCESS, "x", 0,
                    true},
        TimeoutCase{"FirstCharacterWithoutConstantTimesOutAtOnce", {Max, Max, 0}, 100, "", {}, STATUS_TIMEOUT, "", 0,
                    false},
        TimeoutCase{"AnyOrTotalTimesOutOnTheWholeLength", {Max, 3, 10}, 100, "", {}, STATUS_TIMEOUT, "", 310, false},
        TimeoutCase{"ConstantMaxWaitsUntilFull", {Max, 7, Max}, 6, "ab", {{5000, "cd"}, {90000, "ef"}},
                    STATUS_SUCCESS, "abcdef", 0, true},
        TimeoutCase{"NoTimeoutsWaitUntilFull", {0, 0, 0}, 4, "", {{1000, "wx"}, {60000, "yz"}}, STATUS_SUCCESS,
                    "wxyz", 0, true},
        TimeoutCase{"TotalTimesOutWithWhatCame", {0, 10, 100}, 5, "", {{50, "ab"}}, STATUS_TIMEOUT, "ab", 150, false},
        TimeoutCase{"TotalFillsFirst", {0, 10, 100}, 3, "", {{50, "abc"}}, STATUS_SUCCESS, "abc", 0, true},
        TimeoutCase{"IntervalEndsAfterTheLastCharacter", {50, 0, 0}, 10, "", {{1000, "a"}, {1040, "b"}},
                    STATUS_TIMEOUT, "ab", 50, true},
        TimeoutCase{"IntervalStartsWithBufferedCharacters", {50, 0, 0}, 10, "ab", {}, STATUS_TIMEOUT, "ab", 50, false},
        TimeoutCase{"IntervalWithTotalTimesOutEmpty", {50, 0, 300}, 10, "", {}, STATUS_TIMEOUT, "", 300, false},
        TimeoutCase{"ShortIntervalPolledEveryTick", {19999, 0, 0}, 10, "", {{1500, "a"}}, STATUS_TIMEOUT, "a",
                    19999, true}),
    [](const testing::TestParamInfo<TimeoutCase>& info) { return std::string(info.param.name); });

class ReadIntervalPolling : public ComPortTest {};

// An interval of 20 s or more is checked once a second from the read's start, so the read ends
// on a whole second and up to a second after the interval has passed.
TEST_F(ReadIntervalPolling, ALongIntervalIsPolledOnceASecond) {
    PassReaderStart();
    SetTimeouts(20000, 0, 0);
    const int64_t start = Now();
    PendingRead read = StartRead(10);
    PassVirtualTime(1500 * kMs);
    com->Handset().SendToHost("a");
    const int64_t arrival = Now();
    ASSERT_EQ(read.request->Wait(), STATUS_SUCCESS);
    EXPECT_EQ(read.request->Result().Status, STATUS_TIMEOUT);
    EXPECT_EQ(read.Bytes(), "a");
    EXPECT_EQ((Now() - start) % (1000 * kMs), 0);
    EXPECT_GE(Now() - arrival, 20000 * kMs);
    EXPECT_LE(Now() - arrival, 21000 * kMs);
}

TEST_F(ReadIntervalPolling, NeverEndsByIntervalBeforeTheFirstCharacter) {
    PassReaderStart();
    SetTimeouts(50, 0, 0);
    PendingRead read = StartRead(10);
    PassVirtualTime(5000 * kMs);
    EXPECT_FALSE(read.request->Done());
    EXPECT_TRUE(read.request->Cancel());
    ASSERT_EQ(read.request->Wait(), STATUS_SUCCESS);
    EXPECT_EQ(read.request->Result().Status, STATUS_CANCELLED);
    EXPECT_EQ(read.request->Result().Information, 0u);
}

}  // namespace
