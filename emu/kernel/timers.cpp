// Kernel timers: expiry at the first clock tick at or after the due time, signalling and the
// timer's DPC, periodic timers.
#include "emu/kernel/acting_driver.h"
#include "emu/kernel/core.h"

namespace emu::kernel {
namespace {

constexpr int64_t kPerMillisecond = 10000;

// The system time of an uptime; a timer that never expires stays at the end of time.
ULONGLONG SystemTimeAt(const Core& core, int64_t uptime) {
    if (uptime > INT64_MAX - core.bootSystemTime) return static_cast<ULONGLONG>(INT64_MAX);
    return static_cast<ULONGLONG>(core.bootSystemTime + uptime);
}

void Insert(Core& core, PKTIMER timer, int64_t expiry) {
    std::pair<int64_t, uint64_t> key{expiry, ++core.nextTimerSeq};
    core.timers[key] = timer;
    core.timerKeys[timer] = key;
    timer->Header.Inserted = TRUE;
    timer->DueTime.QuadPart = SystemTimeAt(core, expiry);
    NoteDeadline(core, expiry);
}

bool Remove(Core& core, PKTIMER timer) {
    auto it = core.timerKeys.find(timer);
    if (it == core.timerKeys.end()) return false;
    core.timers.erase(it->second);
    core.timerKeys.erase(it);
    timer->Header.Inserted = FALSE;
    return true;
}

void Fire(Core& core, PKTIMER timer, int64_t expiry, int64_t now) {
    Remove(core, timer);
    timer->Header.SignalState = 1;
    SignalObject(core, &timer->Header);
    if (timer->Period > 0) {
        // Periods keep to the first due time; one that fell far behind (set in the past, or a
        // late real clock) restarts from now rather than firing every period it missed.
        int64_t period = timer->Period * kPerMillisecond;
        int64_t next = expiry + period > now ? expiry + period : now + period;
        Insert(core, timer, RoundUpToTick(core, next));
    }
    if (timer->Dpc != nullptr) {
        const ULONGLONG systemTime = SystemTimeAt(core, expiry);
        QueueDpc(core, timer->Dpc, reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(systemTime & 0xFFFFFFFFu)),
                 reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(systemTime >> 32)));
    }
}

}  // namespace

void FireTimersDue(Core& core, int64_t now) {
    while (!core.timers.empty() && core.timers.begin()->first.first <= now) {
        auto [key, timer] = *core.timers.begin();
        Fire(core, timer, key.first, now);
    }
}

std::optional<int64_t> NextTimerExpiry(const Core& core) {
    if (core.timers.empty()) return std::nullopt;
    return core.timers.begin()->first.first;
}

std::vector<const void*> CancelTimersWithin(Core& core, uintptr_t begin, uintptr_t end) {
    std::vector<const void*> cancelled;
    for (auto it = core.timerKeys.lower_bound(reinterpret_cast<PKTIMER>(begin));
         it != core.timerKeys.end() && reinterpret_cast<uintptr_t>(it->first) < end; ++it) {
        cancelled.push_back(it->first);
    }
    for (const void* timer : cancelled) Remove(core, static_cast<PKTIMER>(const_cast<void*>(timer)));
    return cancelled;
}

}  // namespace emu::kernel

using namespace emu::kernel;

extern "C" VOID NTAPI KeInitializeTimer(PKTIMER Timer) {
    Self("KeInitializeTimer");
    Core& core = TheCore();
    std::lock_guard<std::mutex> guard(core.lock);
    Remove(core, Timer);
    Timer->Header.Type = kNotificationTimer;
    Timer->Header.Absolute = 0;
    Timer->Header.Size = sizeof(KTIMER) / sizeof(LONG);
    Timer->Header.Inserted = FALSE;
    Timer->Header.SignalState = 0;
    InitializeListHead(&Timer->Header.WaitListHead);
    Timer->DueTime.QuadPart = 0;
    Timer->TimerListEntry.Flink = Timer->TimerListEntry.Blink = nullptr;
    Timer->Dpc = nullptr;
    Timer->Period = 0;
}

extern "C" BOOLEAN NTAPI KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc) {
    Self("KeSetTimerEx");
    NoteTimerSet(Timer, Dpc);
    Core& core = TheCore();
    std::lock_guard<std::mutex> guard(core.lock);
    bool wasSet = Remove(core, Timer);
    Timer->Header.SignalState = 0;
    Timer->Dpc = Dpc;
    Timer->Period = Period;
    Insert(core, Timer, RoundUpToTick(core, DueToUptime(core, DueTime.QuadPart)));
    // A due time already passed expires at once.
    FireTimersDue(core, CurrentUptime(core));
    return wasSet ? TRUE : FALSE;
}

extern "C" BOOLEAN NTAPI KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc) {
    return KeSetTimerEx(Timer, DueTime, 0, Dpc);
}

extern "C" BOOLEAN NTAPI KeCancelTimer(PKTIMER Timer) {
    Self("KeCancelTimer");
    Core& core = TheCore();
    std::lock_guard<std::mutex> guard(core.lock);
    return Remove(core, Timer) ? TRUE : FALSE;
}

extern "C" BOOLEAN NTAPI KeReadStateTimer(PKTIMER Timer) {
    Self("KeReadStateTimer");
    Core& core = TheCore();
    std::lock_guard<std::mutex> guard(core.lock);
    return Timer->Header.SignalState != 0 ? TRUE : FALSE;
}
