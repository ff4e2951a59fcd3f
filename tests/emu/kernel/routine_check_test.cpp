// The check around driver routines: IRQL and spin locks on return.
#include "emu/kernel/routine_check.h"
#include "tests/support/machine_test.h"

namespace {

using KernelRoutineChecks = MachineTest;

KSPIN_LOCK lock;

void Balanced() {
    KIRQL old = KfAcquireSpinLock(&lock);
    KfReleaseSpinLock(&lock, old);
}
void KeepsLock() { KfAcquireSpinLock(&lock); }
void RaisesIrql() { KfRaiseIrql(APC_LEVEL); }

TEST_F(KernelRoutineChecks, ReportsIrqlChangesAndLocksHeldOnReturn) {
    struct Case {
        void (*routine)();
        const char* rule;  // null: nothing to report
    };
    const Case cases[] = {{Balanced, nullptr}, {KeepsLock, "SpinLockHeldOnReturn"}, {RaisesIrql, "IrqlChangedByRoutine"}};
    for (const Case& c : cases) {
        KeInitializeSpinLock(&lock);
        emu::verifier::Capture capture;
        {
            emu::RoutineCheck check(emu::RoutineKind::Dispatch, reinterpret_cast<const void*>(c.routine));
            c.routine();
        }
        if (c.rule == nullptr) {
            EXPECT_TRUE(capture.Taken().empty());
        } else {
            EXPECT_TRUE(capture.Saw(c.rule)) << c.rule;
        }
        if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
            if (lock != 0) {
                KfReleaseSpinLock(&lock, PASSIVE_LEVEL);
            } else {
                KfLowerIrql(PASSIVE_LEVEL);
            }
        }
    }
}

// A cancel routine enters holding the cancel spin lock and must release it, restoring the IRQL
// the lock was taken at.
KSPIN_LOCK cancelLock;
KIRQL cancelIrql;

void ReleasesCancelLock() { KfReleaseSpinLock(&cancelLock, cancelIrql); }
void KeepsCancelLock() {}

TEST_F(KernelRoutineChecks, CancelRoutineMustReleaseTheLockItEntersWith) {
    for (auto routine : {ReleasesCancelLock, KeepsCancelLock}) {
        KeInitializeSpinLock(&cancelLock);
        cancelIrql = KfAcquireSpinLock(&cancelLock);
        emu::verifier::Capture capture;
        {
            emu::RoutineCheck check(emu::RoutineKind::Cancel, reinterpret_cast<const void*>(routine), &cancelLock,
                                    cancelIrql);
            routine();
        }
        bool keeps = routine == KeepsCancelLock;
        EXPECT_EQ(capture.Saw("SpinLockHeldOnReturn"), keeps);
        EXPECT_EQ(capture.Saw("IrqlChangedByRoutine"), keeps);
        if (keeps) KfReleaseSpinLock(&cancelLock, cancelIrql);
    }
}

}  // namespace
