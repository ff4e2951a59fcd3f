// Opening, reading and writing a port through the Win32 API, blocking and overlapped, with
// cancellation, purge and the handset's departure.
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "tests/win32/win32_fixture.h"

namespace {

class LoopbackPort : public Win32Test {
protected:
    LoopbackPort() : Win32Test("loopback") {}
};

class ModemPort : public Win32Test {};

TEST_F(ModemPort, OpensByEitherNameOnceAtATime) {
    const std::string path = PortPath();
    const std::string bare = path.substr(4);
    char target[64];
    ASSERT_NE(QueryDosDeviceA(bare.c_str(), target, sizeof target), 0u);
    EXPECT_EQ(std::string(target).rfind("\\Device\\VUV_Avaroz", 0), 0u) << target;

    HANDLE first = OpenPort(false);
    ASSERT_NE(first, INVALID_HANDLE_VALUE) << GetLastError();
    const std::u16string wide(path.begin(), path.end());
    EXPECT_EQ(CreateFileW(wide.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    ASSERT_TRUE(CloseHandle(first));

    HANDLE readOnly = CreateFileW(wide.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(readOnly, INVALID_HANDLE_VALUE) << GetLastError();
    DWORD count = 0;
    EXPECT_FALSE(WriteFile(readOnly, "AT\r", 3, &count, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_TRUE(CloseHandle(readOnly));
    // Without the prefix only COM1 to COM9 are devices.
    if (bare.size() == 4) {
        HANDLE plain = CreateFileA((bare + ":").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        EXPECT_NE(plain, INVALID_HANDLE_VALUE) << GetLastError();
        EXPECT_TRUE(CloseHandle(plain));
    }
}

TEST_F(ModemPort, NamesAndArgumentsThatOpenNothing) {
    struct Case {
        const char* name;
        DWORD disposition;
        DWORD error;
    };
    const Case cases[] = {
        {"\\\\.\\COM99", OPEN_EXISTING, ERROR_FILE_NOT_FOUND}, {"COM10", OPEN_EXISTING, ERROR_FILE_NOT_FOUND},
        {"COM0", OPEN_EXISTING, ERROR_FILE_NOT_FOUND},         {"\\\\.\\", OPEN_EXISTING, ERROR_FILE_NOT_FOUND},
        {"\\\\.\\COM1\\x", OPEN_EXISTING, ERROR_FILE_NOT_FOUND}, {"readme.txt", OPEN_EXISTING, ERROR_FILE_NOT_FOUND},
        {"\\\\.\\COM1", 0, ERROR_INVALID_PARAMETER},            {"\\\\.\\COM1", 6, ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CreateFileA(c.name, GENERIC_READ, 0, nullptr, c.disposition, 0, nullptr), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), c.error);
    }
    EXPECT_EQ(CreateFileA(nullptr, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

    char tiny[3];
    EXPECT_EQ(QueryDosDeviceA(nullptr, tiny, sizeof tiny), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(QueryDosDeviceA("COM99", tiny, sizeof tiny), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(ModemPort, BadHandlesAndBuffersGetTheirErrors) {
    HANDLE port = OpenPort(false);
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    char buffer[8];
    DWORD count = 7;
    EXPECT_FALSE(ReadFile(port, nullptr, sizeof buffer, &count, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOACCESS));
    EXPECT_EQ(count, 0u);
    EXPECT_FALSE(WriteFile(port, nullptr, 1, &count, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOACCESS));
    EXPECT_FALSE(GetCommState(port, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    ASSERT_TRUE(CloseHandle(port));

    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE foreign = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x4321));
    for (HANDLE wrong : {port, foreign, event, static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE}) {
        DCB dcb{};
        EXPECT_FALSE(ReadFile(wrong, buffer, sizeof buffer, &count, nullptr));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        EXPECT_FALSE(GetCommState(wrong, &dcb));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        EXPECT_FALSE(PurgeComm(wrong, PURGE_RXCLEAR));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    }
    EXPECT_FALSE(CloseHandle(port));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_TRUE(CloseHandle(event));
}

TEST_F(LoopbackPort, BlockingWriteAndReadWithTheirTimeouts) {
    HANDLE port = OpenPort(false);
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    SetReadTimeouts(port, 500);
    const char text[] = "hello, handset";
    DWORD count = 0;
    ASSERT_TRUE(WriteFile(port, text, sizeof text - 1, &count, nullptr)) << GetLastError();
    EXPECT_EQ(count, sizeof text - 1);
    ASSERT_TRUE(FlushFileBuffers(port)) << GetLastError();

    char got[64] = {};
    ASSERT_TRUE(ReadFile(port, got, sizeof text - 1, &count, nullptr)) << GetLastError();
    EXPECT_EQ(std::string(got, count), text);

    // Nothing more comes: the total timeout ends the read with what it has, and is a success.
    const double before = Seconds();
    ASSERT_TRUE(ReadFile(port, got, sizeof got, &count, nullptr)) << GetLastError();
    EXPECT_EQ(count, 0u);
    EXPECT_NEAR(Seconds() - before, 0.5, 0.02);
    EXPECT_TRUE(CloseHandle(port));
}

TEST_F(LoopbackPort, OverlappedReadCompletesWhenTheBytesCome) {
    HANDLE port = OpenPort(true);
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    SetReadTimeouts(port, 10000);
    OVERLAPPED read{};
    read.hEvent = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    char got[5] = {};
    DWORD count = 99;
    ASSERT_FALSE(ReadFile(port, got, sizeof got, &count, &read));
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    EXPECT_FALSE(HasOverlappedIoCompleted(&read));
    EXPECT_EQ(WaitForSingleObject(read.hEvent, 0), static_cast<DWORD>(WAIT_TIMEOUT));  // reset as it started
    EXPECT_FALSE(GetOverlappedResult(port, &read, &count, FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_INCOMPLETE));

    // A write on the same handle while the read pends, without an event: the handle is signalled.
    OVERLAPPED write{};
    const DWORD written = WriteFile(port, "12345", 5, nullptr, &write) ? 5 : 0;
    if (written == 0) {
        ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
        ASSERT_TRUE(GetOverlappedResult(port, &write, &count, TRUE)) << GetLastError();
        EXPECT_EQ(count, 5u);
    }
    ASSERT_EQ(WaitForSingleObject(read.hEvent, 1000), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_TRUE(HasOverlappedIoCompleted(&read));
    ASSERT_TRUE(GetOverlappedResult(port, &read, &count, FALSE)) << GetLastError();
    EXPECT_EQ(std::string(got, count), "12345");
    EXPECT_LT(Seconds(), 1.0);
    CloseHandle(read.hEvent);
    CloseHandle(port);
}

TEST_F(LoopbackPort, OverlappedWithoutAnEventSignalsTheHandle) {
    HANDLE port = OpenPort(true);
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    SetReadTimeouts(port, 300);
    OVERLAPPED read{};
    char got[4];
    read.hEvent = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x5678));
    EXPECT_FALSE(ReadFile(port, got, sizeof got, nullptr, &read));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    read.hEvent = nullptr;
    ASSERT_FALSE(ReadFile(port, got, sizeof got, nullptr, &read));
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    EXPECT_EQ(WaitForSingleObject(port, INFINITE), static_cast<DWORD>(WAIT_OBJECT_0));
    DWORD count = 1;
    EXPECT_TRUE(GetOverlappedResult(port, &read, &count, TRUE)) << GetLastError();
    EXPECT_EQ(count, 0u);  // the total timeout: a success with no bytes
    EXPECT_NEAR(Seconds(), 0.3, 0.02);
    CloseHandle(port);
}

TEST_F(LoopbackPort, CancelIoExEndsOnePendingReadAndFindsNoSecond) {
    HANDLE port = OpenPort(true);
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    SetReadTimeouts(port, 0);
    COMMTIMEOUTS forever{};  // no timeouts: a read waits for all its bytes
    ASSERT_TRUE(SetCommTimeouts(port, &forever));
    OVERLAPPED read{};
    read.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    char got[16];
    ASSERT_FALSE(ReadFile(port, got, sizeof got, nullptr, &read));
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    OVERLAPPED other{};
    EXPECT_FALSE(CancelIoEx(port, &other));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_FOUND));

    ASSERT_TRUE(CancelIoEx(port, &read)) << GetLastError();
    DWORD count = 0;
    EXPECT_FALSE(GetOverlappedResult(port, &read, &count, TRUE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    EXPECT_EQ(WaitForSingleObject(read.hEvent, 0), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_FALSE(CancelIoEx(port, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_FOUND));

    // CancelIo takes the calling thread's requests.
    ASSERT_FALSE(ReadFile(port, got, sizeof got, nullptr, &read));
    EXPECT_TRUE(CancelIo(port));
    EXPECT_FALSE(GetOverlappedResult(port, &read, &count, TRUE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    CloseHandle(read.hEvent);
    CloseHandle(port);
}

TEST_F(LoopbackPort, PurgeEndsPendingRequestsAndEmptiesTheBuffer) {
    HANDLE port = OpenPort(true);
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    COMMTIMEOUTS forever{};
    ASSERT_TRUE(SetCommTimeouts(port, &forever));
    OVERLAPPED write{};
    ASSERT_TRUE(WriteFile(port, "abc", 3, nullptr, &write) ||
                (GetLastError() == ERROR_IO_PENDING && GetOverlappedResult(port, &write, nullptr, TRUE)));
    DWORD errors = 0;
    COMSTAT stat{};
    HANDLE never = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    for (int i = 0; i < 100 && stat.cbInQue < 3; ++i) {
        ASSERT_TRUE(ClearCommError(port, &errors, &stat));
        WaitForSingleObject(never, 10);  // 10 ms of virtual time for the loopback to answer
    }
    CloseHandle(never);
    EXPECT_EQ(stat.cbInQue, 3u);
    ASSERT_TRUE(PurgeComm(port, PURGE_RXCLEAR));
    ASSERT_TRUE(ClearCommError(port, &errors, &stat));
    EXPECT_EQ(stat.cbInQue, 0u);

    OVERLAPPED read{};
    read.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    char got[8];
    ASSERT_FALSE(ReadFile(port, got, sizeof got, nullptr, &read));
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    ASSERT_TRUE(PurgeComm(port, PURGE_RXABORT | PURGE_TXABORT));
    DWORD count = 0;
    EXPECT_FALSE(GetOverlappedResult(port, &read, &count, TRUE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    CloseHandle(read.hEvent);
    CloseHandle(port);
}

TEST_F(ModemPort, AnUnpluggedHandsetFailsItsHandleInsteadOfHanging) {
    HANDLE port = OpenPort(true);
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    COMMTIMEOUTS forever{};
    ASSERT_TRUE(SetCommTimeouts(port, &forever));
    OVERLAPPED read{};
    read.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    char got[8];
    ASSERT_FALSE(ReadFile(port, got, sizeof got, nullptr, &read));
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));

    ASSERT_TRUE(ComxUnplugHandset(0));
    DWORD count = 0;
    EXPECT_FALSE(GetOverlappedResult(port, &read, &count, TRUE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    // What a Windows program sees of a port whose device is going: the delete pending status.
    EXPECT_FALSE(WriteFile(port, "AT\r", 3, &count, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    DCB dcb{};
    EXPECT_FALSE(GetCommState(port, &dcb));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(ComxUnplugHandset(0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_TRUE(CloseHandle(read.hEvent));
    EXPECT_TRUE(CloseHandle(port));
    EXPECT_EQ(CreateFileA(PortPath().c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
}

}  // namespace

namespace {

class ManyRequests : public Win32Test {
protected:
    ManyRequests() : Win32Test("loopback") {}
};

// More pending requests than one wait of the machine can watch: every one still completes in
// order into its own OVERLAPPED.
TEST_F(ManyRequests, SeventyPendingReadsEachGetTheirByte) {
    HANDLE port = OpenPort(true);
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    COMMTIMEOUTS forever{};
    ASSERT_TRUE(SetCommTimeouts(port, &forever));
    constexpr int kReads = 70;
    OVERLAPPED reads[kReads] = {};
    char got[kReads] = {};
    for (int i = 0; i < kReads; ++i) {
        reads[i].hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        ASSERT_FALSE(ReadFile(port, &got[i], 1, nullptr, &reads[i]));
        ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    }
    std::string sent;
    for (int i = 0; i < kReads; ++i) sent += static_cast<char>('0' + i % 64);
    OVERLAPPED write{};
    DWORD count = 0;
    if (!WriteFile(port, sent.data(), kReads, &count, &write)) {
        ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
        ASSERT_TRUE(GetOverlappedResult(port, &write, &count, TRUE));
    }
    for (int i = 0; i < kReads; ++i) {
        ASSERT_EQ(WaitForSingleObject(reads[i].hEvent, 5000), static_cast<DWORD>(WAIT_OBJECT_0)) << i;
        ASSERT_TRUE(GetOverlappedResult(port, &reads[i], &count, FALSE));
        EXPECT_EQ(count, 1u);
        CloseHandle(reads[i].hEvent);
    }
    EXPECT_EQ(std::string(got, kReads), sent);
    CloseHandle(port);
}

TEST_F(ManyRequests, ASynchronousHandleCarriesOneRequestAtATime) {
    HANDLE port = OpenPort(false);
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    SetReadTimeouts(port, 400);
    std::promise<void> attached;
    DWORD readCount = 99;
    double readEnded = 0;
    std::thread reader([&] {
        HANDLE pause = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        attached.set_value();
        char buffer[4];
        EXPECT_TRUE(ReadFile(port, buffer, sizeof buffer, &readCount, nullptr));
        readEnded = Seconds();
        CloseHandle(pause);
    });
    attached.get_future().wait();
    HANDLE pause = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    WaitForSingleObject(pause, 100);
    // The write waits for the read on the same synchronous handle, as on Windows.
    DWORD count = 0;
    ASSERT_TRUE(WriteFile(port, "x", 1, &count, nullptr));
    const double writeEnded = Seconds();
    reader.join();
    EXPECT_EQ(readCount, 0u);
    EXPECT_NEAR(readEnded, 0.4, 0.02);
    EXPECT_GE(writeEnded, readEnded);
    CloseHandle(pause);
    CloseHandle(port);
}

}  // namespace
