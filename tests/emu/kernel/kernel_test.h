// Small helpers of the emulated kernel's tests.
#pragma once

#include <cstdint>

#include "platform/kernel.h"

constexpr int64_t kMillisecond = 10000;  // 100-ns units

// A due time or timeout `ms` milliseconds from now.
inline LARGE_INTEGER RelativeMs(int64_t ms) {
    LARGE_INTEGER due;
    due.QuadPart = -ms * kMillisecond;
    return due;
}

inline NTSTATUS WaitForever(PVOID object) { return KeWaitForSingleObject(object, Executive, KernelMode, FALSE, nullptr); }

inline NTSTATUS WaitMs(PVOID object, int64_t ms) {
    LARGE_INTEGER timeout = RelativeMs(ms);
    return KeWaitForSingleObject(object, Executive, KernelMode, FALSE, &timeout);
}

inline void DelayMs(int64_t ms) {
    LARGE_INTEGER interval = RelativeMs(ms);
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}
