// Who may complete an IRP: after a completion routine stopped completion with
// STATUS_MORE_PROCESSING_REQUIRED, only that routine's driver, once, from its own location; and
// never a driver that has passed the IRP down while a lower driver holds it.
#include <string>

#include "tests/emu/io/io_test.h"

namespace {

// What the drivers of a stack of two (an upper driver over a bus device) do with a request.
struct Stack {
    PDEVICE_OBJECT lower = nullptr;
    int lowerCompletions = 1;  // how often the bus driver completes it in its dispatch routine
    int upperCompletions = 1;  // how often the upper driver completes it once it has it back
    PIRP held = nullptr;       // kept pending by the bus driver
} stack;

int ownerRoutineRuns = 0;

NTSTATUS NTAPI CompletesInDispatch(PDEVICE_OBJECT, PIRP irp) {
    for (int i = 0; i < stack.lowerCompletions; ++i) Complete(irp, STATUS_SUCCESS);
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI KeepsPending(PDEVICE_OBJECT, PIRP irp) {
    IoMarkIrpPending(irp);
    stack.held = irp;
    return STATUS_PENDING;
}

NTSTATUS NTAPI TakesItBack(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Forward and wait: the request comes back to this driver, which then completes it.
NTSTATUS NTAPI ForwardsAndWaits(PDEVICE_OBJECT, PIRP irp) {
    KEVENT back;
    KeInitializeEvent(&back, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, TakesItBack, &back, TRUE, TRUE, TRUE);
    if (IofCallDriver(stack.lower, irp) == STATUS_PENDING) WaitForever(&back);
    for (int i = 0; i < stack.upperCompletions; ++i) IofCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI PassesDownThenCompletes(PDEVICE_OBJECT, PIRP irp) {
    IoCopyCurrentIrpStackLocationToNext(irp);
    IofCallDriver(stack.lower, irp);
    Complete(irp, STATUS_SUCCESS);
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI PassesDown(PDEVICE_OBJECT, PIRP irp) {
    IoCopyCurrentIrpStackLocationToNext(irp);
    return IofCallDriver(stack.lower, irp);
}

// An IRP of the upper driver's own, sent down and then completed by the driver itself.
NTSTATUS NTAPI SendsItsOwnThenCompletesIt(PDEVICE_OBJECT, PIRP irp) {
    PIRP own = IoAllocateIrp(stack.lower->StackSize, FALSE);
    IoGetNextIrpStackLocation(own)->MajorFunction = IRP_MJ_WRITE;
    IofCallDriver(stack.lower, own);
    Complete(own, STATUS_SUCCESS);
    Complete(irp, STATUS_SUCCESS);
    return STATUS_SUCCESS;
}

// The test's own routine at the top keeps the IRP, as an owner that reuses or frees it does.
NTSTATUS NTAPI OwnerKeeps(PDEVICE_OBJECT, PIRP, PVOID) {
    ++ownerRoutineRuns;
    return STATUS_MORE_PROCESSING_REQUIRED;
}

class CompletionOwnership : public IoTest {
protected:
    CompletionOwnership() {
        stack = Stack{};
        ownerRoutineRuns = 0;
        stack.lower = bus.AddDevice();
    }

    // Sends a write of the test's own, with its keeping routine, to `device`, `rounds` times,
    // reusing the IRP in between; the test frees it.
    PIRP SendOwnWrite(PDEVICE_OBJECT device, int rounds = 1) {
        PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
        for (int round = 0; round < rounds; ++round) {
            if (round > 0) IoReuseIrp(irp, STATUS_NOT_SUPPORTED);
            IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_WRITE;
            IoSetCompletionRoutine(irp, OwnerKeeps, nullptr, TRUE, TRUE, TRUE);
            IofCallDriver(device, irp);
        }
        return irp;
    }
};

struct StoppedCase {
    const char* name;
    bool upperDriver;  // an upper driver forwards and waits; else the bus device gets it directly
    int lowerCompletions, upperCompletions, rounds;
    const char* rule;  // null: the legal path, nothing reported
};

class StoppedCompletion : public CompletionOwnership, public testing::WithParamInterface<StoppedCase> {};

TEST_P(StoppedCompletion, FinishesOnceByTheDriverThatStoppedIt) {
    const StoppedCase& c = GetParam();
    bus.Driver()->MajorFunction[IRP_MJ_WRITE] = CompletesInDispatch;
    upper.Driver()->MajorFunction[IRP_MJ_WRITE] = ForwardsAndWaits;
    stack.lowerCompletions = c.lowerCompletions;
    stack.upperCompletions = c.upperCompletions;
    PDEVICE_OBJECT target = c.upperDriver ? Attach(stack.lower) : stack.lower;
    emu::verifier::Capture capture;
    IoFreeIrp(SendOwnWrite(target, c.rounds));
    // A refused completion goes no further: the owner's routine runs once a round.
    EXPECT_EQ(ownerRoutineRuns, c.rounds);
    if (c.rule == nullptr) {
        EXPECT_TRUE(capture.Taken().empty()) << capture.Taken()[0].rule << ": " << capture.Taken()[0].object;
    } else {
        EXPECT_TRUE(capture.Saw(c.rule));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StoppedCompletion,
    testing::Values(StoppedCase{"ForwardAndWaitCompletesOnce", true, 1, 1, 1, nullptr},
                    StoppedCase{"ReusedAfterItsOwnerKeptIt", false, 1, 0, 3, nullptr},
                    StoppedCase{"LowerCompletesAgainWhileTheUpperHoldsIt", true, 2, 1, 1, "IrpCompletedTwice"},
                    StoppedCase{"UpperCompletesAgainAfterFinishingIt", true, 1, 2, 1, "IrpCompletedTwice"},
                    StoppedCase{"CompletedAgainAboveItsLastLocation", false, 2, 0, 1, "IrpCompletedTwice"}),
    [](const testing::TestParamInfo<StoppedCase>& info) { return std::string(info.param.name); });

struct PassedDownCase {
    const char* name;
    PDRIVER_DISPATCH upperDispatch;
    const char* rule;
};

class PassedDown : public CompletionOwnership, public testing::WithParamInterface<PassedDownCase> {};

TEST_P(PassedDown, IsCompletedOnlyByTheDriverHoldingIt) {
    const PassedDownCase& c = GetParam();
    bus.Driver()->MajorFunction[IRP_MJ_WRITE] = KeepsPending;
    upper.Driver()->MajorFunction[IRP_MJ_WRITE] = c.upperDispatch;
    PDEVICE_OBJECT top = Attach(stack.lower);
    emu::verifier::Capture capture;
    PIRP irp = SendOwnWrite(top);
    // The upper driver's completion was refused: the IRP is still the bus driver's to complete.
    ASSERT_NE(stack.held, nullptr);
    Complete(stack.held, STATUS_SUCCESS);
    if (stack.held != irp) IoFreeIrp(stack.held);
    IoFreeIrp(irp);
    if (c.rule == nullptr) {
        EXPECT_EQ(ownerRoutineRuns, 1);
        EXPECT_TRUE(capture.Taken().empty()) << capture.Taken()[0].rule << ": " << capture.Taken()[0].object;
    } else {
        EXPECT_TRUE(capture.Saw(c.rule));
        EXPECT_FALSE(capture.Saw("IrpCompletedTwice"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PassedDown,
    testing::Values(PassedDownCase{"LowerDriverCompletesIt", PassesDown, nullptr},
                    PassedDownCase{"UpperDriverCompletesItToo", PassesDownThenCompletes, "IrpCompletedByUpperDriver"},
                    PassedDownCase{"UpperDriverCompletesItsOwn", SendsItsOwnThenCompletesIt, "IrpCompletedByUpperDriver"}),
    [](const testing::TestParamInfo<PassedDownCase>& info) { return std::string(info.param.name); });

}  // namespace
