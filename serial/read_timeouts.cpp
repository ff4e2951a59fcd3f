#include "serial/read_timeouts.h"

#include "serial/due_time.h"

ReadTimeoutPlan PlanReadTimeouts(const SERIAL_TIMEOUTS& Timeouts, ULONG Length) {
    const ULONG interval = Timeouts.ReadIntervalTimeout;
    const ULONG multiplier = Timeouts.ReadTotalTimeoutMultiplier;
    const ULONG constant = Timeouts.ReadTotalTimeoutConstant;
    ReadTimeoutPlan plan{};

    if (interval == MAXULONG) {
        if (multiplier == 0 && constant == 0) {
            plan.ReturnAtOnce = TRUE;
        } else if (constant != MAXULONG) {
            // A multiplier of MAXULONG asks for the first character, without a per-byte share.
            plan.ReturnIfAny = TRUE;
            plan.CutToOne = multiplier == MAXULONG;
            plan.UseTotal = TRUE;
            plan.TotalDueTime = TotalDueTime(Length, plan.CutToOne ? 0 : multiplier, constant);
        }
        return plan;
    }

    if (multiplier != 0 || constant != 0) {
        plan.UseTotal = TRUE;
        plan.TotalDueTime = TotalDueTime(Length, multiplier, constant);
    }
    if (interval != 0) {
        plan.UseInterval = TRUE;
        plan.IntervalSpan = static_cast<LONGLONG>(static_cast<ULONGLONG>(interval) * HundredNsPerMs);
    }
    return plan;
}
