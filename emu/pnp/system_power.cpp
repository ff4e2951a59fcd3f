#include "emu/pnp/system_power.h"

#include "emu/io/irp_memory.h"
#include "emu/io/irp_tracking.h"

namespace emu::pnp {
namespace {

NTSTATUS SendSystemPower(PDEVICE_OBJECT physicalDevice, UCHAR minor, SYSTEM_POWER_STATE state) {
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(physicalDevice);
    PIRP irp = io::AllocateOwnIrp(top->StackSize);
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    irp->IoStatus.Information = 0;
    PIO_STACK_LOCATION location = IoGetNextIrpStackLocation(irp);
    location->MajorFunction = IRP_MJ_POWER;
    location->MinorFunction = minor;
    location->Parameters.Power.Type = SystemPowerState;
    location->Parameters.Power.State.SystemState = state;
    location->Parameters.Power.ShutdownType = state == PowerSystemWorking ? PowerActionNone : PowerActionSleep;

    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    io::irps::SetFinisher(irp, [&done](PIRP) { KeSetEvent(&done, IO_NO_INCREMENT, FALSE); });
    PoCallDriver(top, irp);
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    const NTSTATUS status = irp->IoStatus.Status;
    io::ReleaseOwnIrp(irp);
    ObDereferenceObject(top);
    return status;
}

}  // namespace

NTSTATUS QuerySystemPower(PDEVICE_OBJECT physicalDevice, SYSTEM_POWER_STATE state) {
    return SendSystemPower(physicalDevice, IRP_MN_QUERY_POWER, state);
}

NTSTATUS SetSystemPower(PDEVICE_OBJECT physicalDevice, SYSTEM_POWER_STATE state) {
    return SendSystemPower(physicalDevice, IRP_MN_SET_POWER, state);
}

NTSTATUS SleepSystem(PDEVICE_OBJECT physicalDevice, SYSTEM_POWER_STATE state) {
    const NTSTATUS status = QuerySystemPower(physicalDevice, state);
    if (!NT_SUCCESS(status)) {
        SetSystemPower(physicalDevice, PowerSystemWorking);
        return status;
    }
    return SetSystemPower(physicalDevice, state);
}

NTSTATUS WakeSystem(PDEVICE_OBJECT physicalDevice) { return SetSystemPower(physicalDevice, PowerSystemWorking); }

}  // namespace emu::pnp
