// Fast mutexes: acquired at or below APC_LEVEL, held at APC_LEVEL, blocking through the machine's
// waits on the mutex's event when contended.
#include "emu/kernel/core.h"
#include "emu/kernel/describe.h"
#include "emu/kernel/lock_tracking.h"
#include "emu/verifier/verifier.h"

using namespace emu::kernel;

namespace {

// Pairs with the release stores in acquire and release. The answer to "is it me?" holds without a
// lock, because a thread's own pointer is stored and cleared only by that thread.
PVOID Owner(PFAST_MUTEX mutex) { return __atomic_load_n(&mutex->Owner, __ATOMIC_ACQUIRE); }

// Depth of KeEnterCriticalRegion on the calling thread: normal kernel APCs are off while above 0.
thread_local int criticalRegionDepth = 0;

// Raise: ExAcquireFastMutex, which goes to APC_LEVEL; otherwise the unsafe form, which keeps the
// IRQL and relies on the caller's critical region (or APC_LEVEL) to keep APCs out.
void Acquire(PFAST_MUTEX FastMutex, bool Raise, const CallSite& site) {
    EmuThread& self = Self(site.service);
    KIRQL old = self.irql.load();
    if (old > APC_LEVEL) {
        emu::verifier::Report("FastMutexIrql", DescribeLock(FastMutex, LockKind::FastMutex),
                              site.Text() + " at " + IrqlName(old));
    }
    if (!Raise && old < APC_LEVEL && criticalRegionDepth == 0) {
        emu::verifier::Report("FastMutexUnsafeWithApcs", DescribeLock(FastMutex, LockKind::FastMutex),
                              site.Text() + " outside a critical region");
    }
    if (Owner(FastMutex) == &self) {
        // Windows would deadlock the thread here.
        emu::verifier::Report("FastMutexRecursion", DescribeLock(FastMutex, LockKind::FastMutex), site.Text());
        return;
    }
    if (Raise) SetIrql(self, APC_LEVEL);
    NoteAcquired(self, FastMutex, LockKind::FastMutex, site);
    if (InterlockedDecrement(&FastMutex->Count) != 0) {
        __atomic_add_fetch(&FastMutex->Contention, 1, __ATOMIC_RELAXED);
        void* event = &FastMutex->Event;
        WaitFor(1, &event, WaitAny, nullptr, WaitLabel{"fast mutex", FastMutex}, site.service, site.caller);
    }
    __atomic_store_n(&FastMutex->Owner, static_cast<PVOID>(&self), __ATOMIC_RELEASE);
    if (Raise) FastMutex->OldIrql = old;
}

// FALSE when the caller does not own it (reported).
bool Release(PFAST_MUTEX FastMutex, const CallSite& site) {
    EmuThread& self = Self(site.service);
    if (Owner(FastMutex) != &self) {
        emu::verifier::Report("FastMutexNotOwned", DescribeLock(FastMutex, LockKind::FastMutex), site.Text());
        return false;
    }
    __atomic_store_n(&FastMutex->Owner, nullptr, __ATOMIC_RELEASE);
    NoteReleased(self, FastMutex);
    if (InterlockedIncrement(&FastMutex->Count) != 1) KeSetEvent(&FastMutex->Event, 0, FALSE);
    return true;
}

}  // namespace

extern "C" VOID FASTCALL ExInitializeFastMutex(PFAST_MUTEX FastMutex) {
    // Count is 1 when free, 0 when held, and below 0 when threads wait too. A second acquirer
    // takes it from 0 to -1 and waits; the release brings it back to 0, which is not 1, so it sets
    // the event.
    FastMutex->Count = 1;
    FastMutex->Owner = nullptr;
    FastMutex->Contention = 0;
    FastMutex->OldIrql = PASSIVE_LEVEL;
    KeInitializeEvent(&FastMutex->Event, SynchronizationEvent, FALSE);
}

extern "C" VOID FASTCALL ExAcquireFastMutex(PFAST_MUTEX FastMutex) {
    Acquire(FastMutex, true, CallSite{"ExAcquireFastMutex", __builtin_return_address(0)});
}

extern "C" VOID FASTCALL ExReleaseFastMutex(PFAST_MUTEX FastMutex) {
    KIRQL old = static_cast<KIRQL>(FastMutex->OldIrql);
    if (Release(FastMutex, CallSite{"ExReleaseFastMutex", __builtin_return_address(0)})) {
        SetIrql(Self("ExReleaseFastMutex"), old);
    }
}

extern "C" VOID FASTCALL ExAcquireFastMutexUnsafe(PFAST_MUTEX FastMutex) {
    Acquire(FastMutex, false, CallSite{"ExAcquireFastMutexUnsafe", __builtin_return_address(0)});
}

extern "C" VOID FASTCALL ExReleaseFastMutexUnsafe(PFAST_MUTEX FastMutex) {
    Release(FastMutex, CallSite{"ExReleaseFastMutexUnsafe", __builtin_return_address(0)});
}

extern "C" VOID NTAPI KeEnterCriticalRegion(VOID) { ++criticalRegionDepth; }

extern "C" VOID NTAPI KeLeaveCriticalRegion(VOID) {
    if (criticalRegionDepth == 0) {
        emu::verifier::Report("CriticalRegionUnbalanced", "the calling thread", "KeLeaveCriticalRegion");
        return;
    }
    --criticalRegionDepth;
}
