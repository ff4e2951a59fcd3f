// The power routines: PoRequestPowerIrp sends a power IRP to the top of the device's stack and
// reports its completion; PoSetPowerState records the state and returns the previous one.
#include "emu/io/device_objects.h"
#include "emu/verifier/verifier.h"
#include "tests/emu/io/io_test.h"

namespace {

struct PowerSeen {
    UCHAR minor;
    POWER_STATE_TYPE type;
    POWER_STATE state;
    PDEVICE_OBJECT device;
    int completions;
    NTSTATUS status;
    PVOID context;
} seen;

NTSTATUS NTAPI AnswerPower(PDEVICE_OBJECT device, PIRP irp) {
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    seen.minor = location->MinorFunction;
    seen.type = location->Parameters.Power.Type;
    seen.state = location->Parameters.Power.State;
    seen.device = device;
    PoStartNextPowerIrp(irp);
    Complete(irp, STATUS_SUCCESS);
    return STATUS_SUCCESS;
}

VOID NTAPI PowerDone(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK status) {
    ++seen.completions;
    seen.status = status->Status;
    seen.context = context;
}

using Power = IoTest;

TEST_F(Power, RequestedIrpGoesToTheTopOfTheStackAndReportsItsCompletion) {
    seen = {};
    PDEVICE_OBJECT pdo = bus.AddDevice();
    PDEVICE_OBJECT top = Attach(pdo);
    upper.Driver()->MajorFunction[IRP_MJ_POWER] = AnswerPower;
    POWER_STATE d3;
    d3.DeviceState = PowerDeviceD3;
    int context = 0;
    EXPECT_EQ(PoRequestPowerIrp(pdo, IRP_MN_SET_POWER, d3, PowerDone, &context, nullptr), STATUS_PENDING);
    EXPECT_EQ(seen.device, top);
    EXPECT_EQ(seen.minor, IRP_MN_SET_POWER);
    EXPECT_EQ(seen.type, DevicePowerState);
    EXPECT_EQ(seen.state.DeviceState, PowerDeviceD3);
    EXPECT_EQ(seen.completions, 1);
    EXPECT_EQ(seen.status, STATUS_SUCCESS);
    EXPECT_EQ(seen.context, &context);
    EXPECT_EQ(PoRequestPowerIrp(pdo, IRP_MN_START_DEVICE + 0x10, d3, PowerDone, &context, nullptr),
              STATUS_INVALID_PARAMETER);
}

TEST_F(Power, SetPowerStateReturnsTheStateItReplaces) {
    PDEVICE_OBJECT pdo = bus.AddDevice();
    POWER_STATE d0, d2;
    d0.DeviceState = PowerDeviceD0;
    d2.DeviceState = PowerDeviceD2;
    EXPECT_EQ(PoSetPowerState(pdo, DevicePowerState, d0).DeviceState, PowerDeviceUnspecified);
    EXPECT_EQ(PoSetPowerState(pdo, DevicePowerState, d2).DeviceState, PowerDeviceD0);
    EXPECT_EQ(emu::io::RecordedPowerState(pdo, DevicePowerState).DeviceState, PowerDeviceD2);
    EXPECT_EQ(emu::io::RecordedPowerState(pdo, SystemPowerState).SystemState, PowerSystemUnspecified);
}

// The upper driver of the start-next tests: passes a power IRP down or completes it, with or
// without PoStartNextPowerIrp first.
struct StartNextCase {
    const char* name;
    bool passDown;
    bool startNext;
    bool reported;
};
StartNextCase startNextCase;

NTSTATUS NTAPI BusCompletesPower(PDEVICE_OBJECT, PIRP irp) {
    PoStartNextPowerIrp(irp);
    Complete(irp, STATUS_SUCCESS);
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI UpperHandlesPower(PDEVICE_OBJECT device, PIRP irp) {
    if (startNextCase.startNext) PoStartNextPowerIrp(irp);
    if (!startNextCase.passDown) {
        Complete(irp, STATUS_SUCCESS);
        return STATUS_SUCCESS;
    }
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(static_cast<PDEVICE_OBJECT*>(device->DeviceExtension)[0], irp);
}

TEST_F(Power, EveryDriverStartsTheNextPowerIrpBeforeItPassesOnOrCompletesOne) {
    const StartNextCase cases[] = {
        {"completed after start-next", false, true, false},
        {"completed without start-next", false, false, true},
        {"passed down after start-next", true, true, false},
        {"passed down without start-next", true, false, true},
    };
    PDEVICE_OBJECT pdo = bus.AddDevice();
    PDEVICE_OBJECT top = Attach(pdo, sizeof(PDEVICE_OBJECT));
    *static_cast<PDEVICE_OBJECT*>(top->DeviceExtension) = pdo;
    bus.Driver()->MajorFunction[IRP_MJ_POWER] = BusCompletesPower;
    upper.Driver()->MajorFunction[IRP_MJ_POWER] = UpperHandlesPower;
    POWER_STATE d2;
    d2.DeviceState = PowerDeviceD2;
    for (const StartNextCase& c : cases) {
        SCOPED_TRACE(c.name);
        startNextCase = c;
        emu::verifier::Capture capture;
        EXPECT_EQ(PoRequestPowerIrp(pdo, IRP_MN_SET_POWER, d2, nullptr, nullptr, nullptr), STATUS_PENDING);
        EXPECT_EQ(capture.Saw("PowerIrpWithoutStartNext"), c.reported);
    }
}

}  // namespace
