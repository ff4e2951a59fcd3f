// The verifier's IRP rules, each shown by a small faulty driver.
#include <string>

#include "tests/emu/io/io_test.h"

namespace {

// Sends one write IRP to a single device whose dispatch routine sets up or commits one fault, then
// asks the verifier for the matching rule. Routines that keep the IRP store it in the device
// extension, reached through Kept. After the call the test completes a kept IRP in the driver's
// place, unless the case is about freeing it too early; a null slot means the routine has already
// completed it. The test owns the IRP and frees it last.
PIRP& Kept(PDEVICE_OBJECT device) { return *static_cast<PIRP*>(device->DeviceExtension); }

NTSTATUS NTAPI CompletesTwice(PDEVICE_OBJECT, PIRP irp) {
    Complete(irp, STATUS_SUCCESS);
    Complete(irp, STATUS_SUCCESS);
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI CompletesThenReturnsPendingUnmarked(PDEVICE_OBJECT, PIRP irp) {
    Complete(irp, STATUS_SUCCESS);
    // Breaks the same rule as the next routine, but with the IRP already completed on return, so
    // the rule is shown both for a finished request and for one still held.
    return STATUS_PENDING;
}

NTSTATUS NTAPI KeepsAndReturnsPendingUnmarked(PDEVICE_OBJECT device, PIRP irp) {
    Kept(device) = irp;
    return STATUS_PENDING;
}

NTSTATUS NTAPI CompletesWithPendingStatus(PDEVICE_OBJECT, PIRP irp) {
    Complete(irp, STATUS_PENDING);
    return STATUS_PENDING;
}

VOID NTAPI NeverCalled(PDEVICE_OBJECT, PIRP) {}

NTSTATUS NTAPI CompletesWithCancelRoutineSet(PDEVICE_OBJECT, PIRP irp) {
    // The address only has to be non-null, since nothing cancels the IRP. A driver that keeps the
    // rule sets the routine back to null before it completes.
    IoSetCancelRoutine(irp, NeverCalled);
    Complete(irp, STATUS_SUCCESS);
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI KeepsMarkedPending(PDEVICE_OBJECT device, PIRP irp) {
    // With the mark set, this return of STATUS_PENDING is correct; the fault comes from the test's
    // IoFreeIrp while the slot still holds the IRP.
    IoMarkIrpPending(irp);
    Kept(device) = irp;
    return STATUS_PENDING;
}

struct FaultyDriver {
    const char* name;
    PDRIVER_DISPATCH dispatch;
    bool freedWhileKept;  // the owner frees the IRP while the driver still keeps it
    const char* rule;
};

class IrpRules : public IoTest, public testing::WithParamInterface<FaultyDriver> {};

TEST_P(IrpRules, VerifierCatchesTheFault) {
    const FaultyDriver& fault = GetParam();
    bus.Driver()->MajorFunction[IRP_MJ_WRITE] = fault.dispatch;
    PDEVICE_OBJECT pdo = bus.AddDevice(sizeof(PIRP));
    emu::verifier::Capture capture;
    PIRP irp = IoAllocateIrp(1, FALSE);
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_WRITE;
    IofCallDriver(pdo, irp);
    if (Kept(pdo) != nullptr && !fault.freedWhileKept) Complete(Kept(pdo), STATUS_SUCCESS);
    IoFreeIrp(irp);
    // Asks only that the rule was seen, not that it was the only one: CompletesWithPendingStatus,
    // for one, also returns STATUS_PENDING without a mark.
    EXPECT_TRUE(capture.Saw(fault.rule)) << fault.name;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, IrpRules,
    testing::Values(FaultyDriver{"completes twice", CompletesTwice, false, "IrpCompletedTwice"},
                    FaultyDriver{"completes, then returns STATUS_PENDING unmarked", CompletesThenReturnsPendingUnmarked,
                                 false, "PendingWithoutMark"},
                    FaultyDriver{"keeps it and returns STATUS_PENDING unmarked", KeepsAndReturnsPendingUnmarked, false,
                                 "PendingWithoutMark"},
                    FaultyDriver{"completes with STATUS_PENDING", CompletesWithPendingStatus, false,
                                 "CompletedWithPending"},
                    FaultyDriver{"completes with its cancel routine set", CompletesWithCancelRoutineSet, false,
                                 "CompletedWithCancelRoutine"},
                    FaultyDriver{"still holds it when its owner frees it", KeepsMarkedPending, true, "IrpFreedInUse"}),
    [](const testing::TestParamInfo<FaultyDriver>& info) {
        // Test names allow no spaces, so the rule is used instead of the description. The index
        // keeps names apart where a rule occurs twice: PendingWithoutMark_1 and
        // PendingWithoutMark_2.
        return std::string(info.param.rule) + "_" + std::to_string(info.index);
    });

}  // namespace
