/*
 * Records the calling thread's IRQL and held spin locks on construction and compares them with its
 * state on destruction, so the routine has to be called within the object's lifetime and on the
 * same thread. Differences go to verifier::Report; neither the IRQL nor the locks are put back.
 */
#include "emu/kernel/routine_check.h"

#include <algorithm>
#include <string>

#include "emu/kernel/core.h"
#include "emu/kernel/describe.h"
#include "emu/kernel/lock_tracking.h"
#include "emu/verifier/verifier.h"

namespace emu {
namespace {

const char* KindName(RoutineKind kind) {
    switch (kind) {
        case RoutineKind::DriverEntry: return "DriverEntry routine";
        case RoutineKind::AddDevice: return "AddDevice routine";
        case RoutineKind::Unload: return "Unload routine";
        case RoutineKind::Dispatch: return "dispatch routine";
        case RoutineKind::Dpc: return "DPC routine";
        case RoutineKind::Completion: return "completion routine";
        case RoutineKind::Cancel: return "cancel routine";
    }
    return "routine";
}

}  // namespace

using namespace emu::kernel;

RoutineCheck::RoutineCheck(RoutineKind kind, const void* routine, Acting acting)
    : kind_(kind), routine_(routine) {
    EmuThread& self = Self("RoutineCheck");
    irqlOnReturn_ = self.irql.load();
    heldAtStart_ = HeldSpinLocks(self);
    if (acting.driver == nullptr && kind == RoutineKind::Dpc) acting = DpcRoutineActing(routine);
    if (acting.driver != nullptr) acting_.emplace(acting);
}

RoutineCheck::RoutineCheck(RoutineKind kind, const void* routine, const KSPIN_LOCK* heldLock, KIRQL irqlOnReturn,
                           Acting acting)
    : RoutineCheck(kind, routine, acting) {
    // The delegated constructor has already recorded the state on entry, heldLock included.
    // mustRelease_ therefore has to overrule that record, and the expected IRQL replaces the one
    // just read.
    mustRelease_ = heldLock;
    irqlOnReturn_ = irqlOnReturn;
}

// acting_ is destroyed only after this body, so the reports are still made while the thread acts
// for the routine's driver.
RoutineCheck::~RoutineCheck() {
    EmuThread& self = Self("RoutineCheck");
    std::string routine = std::string(KindName(kind_)) + " " + CodeAddress(routine_);
    KIRQL irql = self.irql.load();
    if (irql != irqlOnReturn_) {
        verifier::Report("IrqlChangedByRoutine", routine,
                         "returned at " + IrqlName(irql) + ", expected " + IrqlName(irqlOnReturn_));
    }
    for (const void* lock : HeldSpinLocks(self)) {
        // With A held at the start and A and B held now, only B is reported, unless A is
        // mustRelease_; then both are.
        bool heldBefore = std::find(heldAtStart_.begin(), heldAtStart_.end(), lock) != heldAtStart_.end();
        if (!heldBefore || lock == mustRelease_) {
            verifier::Report("SpinLockHeldOnReturn", DescribeLock(lock, LockKind::SpinLock), routine + " returned holding it");
        }
    }
}

}  // namespace emu
