// Waiting on dispatcher objects: satisfying waits when an object is signalled (at that moment, so
// the runnable count is exact), timeouts, and the wait routines with their verifier checks.
#include <algorithm>

#include "emu/kernel/core.h"
#include "emu/kernel/describe.h"
#include "emu/kernel/lock_tracking.h"
#include "emu/verifier/verifier.h"

namespace emu::kernel {
namespace {

// Stands in for an object freed while waited on: never signalled, never touched again.
DISPATCHER_HEADER freedObject{kSynchronizationEvent, 0, 0, 0, 0, {nullptr, nullptr}};

DISPATCHER_HEADER& Header(void* object) { return *static_cast<DISPATCHER_HEADER*>(object); }

bool Waitable(const void* object) {
    switch (static_cast<const DISPATCHER_HEADER*>(object)->Type) {
        case kNotificationEvent:
        case kSynchronizationEvent:
        case kNotificationTimer:
        case kSynchronizationTimer:
            return true;
        default:
            return false;
    }
}

void Consume(void* object) {
    UCHAR type = Header(object).Type;
    if (type == kSynchronizationEvent || type == kSynchronizationTimer) Header(object).SignalState = 0;
}

// Takes what the wait asks for if it is there; the wait's status, or nothing.
std::optional<NTSTATUS> Satisfy(const std::vector<void*>& objects, WAIT_TYPE type) {
    if (type == WaitAny) {
        for (size_t i = 0; i < objects.size(); ++i) {
            if (Header(objects[i]).SignalState > 0) {
                Consume(objects[i]);
                return STATUS_WAIT_0 + static_cast<NTSTATUS>(i);
            }
        }
        return std::nullopt;
    }
    if (objects.empty()) return std::nullopt;
    for (void* o : objects) {
        if (Header(o).SignalState <= 0) return std::nullopt;
    }
    for (void* o : objects) Consume(o);
    return STATUS_WAIT_0;
}

void Forget(Core& core, Waiter& waiter, const void* object) {
    auto it = core.waitersOf.find(object);
    if (it == core.waitersOf.end()) return;
    auto& list = it->second;
    list.erase(std::remove(list.begin(), list.end(), &waiter), list.end());
    if (list.empty()) core.waitersOf.erase(it);
}

NTSTATUS WaitLocked(EmuThread& self, ULONG count, void* const* objects, WAIT_TYPE type, PLARGE_INTEGER timeout,
                    WaitLabel label, const char* service, const void* caller, bool* killed) {
    bool mayBlock = timeout == nullptr || timeout->QuadPart != 0;
    CallSite site{service, caller};
    std::vector<void*> list(objects, objects + count);
    if (mayBlock && self.irql.load() >= DISPATCH_LEVEL) {
        verifier::Report("WaitAtDispatchLevel", list.empty() ? std::string("a delay") : DescribeObject(list[0]),
                         site.Text() + " at " + IrqlName(self.irql.load()));
    }
    if (mayBlock) {
        for (const void* lock : HeldSpinLocks(self)) {
            verifier::Report("WaitWhileHoldingSpinLock", DescribeLock(lock, LockKind::SpinLock), site.Text());
        }
    }
    for (void* o : list) {
        if (!Waitable(o)) {
            verifier::Report("WaitOnInvalidObject", "object " + Hex(o) + " is neither an event nor a timer", site.Text());
            return STATUS_INVALID_PARAMETER;
        }
    }

    Core& core = TheCore();
    std::unique_lock<std::mutex> held(core.lock);
    if (self.killed) {
        *killed = true;
        return STATUS_TIMEOUT;
    }
    if (std::optional<NTSTATUS> status = Satisfy(list, type)) return *status;
    if (!mayBlock || core.stopping) return STATUS_TIMEOUT;
    int64_t deadline = kNoDeadline;
    if (timeout != nullptr) {
        deadline = RoundUpToTick(core, DueToUptime(core, timeout->QuadPart));
        if (deadline <= CurrentUptime(core)) return STATUS_TIMEOUT;
    }
    Waiter waiter{&self, std::move(list), type, deadline, STATUS_PENDING, label};
    core.waits.push_back(&waiter);
    for (void* o : waiter.objects) {
        auto& waiters = core.waitersOf[o];
        if (std::find(waiters.begin(), waiters.end(), &waiter) == waiters.end()) waiters.push_back(&waiter);
    }
    self.wait = &waiter;
    NoteDeadline(core, deadline);
    Block(core, held, self);
    self.wait = nullptr;
    *killed = self.killed;
    return waiter.result;
}

}  // namespace

std::string DescribeObject(const void* object) {
    const char* kind = "object";
    switch (static_cast<const DISPATCHER_HEADER*>(object)->Type) {
        case kNotificationEvent: kind = "notification event"; break;
        case kSynchronizationEvent: kind = "synchronization event"; break;
        case kNotificationTimer: kind = "notification timer"; break;
        case kSynchronizationTimer: kind = "synchronization timer"; break;
        default: break;
    }
    std::string text = std::string(kind) + " " + Hex(object);
    std::string name = verifier::LockName(object);
    return name.empty() ? text : text + " (" + name + ")";
}

void CompleteWait(Core& core, Waiter& waiter, NTSTATUS result) {
    for (void* o : waiter.objects) Forget(core, waiter, o);
    core.waits.erase(std::remove(core.waits.begin(), core.waits.end(), &waiter), core.waits.end());
    waiter.result = result;
    Wake(core, *waiter.thread);
}

void SignalObject(Core& core, void* object) {
    auto it = core.waitersOf.find(object);
    if (it == core.waitersOf.end()) return;
    std::vector<Waiter*> candidates = it->second;  // satisfying a wait edits the lists
    for (Waiter* w : candidates) {
        if (Header(object).SignalState <= 0) break;
        if (w->result != STATUS_PENDING) continue;
        if (std::optional<NTSTATUS> status = Satisfy(w->objects, w->type)) CompleteWait(core, *w, *status);
    }
}

void TimeOutWaits(Core& core, int64_t now) {
    std::vector<Waiter*> expired;
    for (Waiter* w : core.waits) {
        if (w->deadline <= now) expired.push_back(w);
    }
    for (Waiter* w : expired) CompleteWait(core, *w, STATUS_TIMEOUT);
}

std::optional<int64_t> NextWaitDeadline(const Core& core) {
    std::optional<int64_t> next;
    for (const Waiter* w : core.waits) {
        if (w->deadline != kNoDeadline && (!next || w->deadline < *next)) next = w->deadline;
    }
    return next;
}

std::vector<const void*> DropWaitsWithin(Core& core, uintptr_t begin, uintptr_t end) {
    std::vector<const void*> dropped;
    for (auto it = core.waitersOf.lower_bound(reinterpret_cast<const void*>(begin));
         it != core.waitersOf.end() && reinterpret_cast<uintptr_t>(it->first) < end; ++it) {
        dropped.push_back(it->first);
    }
    for (const void* object : dropped) {
        for (Waiter* w : core.waitersOf[object]) std::replace(w->objects.begin(), w->objects.end(), const_cast<void*>(object), static_cast<void*>(&freedObject));
        core.waitersOf.erase(object);
    }
    return dropped;
}

NTSTATUS WaitFor(ULONG count, void* const* objects, WAIT_TYPE type, PLARGE_INTEGER timeout, WaitLabel label,
                 const char* service, const void* caller) {
    EmuThread& self = Self(service);
    bool killed = false;
    NTSTATUS status = WaitLocked(self, count, objects, type, timeout, label, service, caller, &killed);
    if (killed) EndSystemThread(self);
    return status;
}

}  // namespace emu::kernel

