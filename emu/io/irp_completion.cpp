// IofCompleteRequest: completion routines bottom-up by their SL_INVOKE_ON_* flags, the pending
// mark carried up where no routine runs, and STATUS_MORE_PROCESSING_REQUIRED handing the IRP
// back to the routine's driver.
#include "emu/io/irp_tracking.h"
#include "emu/io/io_checks.h"
#include "emu/io/power_checks.h"
#include "emu/kernel/routine_check.h"
#include "emu/verifier/verifier.h"

namespace {

// What Windows clears in a stack location once completion has passed it.
void ClearLocation(PIO_STACK_LOCATION location) {
    location->MinorFunction = 0;
    location->Flags = 0;
    location->Control = 0;
    location->Parameters.Others.Argument1 = nullptr;
    location->Parameters.Others.Argument2 = nullptr;
    location->Parameters.Others.Argument3 = nullptr;
    location->Parameters.Others.Argument4 = nullptr;
    location->FileObject = nullptr;
}

bool Invoked(const IRP* irp, UCHAR control) {
    if (NT_SUCCESS(irp->IoStatus.Status) ? (control & SL_INVOKE_ON_SUCCESS) : (control & SL_INVOKE_ON_ERROR)) return true;
    return __atomic_load_n(&irp->Cancel, __ATOMIC_ACQUIRE) && (control & SL_INVOKE_ON_CANCEL) != 0;
}

}  // namespace

using namespace emu::io;

EMU_API VOID FASTCALL IofCompleteRequest(PIRP Irp, CCHAR PriorityBoost) {
    UNREFERENCED_PARAMETER(PriorityBoost);
    emu::kernel::CallSite where{"IofCompleteRequest", __builtin_return_address(0)};
    if (__atomic_load_n(&Irp->CancelRoutine, __ATOMIC_ACQUIRE) != nullptr) {
        emu::verifier::Report("CompletedWithCancelRoutine", IrpText(Irp), where.Text());
    }
    if (Irp->IoStatus.Status == STATUS_PENDING) emu::verifier::Report("CompletedWithPending", IrpText(Irp), where.Text());
    CheckPowerCompletion(Irp, where.caller);
    uint64_t epoch;
    if (!irps::BeginCompletion(Irp, where, &epoch)) return;
    while (Irp->CurrentLocation <= Irp->StackCount) {
        PIO_STACK_LOCATION done = IoGetCurrentIrpStackLocation(Irp);
        bool marked = (done->Control & SL_PENDING_RETURNED) != 0;
        irps::PassLocation(Irp, Irp->CurrentLocation, marked);
        Irp->PendingReturned = marked;
        Irp->CurrentLocation++;
        Irp->Tail.Overlay.CurrentStackLocation++;
        PIO_COMPLETION_ROUTINE routine = done->CompletionRoutine;
        PVOID context = done->Context;
        bool invoke = routine != nullptr && Invoked(Irp, done->Control);
        ClearLocation(done);
        if (!invoke) {
            // Without a routine to decide, the I/O manager carries the mark to the caller's location.
            if (marked && Irp->CurrentLocation <= Irp->StackCount) IoMarkIrpPending(Irp);
            continue;
        }
        // The routine belongs to the driver above, whose device it gets (none above the top: there
        // it is the routine of the IRP's owner).
        PDEVICE_OBJECT device =
            Irp->CurrentLocation <= Irp->StackCount ? IoGetCurrentIrpStackLocation(Irp)->DeviceObject : nullptr;
        emu::kernel::Acting acting = device != nullptr ? emu::kernel::Acting{device->DriverObject, device} : irps::Owner(Irp);
        NTSTATUS result;
        {
            emu::RoutineCheck check(emu::RoutineKind::Completion, reinterpret_cast<const void*>(routine), acting);
            result = routine(device, Irp, context);
        }
        irps::Hold hold = irps::Holding(Irp, epoch);
        if (result == STATUS_MORE_PROCESSING_REQUIRED) {
            if (hold == irps::Hold::Owned) irps::Stop(Irp, epoch, acting.driver);
            return;
        }
        if (hold != irps::Hold::Owned) {
            // The routine let completion go on with an IRP that is no longer this completion's.
            emu::verifier::Report(hold == irps::Hold::Freed ? "IrpFreedInUse" : "IrpCompletedTwice", IrpText(Irp),
                                  RoutineText(reinterpret_cast<const void*>(routine)) +
                                      " returned without STATUS_MORE_PROCESSING_REQUIRED");
            return;
        }
    }
    if (auto finish = irps::EndCompletion(Irp, epoch, where)) finish(Irp);
}
