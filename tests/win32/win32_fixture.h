// A program's view of the machine: booted by the library on the first call with the handsets
// named, on the virtual clock, and stopped at the end with no verifier report.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "emu/handset/handset.h"
#include "host/win32/include/comx_machine.h"
#include "host/win32/include/windows.h"

class Win32Test : public testing::Test {
protected:
    explicit Win32Test(const char* handsets = "at-modem") : handsets_(handsets) {}
    void SetUp() override;
    void TearDown() override;

    // "\\.\COMn" of the first port, as QueryDosDevice lists it.
    std::string PortPath();
    // Opens the first port; FILE_FLAG_OVERLAPPED when `overlapped`.
    HANDLE OpenPort(bool overlapped);
    // Seconds of virtual time since the first call of the test.
    double Seconds() const;
    std::shared_ptr<emu::handset::Handset> Handset(size_t index = 0) const;

private:
    const char* handsets_;
    int64_t start_ = 0;
};

// Sets a port's timeouts to give back at once what has arrived, or wait `totalMs` for a byte.
void SetReadTimeouts(HANDLE port, DWORD totalMs);
