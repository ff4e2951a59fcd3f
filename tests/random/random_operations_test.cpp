// CI runs a fixed set of seeds on one processor and on two; COMX_RANDOM_SEED runs one seed
// (the line a failure prints), COMX_RANDOM_SEEDS, COMX_RANDOM_OPERATIONS and
// COMX_RANDOM_PROCESSORS make a longer run, and COMX_RANDOM_TRACE lists the operations.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "tests/random/random_operations.h"
#include "tests/support/sanitized_build.h"

namespace {

constexpr uint64_t kSeeds = kSanitizedBuild ? 3 : 12;
constexpr uint64_t kOperations = 400;

uint64_t FromEnvironment(const char* name, uint64_t fallback) {
    const char* text = std::getenv(name);
    return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 0) : fallback;
}

// Runs the seeds `first`, `first` + 1, ... (or the one COMX_RANDOM_SEED names) on `processors`.
void RunSeeds(uint64_t first, unsigned processors) {
    const uint64_t single = FromEnvironment("COMX_RANDOM_SEED", 0);
    const uint64_t seeds = single != 0 ? 1 : FromEnvironment("COMX_RANDOM_SEEDS", kSeeds);
    RandomRunOptions options;
    options.operations = FromEnvironment("COMX_RANDOM_OPERATIONS", kOperations);
    options.processors = static_cast<unsigned>(FromEnvironment("COMX_RANDOM_PROCESSORS", processors));
    uint64_t operations = 0;
    uint64_t failed = 0;
    uint64_t requests = 0;
    uint64_t bytes = 0;
    const auto began = std::chrono::steady_clock::now();
    for (uint64_t i = 0; i < seeds; ++i) {
        options.seed = single != 0 ? single : first + i;
        const RandomRunResult result = RunRandomOperations(options);
        operations += result.operations;
        requests += result.requests;
        bytes += result.bytesRead + result.bytesWritten;
        // Every seed runs, so that a long run counts all that fail.
        EXPECT_EQ(result.failure, "") << "repeat with: " << Reproduction(options);
        if (!result.failure.empty()) ++failed;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    std::printf("random operations: %llu seeds (%llu failed) on %u processors, %llu operations, %llu requests, %llu bytes moved, %.2f s\n",
                static_cast<unsigned long long>(seeds), static_cast<unsigned long long>(failed), options.processors,
                static_cast<unsigned long long>(operations),
                static_cast<unsigned long long>(requests), static_cast<unsigned long long>(bytes), seconds);
}

TEST(RandomOperations, SeedsOnOneProcessor) { RunSeeds(1, 1); }

TEST(RandomOperations, SeedsOnTwoProcessors) { RunSeeds(1001, 2); }

// Seeds that found faults on two processors, kept to replay the interleavings that showed them:
// such a fault shows in only a part of the runs of its seed, so each seed runs several times.
TEST(RandomOperations, SeedsThatFoundFaultsOnTwoProcessors) {
    struct Found {
        uint64_t seed;
        const char* fault;
    };
    static const Found kFound[] = {
        {1114, "a total timeout took back an xoff counter whose character had just gone and said it moved 1 byte"},
        {415, "a session that opened with DSR sensitivity left on lost bytes while DSR was low"},
        {9866, "a write started as a counting xoff counter timed out, and the next counter took its slot"},
        {13196, "the same, the next counter arriving while the timeout DPC waited for its processor"},
        {11285, "a read that waited behind another while a purge cleared the receive buffer was held to follow on"},
    };
    const int runs = kSanitizedBuild ? 2 : 8;
    for (const Found& found : kFound) {
        const RandomRunOptions options{found.seed, kOperations, 2};
        for (int run = 0; run < runs; ++run) {
            EXPECT_EQ(RunRandomOperations(options).failure, "") << found.fault << "; repeat with: " << Reproduction(options);
        }
    }
}

// The reproduction line is worth something only if a seed replays the same operations, however
// the port's own threads happened to interleave with them.
TEST(RandomOperations, ASeedReplaysItsOperations) {
    const RandomRunOptions options{7, kOperations, 1};
    const RandomRunResult first = RunRandomOperations(options);
    const RandomRunResult second = RunRandomOperations(options);
    ASSERT_EQ(first.failure, "");
    ASSERT_EQ(second.failure, "");
    EXPECT_EQ(first.plan, second.plan);
    EXPECT_EQ(first.requests, second.requests);
    EXPECT_GT(first.bytesRead, 0u);
    EXPECT_GT(first.bytesWritten, 0u);
}

}  // namespace
