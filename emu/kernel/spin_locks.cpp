// Spin locks: real exclusion through atomics on the KSPIN_LOCK word (the owner thread while held),
// with the IRQL and lock rules checked.
#include <thread>

#include "emu/kernel/core.h"
#include "emu/kernel/describe.h"
#include "emu/kernel/lock_tracking.h"
#include "emu/verifier/verifier.h"

namespace emu::kernel {
namespace {

void Acquire(EmuThread& self, PKSPIN_LOCK lock, CallSite site) {
    if (HeldLock* held = FindHeld(self, lock)) {
        // Spinning here would hang the thread for good; count it instead so the releases balance.
        verifier::Report("SpinLockRecursion", DescribeLock(lock, LockKind::SpinLock), site.Text());
        // The lock word is left alone here, because this thread's address is already in it.
        ++held->depth;
        return;
    }
    NoteAcquired(self, lock, LockKind::SpinLock, site);
    auto owner = reinterpret_cast<KSPIN_LOCK>(&self);
    for (;;) {
        // A failed exchange overwrites expected with the current owner, so it has to be zeroed
        // again on each round.
        KSPIN_LOCK expected = 0;
        // The acquire order pairs with the release store in Release, so the new owner sees what
        // the last one wrote. After a failure the inner loop only reads, and yields so that the
        // owner can run.
        if (__atomic_compare_exchange_n(lock, &expected, owner, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) return;
        while (__atomic_load_n(lock, __ATOMIC_RELAXED) != 0) std::this_thread::yield();
    }
}

void Release(EmuThread& self, PKSPIN_LOCK lock, CallSite site) {
    HeldLock* held = FindHeld(self, lock);
    if (held == nullptr) {
        // The word stays as it is, since another thread may own the lock.
        verifier::Report("SpinLockNotHeld", DescribeLock(lock, LockKind::SpinLock), site.Text());
        return;
    }
    // After a recursive acquire the first release only lowers the count; the lock becomes free
    // with the last one.
    if (--held->depth > 0) return;
    NoteReleased(self, lock);
    // Comes last: from this store on another thread can take the lock, so this thread's record
    // must be gone by then.
    __atomic_store_n(lock, 0, __ATOMIC_RELEASE);
}

// Only reports. The callers go on to take or release the lock whatever the IRQL was.
void RequireIrql(EmuThread& self, bool ok, const char* rule, PKSPIN_LOCK lock, CallSite site) {
    if (!ok) verifier::Report(rule, DescribeLock(lock, LockKind::SpinLock), site.Text() + " at " + IrqlName(self.irql.load()));
}

}  // namespace
}  // namespace emu::kernel

using namespace emu::kernel;

extern "C" VOID NTAPI KeInitializeSpinLock(PKSPIN_LOCK SpinLock) { __atomic_store_n(SpinLock, 0, __ATOMIC_RELEASE); }

extern "C" KIRQL FASTCALL KfAcquireSpinLock(PKSPIN_LOCK SpinLock) {
    EmuThread& self = Self("KfAcquireSpinLock");
    CallSite site{"KfAcquireSpinLock", __builtin_return_address(0)};
    KIRQL old = self.irql.load();
    // Has to come before SetIrql, as it judges the IRQL the caller arrived with. That same value
    // is returned for the later KfReleaseSpinLock.
    RequireIrql(self, old <= DISPATCH_LEVEL, "SpinLockAcquireIrql", SpinLock, site);
    SetIrql(self, DISPATCH_LEVEL);
    Acquire(self, SpinLock, site);
    return old;
}

extern "C" VOID FASTCALL KfReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql) {
    EmuThread& self = Self("KfReleaseSpinLock");
    CallSite site{"KfReleaseSpinLock", __builtin_return_address(0)};
    RequireIrql(self, self.irql.load() == DISPATCH_LEVEL, "SpinLockReleaseIrql", SpinLock, site);
    Release(self, SpinLock, site);
    // Lowered after the release, so the thread stays at DISPATCH_LEVEL while it owns the lock. It
    // is set even when Release found the lock not held.
    SetIrql(self, NewIrql);
}

// Leaves the IRQL alone and returns none to restore, so it pairs with
// KefReleaseSpinLockFromDpcLevel.
extern "C" VOID FASTCALL KefAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock) {
    EmuThread& self = Self("KefAcquireSpinLockAtDpcLevel");
    CallSite site{"KefAcquireSpinLockAtDpcLevel", __builtin_return_address(0)};
    RequireIrql(self, self.irql.load() >= DISPATCH_LEVEL, "SpinLockAcquireIrql", SpinLock, site);
    Acquire(self, SpinLock, site);
}

extern "C" VOID FASTCALL KefReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock) {
    EmuThread& self = Self("KefReleaseSpinLockFromDpcLevel");
    CallSite site{"KefReleaseSpinLockFromDpcLevel", __builtin_return_address(0)};
    RequireIrql(self, self.irql.load() >= DISPATCH_LEVEL, "SpinLockReleaseIrql", SpinLock, site);
    Release(self, SpinLock, site);
}
