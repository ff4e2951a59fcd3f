// Cancellation: the machine-wide cancel spin lock and IoCancelIrp.
#include "emu/io/per_machine.h"
#include "emu/kernel/routine_check.h"
#include "emu/verifier/verifier.h"
#include "platform/kernel.h"

namespace {

// One lock for the process, named once; each machine starts it released.
KSPIN_LOCK cancelLock = 0;

struct CancelLockBoot {
    CancelLockBoot() {
        emu::verifier::NameLock(&cancelLock, "cancel spin lock");
        KeInitializeSpinLock(&cancelLock);
    }
};

PKSPIN_LOCK TheCancelLock() {
    emu::io::PerMachine<CancelLockBoot>();
    return &cancelLock;
}

}  // namespace

EMU_API VOID NTAPI IoAcquireCancelSpinLock(PKIRQL Irql) { *Irql = KfAcquireSpinLock(TheCancelLock()); }

EMU_API VOID NTAPI IoReleaseCancelSpinLock(KIRQL Irql) { KfReleaseSpinLock(TheCancelLock(), Irql); }

EMU_API BOOLEAN NTAPI IoCancelIrp(PIRP Irp) {
    PKSPIN_LOCK lock = TheCancelLock();
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    // Cancel is set before the routine is taken, so that a driver setting a cancel routine and
    // then testing Cancel under the lock cannot miss the cancellation.
    __atomic_store_n(&Irp->Cancel, TRUE, __ATOMIC_RELEASE);
    PDRIVER_CANCEL routine = IoSetCancelRoutine(Irp, nullptr);
    if (routine == nullptr) {
        IoReleaseCancelSpinLock(irql);
        return FALSE;
    }
    Irp->CancelIrql = irql;
    PDEVICE_OBJECT device =
        Irp->CurrentLocation <= Irp->StackCount ? IoGetCurrentIrpStackLocation(Irp)->DeviceObject : nullptr;
    {
        emu::RoutineCheck check(emu::RoutineKind::Cancel, reinterpret_cast<const void*>(routine), lock, irql,
                                {device != nullptr ? device->DriverObject : nullptr, device});
        routine(device, Irp);
    }
    return TRUE;
}
