#include "driver/dispatch.h"
#include "driver/port_extension.h"
#include "serial/control_table.h"
#include "serial/irql_spin_lock.h"
#include "serial/modem_control.h"
#include "serial/dispatch_completion.h"
#include "serial/dispatch_entry.h"
#include "serial/request_forwarding.h"

// The internal serial requests a serial enumerator or the power code sends: arming wake on ring
// and the basic settings a kernel-mode client needs while it owns the port. They need no open;
// every other internal request belongs to the device stack below.
namespace {

BOOLEAN DeviceCanWake(const PortExtension* Port) {
    for (ULONG state = PowerSystemSleeping1; state <= PowerSystemShutdown; ++state) {
        const DEVICE_POWER_STATE device = Port->DeviceStateMap[state];
        if (device >= PowerDeviceD0 && device <= Port->DeviceWake) return TRUE;
    }
    return FALSE;
}

NTSTATUS DoWaitWake(PortExtension* Port, PVOID) {
    if (!DeviceCanWake(Port)) return STATUS_NOT_SUPPORTED;
    Port->WakeEnabled = TRUE;
    return STATUS_SUCCESS;
}

// A wait-wake request already sent down is the power code's to end.
NTSTATUS CancelWaitWake(PortExtension* Port, PVOID) {
    Port->WakeEnabled = FALSE;
    return STATUS_SUCCESS;
}

// The transmit pass reads and writes TxChunkSize under the ServiceLock, so it is set there too.
VOID ApplySettings(PortExtension* Port, const SERIAL_BASIC_SETTINGS& Settings) {
    KIRQL irql = AcquireSpinLockForIrql(&Port->ServiceLock);
    Port->TimeoutSettings = Settings.Timeouts;
    ReleaseSpinLockForIrql(&Port->ServiceLock, irql);
    SetHandflowLocked(Port, &Settings.HandFlow);
    irql = AcquireSpinLockForIrql(&Port->ServiceLock);
    Port->TxChunkSize = Settings.TxFifo;
    Port->RxFifoTrigger = static_cast<UCHAR>(Settings.RxFifo);
    ReleaseSpinLockForIrql(&Port->ServiceLock, irql);
}

// Hands back the settings in force and puts the port to the plainest ones: no timeouts, no
// handshake, one byte per transmit pass.
NTSTATUS BasicSettings(PortExtension* Port, PVOID Buffer) {
    auto& current = *static_cast<PSERIAL_BASIC_SETTINGS>(Buffer);
    const KIRQL irql = AcquireSpinLockForIrql(&Port->ServiceLock);
    current.Timeouts = Port->TimeoutSettings;
    current.HandFlow = Port->Handflow;
    current.RxFifo = Port->RxFifoTrigger;
    current.TxFifo = Port->TxChunkSize;
    ReleaseSpinLockForIrql(&Port->ServiceLock, irql);

    SERIAL_BASIC_SETTINGS basic{};
    basic.TxFifo = 1;
    ApplySettings(Port, basic);
    return STATUS_SUCCESS;
}

NTSTATUS RestoreSettings(PortExtension* Port, PVOID Buffer) {
    ApplySettings(Port, *static_cast<const SERIAL_BASIC_SETTINGS*>(Buffer));
    return STATUS_SUCCESS;
}

constexpr ControlEntry InternalControls[] = {
    {IOCTL_SERIAL_INTERNAL_DO_WAIT_WAKE, 0, 0, DoWaitWake, NULL},
    {IOCTL_SERIAL_INTERNAL_CANCEL_WAIT_WAKE, 0, 0, CancelWaitWake, NULL},
    {IOCTL_SERIAL_INTERNAL_BASIC_SETTINGS, 0, sizeof(SERIAL_BASIC_SETTINGS), BasicSettings, NULL},
    {IOCTL_SERIAL_INTERNAL_RESTORE_SETTINGS, sizeof(SERIAL_BASIC_SETTINGS), 0, RestoreSettings, NULL},
};

}  // namespace

NTSTATUS NTAPI InternalDeviceControlDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    NT_ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
    NTSTATUS status;
    if (!AdmitRequest(DeviceObject, Irp, TRUE, &status)) return status;

    auto* port = static_cast<PortExtension*>(DeviceObject->DeviceExtension);
    Irp->IoStatus.Information = 0;
    const ControlEntry* entry =
        FindControl(InternalControls, IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.IoControlCode);
    if (entry == NULL) {
        NT_ASSERT(port->LowerDevice != NULL);
        IoSkipCurrentIrpStackLocation(Irp);
        return ForwardAndRelease(port, port->LowerDevice, Irp);
    }
    if (!ControlBuffersLongEnough(*entry, Irp)) return CompleteDispatchedRequest(port, Irp, STATUS_BUFFER_TOO_SMALL);

    status = entry->Serve(port, Irp->AssociatedIrp.SystemBuffer);
    if (NT_SUCCESS(status)) Irp->IoStatus.Information = entry->OutputLength;
    return CompleteDispatchedRequest(port, Irp, status);
}
