// Timeouts given in milliseconds as relative kernel due times. The products are taken in 64 bits
// and saturate at the longest relative time, so that no setting wraps round to a positive (an
// absolute, long past) due time that would expire at once.
#pragma once

#include "platform/kernel.h"

constexpr LONGLONG HundredNsPerMs = 10000;
// The longest relative due time there is.
constexpr LONGLONG LongestDueTime = -0x7FFFFFFFFFFFFFFFLL;

// Milliseconds as a relative due time (negative, 100-ns units).
inline LARGE_INTEGER DueTimeFromMs(ULONGLONG Milliseconds) {
    LARGE_INTEGER due;
    constexpr ULONGLONG longestMs = static_cast<ULONGLONG>(-LongestDueTime) / HundredNsPerMs;
    due.QuadPart = Milliseconds > longestMs ? LongestDueTime : -static_cast<LONGLONG>(Milliseconds) * HundredNsPerMs;
    NT_ASSERT(due.QuadPart <= 0);
    return due;
}

// The due time of a total timeout: Count × Multiplier + Constant milliseconds. The 32×32-bit
// product and the sum fit 64 bits unsigned; only the scaling to 100-ns units can overflow.
inline LARGE_INTEGER TotalDueTime(ULONG Count, ULONG Multiplier, ULONG Constant) {
    const ULONGLONG total = static_cast<ULONGLONG>(Count) * Multiplier + Constant;
    static_assert(0xFFFFFFFFull * 0xFFFFFFFFull <= ~0ull - 0xFFFFFFFFull, "the total fits 64 bits");
    return DueTimeFromMs(total);
}
