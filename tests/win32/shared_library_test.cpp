// The shared library loaded by path with every function looked up by its kernel32 name, as
// Python's ctypes or another foreign-function layer does, and driven through the pointers alone.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "host/win32/include/comx_machine.h"
#include "host/win32/include/windows.h"

namespace {

constexpr const char* kExported[] = {
    "BuildCommDCBA", "CancelIo", "CancelIoEx", "ClearCommBreak", "ClearCommError", "CloseHandle", "CreateEventA",
    "CreateEventW", "CreateFileA", "CreateFileW", "EscapeCommFunction", "FlushFileBuffers", "GetCommMask",
    "GetCommModemStatus", "GetCommProperties", "GetCommState", "GetCommTimeouts", "GetLastError",
    "GetOverlappedResult", "PurgeComm", "QueryDosDeviceA", "ReadFile", "ResetEvent", "SetCommBreak", "SetCommMask",
    "SetCommState", "SetCommTimeouts", "SetEvent", "SetLastError", "SetupComm", "TransmitCommChar", "WaitCommEvent",
    "WaitForMultipleObjects", "WaitForSingleObject", "WriteFile", "ComxSetMachine", "ComxShutdown",
    "ComxUnplugHandset",
};

template <typename F>
F Look(void* library, const char* name) {
    return reinterpret_cast<F>(dlsym(library, name));
}

TEST(SharedLibrary, ExportsEveryFunctionByNameAndNothingOfTheMachine) {
    void* library = dlopen(COMX_WIN32_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    for (const char* name : kExported) EXPECT_NE(dlsym(library, name), nullptr) << name;
    EXPECT_EQ(dlsym(library, "KeSetEvent"), nullptr);
    EXPECT_EQ(dlsym(library, "DriverEntry"), nullptr);

    auto setMachine = Look<decltype(&ComxSetMachine)>(library, "ComxSetMachine");
    auto queryDosDevice = Look<decltype(&QueryDosDeviceA)>(library, "QueryDosDeviceA");
    auto createFile = Look<decltype(&CreateFileA)>(library, "CreateFileA");
    auto writeFile = Look<decltype(&WriteFile)>(library, "WriteFile");
    auto readFile = Look<decltype(&ReadFile)>(library, "ReadFile");
    auto setTimeouts = Look<decltype(&SetCommTimeouts)>(library, "SetCommTimeouts");
    auto closeHandle = Look<decltype(&CloseHandle)>(library, "CloseHandle");
    auto lastError = Look<decltype(&GetLastError)>(library, "GetLastError");
    auto shutdown = Look<decltype(&ComxShutdown)>(library, "ComxShutdown");

    ASSERT_TRUE(setMachine("loopback", TRUE));
    EXPECT_EQ(createFile("\\\\.\\COM99", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(lastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    char list[32];
    ASSERT_NE(queryDosDevice(nullptr, list, sizeof list), 0u);
    HANDLE port = createFile((std::string("\\\\.\\") + list).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                             OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(port, INVALID_HANDLE_VALUE) << lastError();
    COMMTIMEOUTS timeouts{0, 0, 1000, 0, 0};
    ASSERT_TRUE(setTimeouts(port, &timeouts));
    DWORD count = 0;
    ASSERT_TRUE(writeFile(port, "ping", 4, &count, nullptr));
    char got[4];
    ASSERT_TRUE(readFile(port, got, sizeof got, &count, nullptr));
    EXPECT_EQ(std::string(got, count), "ping");
    EXPECT_TRUE(closeHandle(port));
    EXPECT_EQ(shutdown(), 0u);
    dlclose(library);
}

}  // namespace
