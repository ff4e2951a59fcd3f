// A seeded run of overlapped reads, writes and cancellations on a loopback port: every request
// ends once, aborted or done, and the bytes the reads got, in the order they were issued, with
// what is left in the port at the end, are every byte written, in order.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "tests/win32/win32_fixture.h"

namespace {

class OverlappedStress : public Win32Test {
protected:
    OverlappedStress() : Win32Test("loopback") {}
};

struct PendingRead {
    OVERLAPPED overlapped{};
    std::vector<char> buffer;
};

TEST_F(OverlappedStress, ReadsWritesAndCancelsLoseNoByte) {
    const uint32_t seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    HANDLE port = OpenPort(true);
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    COMMTIMEOUTS forever{};
    ASSERT_TRUE(SetCommTimeouts(port, &forever));

    std::string written;
    std::string read;
    constexpr int kRounds = 60;
    for (int round = 0; round < kRounds; ++round) {
        std::vector<PendingRead> reads(1 + random() % 8);
        for (PendingRead& r : reads) {
            r.buffer.resize(1 + random() % 40);
            r.overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
            DWORD count = 0;
            if (ReadFile(port, r.buffer.data(), static_cast<DWORD>(r.buffer.size()), &count, &r.overlapped)) continue;
            ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
        }
        std::string chunk(random() % 120, '\0');
        for (char& c : chunk) {
            c = static_cast<char>('!' + random() % 90);
            written += c;
        }
        OVERLAPPED write{};
        DWORD count = 0;
        if (!chunk.empty() && !WriteFile(port, chunk.data(), static_cast<DWORD>(chunk.size()), &count, &write)) {
            ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
            ASSERT_TRUE(GetOverlappedResult(port, &write, &count, TRUE)) << GetLastError();
        }
        for (PendingRead& r : reads) {
            if (random() % 3 == 0) CancelIoEx(port, &r.overlapped);
        }
        // Whatever is still pending ends now.
        CancelIoEx(port, nullptr);
        for (PendingRead& r : reads) {
            ASSERT_EQ(WaitForSingleObject(r.overlapped.hEvent, INFINITE), static_cast<DWORD>(WAIT_OBJECT_0));
            const BOOL done = GetOverlappedResult(port, &r.overlapped, &count, FALSE);
            if (done) {
                ASSERT_EQ(count, r.buffer.size());
            } else {
                ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
            }
            read.append(r.buffer.data(), count);
            CloseHandle(r.overlapped.hEvent);
        }
    }
    // The rest: what the port holds once the loopback has sent everything back.
    HANDLE never = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    WaitForSingleObject(never, 500);
    CloseHandle(never);
    SetReadTimeouts(port, 0);
    std::vector<char> rest(written.size());
    DWORD count = 0;
    ASSERT_TRUE(ReadFile(port, rest.data(), static_cast<DWORD>(rest.size()), &count, nullptr)) << GetLastError();
    read.append(rest.data(), count);
    EXPECT_EQ(read, written);
    CloseHandle(port);
}

}  // namespace
