// The machine clock: virtual time that jumps to the next deadline once the machine is idle (and
// the deadlock verdict when nothing lies ahead), or the wall clock; KeQuerySystemTime and the tick count.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "emu/kernel/core.h"
#include "emu/kernel/describe.h"
#include "emu/verifier/verifier.h"

namespace emu::kernel {
namespace {

// A processor running a DPC or holding queued work is runnable, unless it is blocked in a wait
// (a reported fault), in which case only time can free it.
bool Idle(const Core& core) { return core.runnable == 0 && core.activity == 0; }

std::optional<int64_t> NextDeadline(const Core& core) {
    std::optional<int64_t> next;
    for (std::optional<int64_t> d : {NextTimerExpiry(core), NextWaitDeadline(core), NextWorkDue(core)}) {
        if (d && (!next || *d < *next)) next = d;
    }
    return next;
}

void ExpireUntil(Core& core, int64_t now) {
    FireTimersDue(core, now);
    TimeOutWaits(core, now);
    MakeWorkDue(core, now);
}

std::string DescribeWait(const Waiter& w) {
    if (w.label.kind != nullptr) {
        std::string text = std::string(w.label.kind) + " " + Hex(w.label.object);
        std::string name = verifier::LockName(w.label.object);
        return name.empty() ? text : text + " (" + name + ")";
    }
    if (w.objects.empty()) return "the end of a delay";
    std::string text = w.objects.size() == 1 ? "" : (w.type == WaitAny ? "any of: " : "all of: ");
    for (size_t i = 0; i < w.objects.size(); ++i) text += (i ? ", " : "") + DescribeObject(w.objects[i]);
    return text;
}

[[noreturn]] void ReportDeadlock(const Core& core) {
    char uptime[48];
    std::snprintf(uptime, sizeof uptime, "%.7f s", static_cast<double>(CurrentUptime(core)) / 1e7);
    std::string report = std::string("emulated machine deadlocked at uptime ") + uptime +
                         ": every thread waits and nothing lies ahead on the clock\n";
    for (const EmuThread* t : core.threads) {
        report += "  " + t->name + " at " + IrqlName(t->irql.load());
        if (t->runningDpc != nullptr) report += ", running DPC routine " + CodeAddress(t->runningDpc);
        if (t->runningWork != nullptr) report += ", running device work \"" + *t->runningWork + "\"";
        report += ": ";
        if (t->wait != nullptr) {
            report += "waits for " + DescribeWait(*t->wait);
        } else {
            report += t->kind == ThreadKind::Processor ? "idle" : "blocked";
        }
        for (const HeldLock& h : t->held) {
            if (t->wait != nullptr && t->wait->label.object == h.lock) continue;  // the mutex it waits to own
            std::string name = verifier::LockName(h.lock);
            report += ", holding " + std::string(h.kind == LockKind::SpinLock ? "spin lock " : "fast mutex ") +
                      Hex(h.lock) + (name.empty() ? "" : " (" + name + ")");
        }
        report += "\n";
    }
    std::fputs(report.c_str(), stderr);
    std::fflush(stderr);
    std::abort();
}

void RunVirtualClock(Core& core) {
    std::unique_lock<std::mutex> held(core.lock);
    for (;;) {
        core.changed.wait(held, [&] { return core.clockStopped || core.stopping || Idle(core); });
        if (core.clockStopped || core.stopping) return;
        AdvanceIdleVirtualClock(core);
    }
}

void RunRealClock(Core& core) {
    std::unique_lock<std::mutex> held(core.lock);
    while (!core.clockStopped && !core.stopping) {
        std::optional<int64_t> next = NextDeadline(core);
        int64_t now = CurrentUptime(core);
        if (next && *next <= now) {
            ExpireUntil(core, now);
        } else if (next && *next != kNoDeadline) {
            core.realClockSleepsUntil = *next;
            core.changed.wait_until(held, core.realBoot + std::chrono::nanoseconds(*next * 100));
        } else {
            core.realClockSleepsUntil = kNoDeadline;
            core.changed.wait(held);
        }
        core.realClockSleepsUntil = 0;
    }
}

}  // namespace

void AdvanceIdleVirtualClock(Core& core) {
    while (!core.clockStopped && !core.stopping && Idle(core)) {
        std::optional<int64_t> next = NextDeadline(core);
        if (!next) ReportDeadlock(core);
        int64_t now = std::max(*next, CurrentUptime(core));
        core.virtualUptime.store(now, std::memory_order_release);
        ExpireUntil(core, now);
    }
}

int64_t RoundUpToTick(const Core& core, int64_t uptime) {
    int64_t tick = core.options.tick;
    if (uptime <= 0) return 0;
    if (uptime > kNoDeadline - tick) return kNoDeadline;
    return (uptime / tick + (uptime % tick != 0 ? 1 : 0)) * tick;
}

int64_t DueToUptime(const Core& core, LONGLONG due) {
    if (due < 0) {
        int64_t now = CurrentUptime(core);
        return due < -(kNoDeadline - now) ? kNoDeadline : now - due;
    }
    return due - core.bootSystemTime;
}

void RunClock(Core& core) {
    if (core.options.clock == ClockMode::Virtual) {
        RunVirtualClock(core);
    } else {
        RunRealClock(core);
    }
}

}  // namespace emu::kernel

using namespace emu::kernel;

extern "C" VOID NTAPI KeQuerySystemTime(PLARGE_INTEGER CurrentTime) {
    Self("KeQuerySystemTime");
    const Core& core = TheCore();
    CurrentTime->QuadPart = core.bootSystemTime + CurrentUptime(core);
}

// Whole ticks since boot: the count times KeQueryTimeIncrement is the uptime rounded down to a tick.
extern "C" VOID NTAPI KeQueryTickCount(PLARGE_INTEGER CurrentCount) {
    Self("KeQueryTickCount");
    const Core& core = TheCore();
    CurrentCount->QuadPart = CurrentUptime(core) / core.options.tick;
}

extern "C" ULONG NTAPI KeQueryTimeIncrement(VOID) {
    Self("KeQueryTimeIncrement");
    return static_cast<ULONG>(TheCore().options.tick);
}
