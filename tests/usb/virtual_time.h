// Letting virtual time pass on the test thread: an emulated wait, so the clock jumps over it,
// then whatever came due at that instant has run.
#pragma once

#include "emu/kernel/machine.h"
#include "platform/kernel.h"

// A millisecond in 100-ns units.
inline constexpr int64_t kMs = 10000;

inline void PassVirtualTime(int64_t duration) {
    LARGE_INTEGER interval;
    interval.QuadPart = -duration;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
    emu::Machine::Current().Settle();
}
