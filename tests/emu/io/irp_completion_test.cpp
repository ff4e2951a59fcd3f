// Completion runs the stack's completion routines bottom-up, as their flags ask, and
// STATUS_MORE_PROCESSING_REQUIRED hands the IRP back to the routine's driver.
#include <string>
#include <vector>

#include "tests/emu/io/io_test.h"

namespace {

std::vector<std::string> trail;

// A driver layer that forwards every request with a completion routine of its own.
struct Layer {
    PDEVICE_OBJECT lower;
    const char* name;
    NTSTATUS routineResult;
    PDEVICE_OBJECT deviceSeen;
    BOOLEAN pendingSeen;
};

NTSTATUS NTAPI LayerDone(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
    auto* layer = static_cast<Layer*>(context);
    trail.push_back(layer->name);
    layer->deviceSeen = device;
    layer->pendingSeen = irp->PendingReturned;
    if (irp->PendingReturned && layer->routineResult != STATUS_MORE_PROCESSING_REQUIRED) IoMarkIrpPending(irp);
    return layer->routineResult;
}

// A layer that may keep the request in its routine marks it pending first.
NTSTATUS NTAPI Forward(PDEVICE_OBJECT device, PIRP irp) {
    auto* layer = static_cast<Layer*>(device->DeviceExtension);
    IoMarkIrpPending(irp);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, LayerDone, layer, TRUE, TRUE, TRUE);
    IofCallDriver(layer->lower, irp);
    return STATUS_PENDING;
}

// The bottom of the stack keeps what it gets, pending, until the test completes it.
NTSTATUS NTAPI Keep(PDEVICE_OBJECT device, PIRP irp) {
    *static_cast<PIRP*>(device->DeviceExtension) = irp;
    IoMarkIrpPending(irp);
    return STATUS_PENDING;
}

class Completion : public IoTest {
protected:
    Completion() {
        trail.clear();
        bus.Driver()->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = Keep;
        upper.Driver()->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = Forward;
        pdo = bus.AddDevice(sizeof(PIRP));
        mid = Attach(pdo, sizeof(Layer));
        top = Attach(pdo, sizeof(Layer));
        *Of(mid) = Layer{pdo, "mid", STATUS_SUCCESS, nullptr, FALSE};
        *Of(top) = Layer{mid, "top", STATUS_SUCCESS, nullptr, FALSE};
        owner = Layer{nullptr, "owner", STATUS_MORE_PROCESSING_REQUIRED, nullptr, FALSE};
    }

    static Layer* Of(PDEVICE_OBJECT device) { return static_cast<Layer*>(device->DeviceExtension); }
    PIRP Held() const { return *static_cast<PIRP*>(pdo->DeviceExtension); }

    // An IRP of the test's own, with a routine of its own, sent to the top of the stack.
    NTSTATUS Send() {
        irp = IoAllocateIrp(top->StackSize, FALSE);
        IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        IoSetCompletionRoutine(irp, LayerDone, &owner, TRUE, TRUE, TRUE);
        return IofCallDriver(top, irp);
    }

    PDEVICE_OBJECT pdo, mid, top;
    Layer owner;
    PIRP irp = nullptr;
};

TEST_F(Completion, RoutinesRunBottomUpEachWithItsOwnDevice) {
    EXPECT_EQ(Send(), STATUS_PENDING);
    EXPECT_EQ(Held()->CurrentLocation, 1);
    EXPECT_EQ(IoGetCurrentIrpStackLocation(Held())->DeviceObject, pdo);
    Complete(Held(), STATUS_SUCCESS);
    EXPECT_EQ(trail, (std::vector<std::string>{"mid", "top", "owner"}));
    EXPECT_EQ(Of(mid)->deviceSeen, mid);
    EXPECT_EQ(Of(top)->deviceSeen, top);
    EXPECT_EQ(owner.deviceSeen, nullptr);  // nothing above the top of the IRP
    EXPECT_TRUE(Of(mid)->pendingSeen && Of(top)->pendingSeen && owner.pendingSeen);
    IoFreeIrp(irp);
}

TEST_F(Completion, MoreProcessingRequiredStopsCompletionUntilTheDriverCompletesAgain) {
    Of(mid)->routineResult = STATUS_MORE_PROCESSING_REQUIRED;
    Send();
    Complete(Held(), STATUS_SUCCESS);
    EXPECT_EQ(trail, std::vector<std::string>{"mid"});
    EXPECT_EQ(irp->CurrentLocation, 2);  // back at the mid driver's own location
    IofCompleteRequest(irp, IO_NO_INCREMENT);
    EXPECT_EQ(trail, (std::vector<std::string>{"mid", "top", "owner"}));
    IoFreeIrp(irp);
}

// A layer that passes a request down without a routine relies on the I/O manager to carry the
// lower driver's pending mark up to its own location.
NTSTATUS NTAPI ForwardWithoutRoutine(PDEVICE_OBJECT device, PIRP irp) {
    IoCopyCurrentIrpStackLocationToNext(irp);
    return IofCallDriver(static_cast<Layer*>(device->DeviceExtension)->lower, irp);
}

TEST_F(Completion, PendingMarkIsCarriedUpWhereNoRoutineRuns) {
    upper.Driver()->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = ForwardWithoutRoutine;
    EXPECT_EQ(Send(), STATUS_PENDING);
    Complete(Held(), STATUS_SUCCESS);
    EXPECT_EQ(trail, std::vector<std::string>{"owner"});
    EXPECT_TRUE(owner.pendingSeen);
    IoFreeIrp(irp);
}

struct InvokeCase {
    BOOLEAN onSuccess, onError, onCancel;
    NTSTATUS status;
    bool cancelled;
    bool invoked;
};

class CompletionFlags : public IoTest, public testing::WithParamInterface<InvokeCase> {};

TEST_P(CompletionFlags, RoutineRunsOnlyForTheOutcomesItAskedFor) {
    const InvokeCase& c = GetParam();
    bus.Driver()->MajorFunction[IRP_MJ_READ] = Keep;
    PDEVICE_OBJECT pdo = bus.AddDevice(sizeof(PIRP));
    Layer owner{nullptr, "owner", STATUS_MORE_PROCESSING_REQUIRED, nullptr, FALSE};
    trail.clear();
    PIRP irp = IoAllocateIrp(1, FALSE);
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_READ;
    IoSetCompletionRoutine(irp, LayerDone, &owner, c.onSuccess, c.onError, c.onCancel);
    IofCallDriver(pdo, irp);
    if (c.cancelled) IoCancelIrp(irp);
    Complete(irp, c.status);
    EXPECT_EQ(!trail.empty(), c.invoked);
    IoFreeIrp(irp);
}

INSTANTIATE_TEST_SUITE_P(Flags, CompletionFlags,
                         testing::Values(InvokeCase{TRUE, FALSE, FALSE, STATUS_SUCCESS, false, true},
                                         InvokeCase{TRUE, FALSE, FALSE, STATUS_UNSUCCESSFUL, false, false},
                                         InvokeCase{FALSE, TRUE, FALSE, STATUS_UNSUCCESSFUL, false, true},
                                         InvokeCase{FALSE, TRUE, FALSE, STATUS_BUFFER_OVERFLOW, false, true},
                                         InvokeCase{FALSE, TRUE, FALSE, STATUS_SUCCESS, false, false},
                                         InvokeCase{FALSE, FALSE, TRUE, STATUS_SUCCESS, true, true},
                                         InvokeCase{FALSE, FALSE, TRUE, STATUS_SUCCESS, false, false}));

}  // namespace
