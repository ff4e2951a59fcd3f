// What the machine boots with, its stop, and a fresh machine after it.
#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "host/win32/include/comx_machine.h"
#include "host/win32/include/windows.h"

namespace {

std::vector<std::string> ComPorts() {
    char list[128];
    std::vector<std::string> names;
    if (QueryDosDeviceA(nullptr, list, sizeof list) == 0) return names;
    for (const char* name = list; *name != '\0'; name += std::strlen(name) + 1) names.emplace_back(name);
    return names;
}

TEST(MachineSetup, HandsetsAsListedAndAFreshMachineAfterTheStop) {
    EXPECT_FALSE(ComxSetMachine("at-modem,fax", TRUE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_FALSE(ComxSetMachine(nullptr, TRUE));
    ASSERT_TRUE(ComxSetMachine("loopback,at-modem", TRUE));
    const std::vector<std::string> ports = ComPorts();
    ASSERT_EQ(ports.size(), 2u);
    EXPECT_NE(ports[0], ports[1]);
    EXPECT_FALSE(ComxSetMachine("", TRUE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BUSY));

    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE port = CreateFileA(("\\\\.\\" + ports[1]).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(port, INVALID_HANDLE_VALUE) << GetLastError();
    // The stop closes what the program left open.
    EXPECT_EQ(ComxShutdown(), 0u);
    EXPECT_FALSE(SetEvent(event));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(CloseHandle(port));

    ASSERT_TRUE(ComxSetMachine("", TRUE));
    EXPECT_TRUE(ComPorts().empty());
    EXPECT_FALSE(ComxUnplugHandset(0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(ComxShutdown(), 0u);
}

TEST(MachineSetup, TheStopWaitsForTheProgramsOtherThreads) {
    ASSERT_TRUE(ComxSetMachine("", TRUE));
    HANDLE go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::promise<void> attached;
    std::thread waiter([&] {
        HANDLE mine = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        attached.set_value();
        EXPECT_EQ(WaitForSingleObject(go, INFINITE), static_cast<DWORD>(WAIT_OBJECT_0));
        CloseHandle(mine);
    });
    attached.get_future().wait();
    EXPECT_EQ(ComxShutdown(), static_cast<DWORD>(-1));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BUSY));
    ASSERT_TRUE(SetEvent(go));
    waiter.join();
    EXPECT_EQ(ComxShutdown(), 0u);
}

}  // namespace