using namespace emu::kernel;

extern "C" NTSTATUS NTAPI KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode,
                                                BOOLEAN Alertable, PLARGE_INTEGER Timeout) {
    UNREFERENCED_PARAMETER(WaitReason);
    UNREFERENCED_PARAMETER(WaitMode);
    UNREFERENCED_PARAMETER(Alertable);
    return WaitFor(1, &Object, WaitAny, Timeout, {}, "KeWaitForSingleObject", __builtin_return_address(0));
}

extern "C" NTSTATUS NTAPI KeWaitForMultipleObjects(ULONG Count, PVOID Object[], WAIT_TYPE WaitType,
                                                   KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode,
                                                   BOOLEAN Alertable, PLARGE_INTEGER Timeout,
                                                   PKWAIT_BLOCK WaitBlockArray) {
    UNREFERENCED_PARAMETER(WaitReason);
    UNREFERENCED_PARAMETER(WaitMode);
    UNREFERENCED_PARAMETER(Alertable);
    const void* caller = __builtin_return_address(0);
    if (Count > MAXIMUM_WAIT_OBJECTS || (Count > THREAD_WAIT_OBJECTS && WaitBlockArray == nullptr)) {
        emu::verifier::Report("TooManyWaitObjects", std::to_string(Count) + " objects without a wait block array",
                         CalledFrom("KeWaitForMultipleObjects", caller));
    }
    return WaitFor(Count, Object, WaitType, Timeout, {}, "KeWaitForMultipleObjects", caller);
}

extern "C" NTSTATUS NTAPI KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                                                 PLARGE_INTEGER Interval) {
    UNREFERENCED_PARAMETER(WaitMode);
    UNREFERENCED_PARAMETER(Alertable);
    if (Interval == nullptr) Fatal("KeDelayExecutionThread called without an interval");
    WaitFor(0, nullptr, WaitAny, Interval, {}, "KeDelayExecutionThread", __builtin_return_address(0));
    return STATUS_SUCCESS;
}
