// Events and waits on the machine's clock, handles that are gone or never were, and the last
// errors of driver statuses.
#include <future>
#include <thread>

#include "host/win32/last_error.h"
#include "tests/win32/win32_fixture.h"

namespace {

class Events : public Win32Test {
protected:
    Events() : Win32Test("") {}
};

TEST_F(Events, AutoResetWakesOneWaitManualResetStaysSet) {
    HANDLE automatic = CreateEventA(nullptr, FALSE, TRUE, nullptr);
    HANDLE manual = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(automatic, nullptr);
    ASSERT_NE(manual, nullptr);
    EXPECT_EQ(WaitForSingleObject(automatic, 0), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_EQ(WaitForSingleObject(automatic, 0), static_cast<DWORD>(WAIT_TIMEOUT));

    ASSERT_TRUE(SetEvent(manual));
    EXPECT_EQ(WaitForSingleObject(manual, 0), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_EQ(WaitForSingleObject(manual, 0), static_cast<DWORD>(WAIT_OBJECT_0));
    HANDLE both[] = {automatic, manual};
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), static_cast<DWORD>(WAIT_OBJECT_0 + 1));
    EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    ASSERT_TRUE(SetEvent(automatic));
    EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 0), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_EQ(WaitForSingleObject(automatic, 0), static_cast<DWORD>(WAIT_TIMEOUT));  // taken by the wait for all
    ASSERT_TRUE(ResetEvent(manual));
    EXPECT_EQ(WaitForSingleObject(manual, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_TRUE(CloseHandle(automatic));
    EXPECT_TRUE(CloseHandle(manual));
}

TEST_F(Events, TimeoutsRunOnTheVirtualClock) {
    HANDLE never = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    EXPECT_EQ(WaitForSingleObject(never, 20000), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_NEAR(Seconds(), 20.0, 0.002);
    HANDLE two[] = {never, never};
    EXPECT_EQ(WaitForMultipleObjects(2, two, FALSE, 1500), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_NEAR(Seconds(), 21.5, 0.002);
    CloseHandle(never);
}

TEST_F(Events, AnotherThreadSetsTheEventAWaitBlocksOn) {
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    HANDLE done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::promise<void> attached;
    std::thread setter([&] {
        HANDLE pause = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        attached.set_value();
        WaitForSingleObject(pause, 3000);
        SetEvent(event);
        CloseHandle(pause);
        SetEvent(done);
    });
    // The virtual clock counts the thread from its first call on.
    attached.get_future().wait();
    EXPECT_EQ(WaitForSingleObject(event, INFINITE), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_NEAR(Seconds(), 3.0, 0.002);
    EXPECT_EQ(WaitForSingleObject(done, INFINITE), static_cast<DWORD>(WAIT_OBJECT_0));
    setter.join();
    CloseHandle(event);
    CloseHandle(done);
}

TEST_F(Events, NamedEventsAreOneObject) {
    HANDLE first = CreateEventA(nullptr, TRUE, FALSE, "comx-ready");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    HANDLE second = CreateEventW(nullptr, TRUE, FALSE, u"comx-ready");
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    EXPECT_NE(second, first);
    ASSERT_TRUE(SetEvent(first));
    EXPECT_EQ(WaitForSingleObject(second, 0), static_cast<DWORD>(WAIT_OBJECT_0));
    CloseHandle(first);
    CloseHandle(second);
}

TEST_F(Events, HandlesThatAreGoneOrNeverWere) {
    HANDLE event = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    ASSERT_TRUE(CloseHandle(event));
    HANDLE foreign = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x1235));
    for (HANDLE wrong : {event, foreign, static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE}) {
        EXPECT_EQ(WaitForSingleObject(wrong, 0), WAIT_FAILED);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        EXPECT_FALSE(SetEvent(wrong));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        EXPECT_FALSE(ResetEvent(wrong));
        EXPECT_FALSE(CloseHandle(wrong));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    }
    HANDLE fresh = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    EXPECT_NE(fresh, event);  // a closed handle's number is not given out again
    HANDLE same[] = {fresh, fresh};
    EXPECT_EQ(WaitForMultipleObjects(2, same, TRUE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(WaitForMultipleObjects(0, same, FALSE, 0), WAIT_FAILED);
    EXPECT_EQ(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS + 1, same, FALSE, 0), WAIT_FAILED);
    EXPECT_EQ(WaitForMultipleObjects(1, nullptr, FALSE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    CloseHandle(fresh);
}

TEST(LastError, DriverStatusesMapAsWindowsMapsThem) {
    struct Case {
        ULONG status;
        DWORD error;
    };
    constexpr Case cases[] = {
        {0x00000000, 0},   {0x00000103, 997}, {0xC0000120, 995}, {0xC0000022, 5},  {0xC0000034, 2},
        {0xC000003A, 3},   {0xC000000D, 87},  {0xC0000010, 1},   {0xC0000008, 6},  {0xC0000023, 122},
        {0x80000005, 234}, {0xC000009A, 1450}, {0xC0000056, 5},  {0xC000000E, 2},  {0xC00000B5, 121},
        {0xC00000BB, 50},  {0xC0000001, 31},  {0x40000008, 1120}, {0x4000000C, 1121}, {0xDEAD0001, 317},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(comx::win32::ErrorOfStatus(static_cast<NTSTATUS>(c.status)), c.error) << std::hex << c.status;
    }
    SetLastError(1234);
    EXPECT_EQ(GetLastError(), 1234u);
    std::thread([] { EXPECT_EQ(GetLastError(), 0u); }).join();  // each thread has its own
}

}  // namespace
