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
    EmuThread& self = Self("ExAcquireFastMutex");
    CallSite site{"ExAcquireFastMutex", __builtin_return_address(0)};
    KIRQL old = self.irql.load();
    if (old > APC_LEVEL) {
        emu::verifier::Report("FastMutexIrql", DescribeLock(FastMutex, LockKind::FastMutex),
                              site.Text() + " at " + IrqlName(old));
    }
    if (Owner(FastMutex) == &self) {
        // Windows would deadlock the thread here.
        emu::verifier::Report("FastMutexRecursion", DescribeLock(FastMutex, LockKind::FastMutex), site.Text());
        return;
    }
    SetIrql(self, APC_LEVEL);
    // Noted before the wait, so a wrong lock order is reported even when the wait then blocks for
    // good.
    NoteAcquired(self, FastMutex, LockKind::FastMutex, site);
    if (InterlockedDecrement(&FastMutex->Count) != 0) {
        __atomic_add_fetch(&FastMutex->Contention, 1, __ATOMIC_RELAXED);
        void* event = &FastMutex->Event;
        WaitFor(1, &event, WaitAny, nullptr, WaitLabel{"fast mutex", FastMutex}, site.service, site.caller);
    }
    __atomic_store_n(&FastMutex->Owner, static_cast<PVOID>(&self), __ATOMIC_RELEASE);
    // Written only once the mutex is owned: until then the field still holds the IRQL of the
    // current holder.
    FastMutex->OldIrql = old;
}

extern "C" VOID FASTCALL ExReleaseFastMutex(PFAST_MUTEX FastMutex) {
    EmuThread& self = Self("ExReleaseFastMutex");
    CallSite site{"ExReleaseFastMutex", __builtin_return_address(0)};
    if (Owner(FastMutex) != &self) {
        emu::verifier::Report("FastMutexNotOwned", DescribeLock(FastMutex, LockKind::FastMutex), site.Text());
        return;
    }
    // Must be read before Count goes up, since the next owner overwrites it.
    KIRQL old = static_cast<KIRQL>(FastMutex->OldIrql);
    __atomic_store_n(&FastMutex->Owner, nullptr, __ATOMIC_RELEASE);
    NoteReleased(self, FastMutex);
    // The synchronization event hands the mutex to a waiter, whose own decrement is already in
    // Count.
    if (InterlockedIncrement(&FastMutex->Count) != 1) KeSetEvent(&FastMutex->Event, 0, FALSE);
    SetIrql(self, old);
}
