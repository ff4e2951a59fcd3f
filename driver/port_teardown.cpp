#include "driver/device_naming.h"
#include "driver/driver_state.h"
#include "driver/pnp.h"
#include "driver/port_extension.h"
#include "driver/port_names.h"
#include "serial/admission.h"
#include "serial/deferred_work.h"
#include "serial/request_cancellation.h"
#include "usb/pipe_requests.h"
#include "usb/power.h"
#include "usb/transfer_pumps.h"
#include "usb/transfer_threads.h"
#include "usb/uart_bridge.h"

namespace {

PortExtension* PortOf(PDEVICE_OBJECT DeviceObject) { return static_cast<PortExtension*>(DeviceObject->DeviceExtension); }

// Gives back the Plug and Play request's share and the device's creation share of
// PendingCount and waits until the requests still inside the driver have left it.
VOID DrainRequests(PortExtension* Port) {
    NT_ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
    // A signal left from an earlier time the count touched 0 must not end this wait early.
    KeClearEvent(&Port->PendingIdleEvent);
    InterlockedDecrement(&Port->PendingCount);
    const LONG left = InterlockedDecrement(&Port->PendingCount);
    NT_ASSERT(left >= 0);
    // A request that admission turns away still passes through the count, which may therefore
    // stand above 0 again when the wait ends.
    if (left != 0) KeWaitForSingleObject(&Port->PendingIdleEvent, Executive, KernelMode, FALSE, NULL);
}

// The reader is told to stop before its transfer is aborted: a notification that completes while
// the abort runs would otherwise be followed by a new transfer that nothing ends, and the drain
// that follows would wait for the reader for ever.
VOID AbortNotifyPipe(PortExtension* Port) {
    if (Port->Bridge->NotifyPipe.PipeHandle != NULL) StopNotifyReader(Port);
}

// Stops both threads and the bulk pipes of an open port, then the notification reader.
VOID StopUsbSide(PortExtension* Port) {
    StopBridge(Port);
    AbortNotifyPipe(Port);
}

NTSTATUS PassDownSkipped(PDEVICE_OBJECT LowerDevice, PIRP Irp) {
    Irp->IoStatus.Status = STATUS_SUCCESS;
    IoSkipCurrentIrpStackLocation(Irp);
    return IofCallDriver(LowerDevice, Irp);
}

}  // namespace

VOID ReleasePortResources(PortExtension* Port) {
    DisarmTimer(&Port->ReadTotalTimer, Port);
    DisarmTimer(&Port->ReadIntervalTimer, Port);
    DisarmTimer(&Port->WriteTotalTimer, Port);
    DisarmTimer(&Port->ImmediateTimer, Port);
    DisarmTimer(&Port->XoffCounterTimer, Port);
    DisarmTimer(&Port->LowerRtsTimer, Port);
    // DrainSignalDpc is queued uncounted and only ever sets an event.
    PKDPC counted[] = {
        &Port->WriteDoneDpc,        &Port->ReadDoneDpc,         &Port->ReadTotalDpc,
        &Port->ReadIntervalDpc,     &Port->WriteTotalDpc,       &Port->ErrorAbortDpc,
        &Port->ImmediateDoneDpc,    &Port->ImmediateTimeoutDpc, &Port->WaitDoneDpc,
        &Port->XoffTimeoutDpc,      &Port->XoffCounterDoneDpc,  &Port->LowerRtsStartDpc,
        &Port->LowerRtsDpc,
    };
    for (PKDPC dpc : counted) {
        if (KeRemoveQueueDpc(dpc)) {
            const LONG left = InterlockedDecrement(&Port->DeferredCount);
            NT_ASSERT(left >= 0);
        }
    }
}

VOID DisablePort(PDEVICE_OBJECT DeviceObject) {
    PortExtension* port = PortOf(DeviceObject);
    if ((port->LifecycleFlags & (PortStarted | PortStopped)) == PortStarted) ReleasePortResources(port);
    UnpublishPort(port);
}

VOID DeletePortDevice(PDEVICE_OBJECT DeviceObject) {
    PortExtension* port = PortOf(DeviceObject);
    FreeBridge(DeviceObject);
    IoDetachDevice(port->LowerDevice);
    if (port->DeviceLinkName.Buffer != NULL) IoDeleteSymbolicLink(&port->DeviceLinkName);
    FreeNameBuffer(&port->DeviceLinkName);
    FreeNameBuffer(&port->DeviceName);
    FreeNameBuffer(&port->ComLinkName);
    FreeNameBuffer(&port->ComName);
    IoDeleteDevice(DeviceObject);
}

NTSTATUS StopPortDevice(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PortExtension* port = PortOf(DeviceObject);
    if (port->PnpState == PnpStarted || port->PnpState == PnpStopPending) AbortNotifyPipe(port);
    ModifyFlags(port, &port->LifecycleFlags, PortStopped, TRUE);
    ModifyFlags(port, &port->AdmissionFlags, StopPending, FALSE);
    port->PnpState = PnpStopped;
    if (port->RemoteWakeCapable) CancelWaitWake(port);
    // Nothing is cancelled: the port is closed, and what is in flight finishes by itself.
    DrainRequests(port);
    InterlockedIncrement(&port->PendingCount);
    if (port->LifecycleFlags & PortStarted) ReleasePortResources(port);
    return PassDownSkipped(port->LowerDevice, Irp);
}

NTSTATUS SurpriseRemovePort(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PortExtension* port = PortOf(DeviceObject);
    ModifyFlags(port, &port->AdmissionFlags, SurpriseRemoved, TRUE);
    if (port->PnpState == PnpStarted) StopUsbSide(port);
    CancelAllRequests(DeviceObject);
    if (port->RemoteWakeCapable) CancelWaitWake(port);
    DrainRequests(port);
    // The device object stays until the removal, which drains again.
    InterlockedIncrement(&port->PendingCount);
    DisablePort(DeviceObject);
    return PassDownSkipped(port->LowerDevice, Irp);
}

NTSTATUS RemovePortDevice(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PortExtension* port = PortOf(DeviceObject);
    ModifyFlags(port, &port->AdmissionFlags, RemovePending, TRUE);
    const UCHAR deviceNumber = port->Bridge->DeviceNumber;
    PDEVICE_OBJECT lower = port->LowerDevice;
    if (port->PnpState == PnpRemovePending || port->PnpState == PnpStarted) StopUsbSide(port);
    CancelAllRequests(DeviceObject);
    if (port->RemoteWakeCapable) CancelWaitWake(port);
    DrainRequests(port);
    DisablePort(DeviceObject);

    // The lower stack sees the removal while the port is still attached to it.
    Irp->IoStatus.Status = STATUS_SUCCESS;
    IoCopyCurrentIrpStackLocationToNext(Irp);
    const NTSTATUS status = IofCallDriver(lower, Irp);

    DeletePortDevice(DeviceObject);
    NT_ASSERT(DeviceCount > 0);
    --DeviceCount;
    if (deviceNumber == NextDeviceNumber - 1) --NextDeviceNumber;
    return status;
}
