#include "tests/win32/win32_fixture.h"

#include "emu/kernel/machine.h"
#include "host/win32/machine_host.h"

void Win32Test::SetUp() {
    ASSERT_TRUE(ComxSetMachine(handsets_, TRUE));
    char list[64];
    ASSERT_NE(QueryDosDeviceA(nullptr, list, sizeof list), 0u) << GetLastError();
    start_ = emu::Machine::Current().Uptime();
}

void Win32Test::TearDown() { EXPECT_EQ(ComxShutdown(), 0u); }

std::string Win32Test::PortPath() {
    char list[64];
    EXPECT_NE(QueryDosDeviceA(nullptr, list, sizeof list), 0u);
    return std::string("\\\\.\\") + list;
}

HANDLE Win32Test::OpenPort(bool overlapped) {
    return CreateFileA(PortPath().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                       overlapped ? FILE_FLAG_OVERLAPPED : 0, nullptr);
}

double Win32Test::Seconds() const { return static_cast<double>(emu::Machine::Current().Uptime() - start_) / 1e7; }

std::shared_ptr<emu::handset::Handset> Win32Test::Handset(size_t index) const {
    return comx::win32::HandsetAt(index);
}

void SetReadTimeouts(HANDLE port, DWORD totalMs) {
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = totalMs == 0 ? MAXDWORD : 0;
    timeouts.ReadTotalTimeoutConstant = totalMs;
    ASSERT_TRUE(SetCommTimeouts(port, &timeouts)) << GetLastError();
}
