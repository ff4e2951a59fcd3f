// The thread's last error and the Win32 error of a driver status, as Windows maps them.
#pragma once

#include "host/win32/include/windows.h"
#include "platform/kernel.h"

namespace comx::win32 {

DWORD ErrorOfStatus(NTSTATUS status);

// Sets the last error and returns FALSE, for the failing path of a BOOL function.
BOOL Fail(DWORD error);
// Fails with the error of `status`.
BOOL FailStatus(NTSTATUS status);

}  // namespace comx::win32
