// How a read's interval and total timeouts follow from the port's timeout settings.
#pragma once

#include "platform/kernel.h"
#include "platform/serial.h"

// Read intervals of this many 100-ns units or more are polled once a second, shorter ones at
// every clock tick.
constexpr LONGLONG IntervalPollCutoverTime = 200000000;  // 20 s

struct ReadTimeoutPlan {
    // Complete at once with whatever the port buffer holds, possibly nothing.
    BOOLEAN ReturnAtOnce;
    // Complete at once if the port buffer held anything; otherwise wait for the total timeout.
    BOOLEAN ReturnIfAny;
    // Such a read waits for one character only.
    BOOLEAN CutToOne;
    BOOLEAN UseTotal;
    LARGE_INTEGER TotalDueTime;  // relative, 100-ns units
    BOOLEAN UseInterval;
    LONGLONG IntervalSpan;  // 100-ns units
};

// The plan for a read of Length bytes under Timeouts. Length is the read's full length, also
// when it is cut down to one character.
ReadTimeoutPlan PlanReadTimeouts(const SERIAL_TIMEOUTS& Timeouts, ULONG Length);
