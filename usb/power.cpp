#include "usb/power.h"

#include "driver/dispatch.h"
#include "driver/port_extension.h"
#include "serial/admission.h"
#include "serial/request_forwarding.h"
#include "usb/cdc_requests.h"
#include "usb/pipe_requests.h"
#include "usb/register_lock.h"
#include "usb/transfer_pumps.h"
#include "usb/uart_bridge.h"

namespace {

constexpr WCHAR WakeOnRingValue[] = WIDE("WakeOnRing");
// DTR and RTS in the SET_CONTROL_LINE_STATE bitmap.
constexpr USHORT ControlLinesMask = 0x03;

PortExtension* PortOf(PDEVICE_OBJECT DeviceObject) { return static_cast<PortExtension*>(DeviceObject->DeviceExtension); }

NTSTATUS PassDown(PortExtension* Port, PIRP Irp) {
    PoStartNextPowerIrp(Irp);
    IoCopyCurrentIrpStackLocationToNext(Irp);
    return PowerForwardAndRelease(Port, Port->LowerDevice, Irp);
}

NTSTATUS Fail(PortExtension* Port, PIRP Irp, NTSTATUS Status) {
    PoStartNextPowerIrp(Irp);
    Irp->IoStatus.Status = Status;
    IofCompleteRequest(Irp, IO_NO_INCREMENT);
    LeaveRequest(Port);
    return Status;
}

// Reads the device's "WakeOnRing": a missing value reads as 0; a key that cannot be opened or a
// value of another type leaves the old one.
VOID ReadWakeOnRing(PortExtension* Port) {
    HANDLE key;
    if (!NT_SUCCESS(IoOpenDeviceRegistryKey(Port->PhysicalDevice, PLUGPLAY_REGKEY_DEVICE, STANDARD_RIGHTS_READ, &key))) {
        return;
    }
    ULONG absent = 0;
    ULONG value = Port->WakeOnRing;
    RTL_QUERY_REGISTRY_TABLE table[2];
    RtlZeroMemory(table, sizeof(table));
    // The type check keeps a value of another type from overrunning the 4-byte field.
    table[0].Flags = RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_TYPECHECK;
    table[0].Name = const_cast<PWSTR>(WakeOnRingValue);
    table[0].EntryContext = &value;
    table[0].DefaultType = REG_DWORD | (REG_DWORD << RTL_QUERY_REGISTRY_TYPECHECK_SHIFT);
    table[0].DefaultData = &absent;
    table[0].DefaultLength = sizeof(absent);
    if (NT_SUCCESS(RtlQueryRegistryValues(RTL_REGISTRY_HANDLE | RTL_REGISTRY_OPTIONAL, static_cast<PCWSTR>(key), table,
                                          NULL, NULL))) {
        Port->WakeOnRing = value;
    }
    ZwClose(key);
}

NTSTATUS QueryPower(PortExtension* Port, PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    const BOOLEAN deviceQuery = stack->Parameters.Power.Type == DevicePowerState;
    // A device that must be able to wake the system may not go where it cannot wake from.
    if (deviceQuery && (Port->WakeEnabled || Port->RemoteWakeCapable) &&
        stack->Parameters.Power.State.DeviceState > Port->DeviceWake) {
        return Fail(Port, Irp, STATUS_INVALID_DEVICE_STATE);
    }
    Irp->IoStatus.Status = STATUS_SUCCESS;
    if (Port->RemoteWakeCapable) {
        ReadWakeOnRing(Port);
        if (Port->WakeOnRing != 0) {
            // A device query names no system state; the deepest one the device wakes from stands in.
            ArmWaitWake(Port, deviceQuery ? Port->SystemWake : stack->Parameters.Power.State.SystemState);
        }
    }
    return PassDown(Port, Irp);
}

NTSTATUS SetDevicePower(PDEVICE_OBJECT DeviceObject, PortExtension* Port, PIRP Irp) {
    const DEVICE_POWER_STATE state = IoGetCurrentIrpStackLocation(Irp)->Parameters.Power.State.DeviceState;
    Port->EnteringDevicePower = state;
    UartBridge* bridge = Port->Bridge;
    switch (state) {
    case PowerDeviceD0:
        IoCopyCurrentIrpStackLocationToNext(Irp);
        IoSetCompletionRoutine(Irp, PowerUpComplete, Port, TRUE, TRUE, TRUE);
        PoStartNextPowerIrp(Irp);
        return PowerForwardAndRelease(Port, Port->LowerDevice, Irp);
    case PowerDeviceD1:
    case PowerDeviceD2:
    case PowerDeviceD3: {
        // Both readers end with their aborted transfers; neither restarts below D0.
        if (bridge->NotifyPipe.PipeHandle != NULL) AbortPipe(Port, &bridge->NotifyPipe);
        if (Port->OpenCount != 0 && bridge->BulkInPipe.PipeHandle != NULL) AbortPipe(Port, &bridge->BulkInPipe);
        POWER_STATE entered;
        entered.DeviceState = state;
        PoSetPowerState(DeviceObject, DevicePowerState, entered);
        Port->CurrentDevicePower = state;
        return PassDown(Port, Irp);
    }
    default:
        return PassDown(Port, Irp);
    }
}

// The device state the policy owner asks for in a system state; FALSE: none is asked for.
BOOLEAN DeviceStateFor(PortExtension* Port, SYSTEM_POWER_STATE System, DEVICE_POWER_STATE* Device) {
    if (System == PowerSystemUnspecified) {
        *Device = PowerDeviceUnspecified;
        return TRUE;
    }
    if (System == PowerSystemWorking) {
        *Device = PowerDeviceD0;
        return TRUE;
    }
    if (System >= PowerSystemSleeping1 && System <= PowerSystemShutdown) {
        *Device = Port->DeviceStateMap[System];
        return TRUE;
    }
    return FALSE;
}

NTSTATUS SetSystemPower(PDEVICE_OBJECT DeviceObject, PortExtension* Port, PIRP Irp) {
    const POWER_STATE system = IoGetCurrentIrpStackLocation(Irp)->Parameters.Power.State;
    DEVICE_POWER_STATE device;
    if (Port->PowerPolicyOwner && DeviceStateFor(Port, system.SystemState, &device)) {
        // Back at work the wake is no longer wanted; it must be gone before the device powers up.
        if (system.SystemState == PowerSystemWorking && Port->RemoteWakeCapable) CancelWaitWake(Port);
        PoSetPowerState(DeviceObject, SystemPowerState, system);
        POWER_STATE wanted;
        wanted.DeviceState = device;
        PoRequestPowerIrp(Port->PhysicalDevice, IRP_MN_SET_POWER, wanted, NULL, NULL, NULL);
    }
    return PassDown(Port, Irp);
}

// What a power-down stopped, started again: both readers and the modem lines, pulsed off then
// back to what the port had.
VOID RestartAfterPowerUp(PortExtension* Port) {
    UartBridge* bridge = Port->Bridge;
    if (bridge->NotifyPipe.PipeHandle != NULL) StartNotifyReader(Port);
    if (Port->OpenCount == 0 || bridge->BulkInPipe.PipeHandle == NULL) return;
    StartBulkInReader(Port);
    KIRQL irql = LockRegisters(Port);
    const USHORT saved = bridge->ControlLineState;
    bridge->ControlLineState = static_cast<USHORT>(saved & ~ControlLinesMask);
    UnlockRegisters(Port, irql);
    SendControlLineState(Port);
    irql = LockRegisters(Port);
    bridge->ControlLineState = saved;
    UnlockRegisters(Port, irql);
    SendControlLineState(Port);
}

}  // namespace

NTSTATUS NTAPI DispatchPower(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    NT_ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
    PortExtension* port = PortOf(DeviceObject);
    const NTSTATUS admitted = EnterRequest(Irp, port);
    // Power requests are never held by admission.
    NT_ASSERT(admitted != STATUS_PENDING);
    if (admitted != STATUS_SUCCESS) return Fail(port, Irp, admitted);

    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    switch (stack->MinorFunction) {
    case IRP_MN_WAIT_WAKE:
        if (!port->RemoteWakeCapable) return Fail(port, Irp, STATUS_NOT_SUPPORTED);
        IoCopyCurrentIrpStackLocationToNext(Irp);
        IoMarkIrpPending(Irp);
        IoSetCompletionRoutine(Irp, WaitWakePassComplete, port, TRUE, TRUE, TRUE);
        PoStartNextPowerIrp(Irp);
        PowerForwardAndRelease(port, port->LowerDevice, Irp);
        return STATUS_PENDING;
    case IRP_MN_QUERY_POWER:
        return QueryPower(port, Irp);
    case IRP_MN_SET_POWER:
        if (stack->Parameters.Power.Type == DevicePowerState) return SetDevicePower(DeviceObject, port, Irp);
        return SetSystemPower(DeviceObject, port, Irp);
    default:
        return PassDown(port, Irp);
    }
}

NTSTATUS ArmWaitWake(PortExtension* Port, SYSTEM_POWER_STATE SystemWake) {
    NT_ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
    if (InterlockedExchange(&Port->WaitWakeArmed, 1) == 1) return STATUS_DEVICE_BUSY;
    InterlockedExchange(&Port->WaitWakeClaim, 0);
    POWER_STATE state;
    state.SystemState = SystemWake;
    const NTSTATUS status = PoRequestPowerIrp(Port->PhysicalDevice, IRP_MN_WAIT_WAKE, state, WaitWakeDone, Port,
                                              &Port->WaitWakeIrp);
    if (!NT_SUCCESS(status)) InterlockedExchange(&Port->WaitWakeArmed, 0);
    return status;
}

VOID CancelWaitWake(PortExtension* Port) {
    NT_ASSERT(KeGetCurrentIrql() <= DISPATCH_LEVEL);
    auto* irp = static_cast<PIRP>(InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&Port->WaitWakeIrp), NULL));
    if (irp == NULL) return;
    IoCancelIrp(irp);
    // The completion routine came first and left the request to us.
    if (InterlockedExchange(&Port->WaitWakeClaim, 1) == 1) {
        PoStartNextPowerIrp(irp);
        irp->IoStatus.Information = 0;
        irp->IoStatus.Status = STATUS_CANCELLED;
        IofCompleteRequest(irp, IO_NO_INCREMENT);
    }
}

NTSTATUS NTAPI PowerUpComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
    auto* port = static_cast<PortExtension*>(Context);
    if (Irp->PendingReturned) IoMarkIrpPending(Irp);
    if (!NT_SUCCESS(Irp->IoStatus.Status)) {
        // The device stays where it is, and a later D0 request may still bring it up.
        port->EnteringDevicePower = port->CurrentDevicePower;
        return STATUS_SUCCESS;
    }
    // A D0 request in D0 has nothing to restart: the readers run already.
    const BOOLEAN fromLowPower = port->CurrentDevicePower != PowerDeviceD0;
    port->CurrentDevicePower = PowerDeviceD0;
    POWER_STATE entered;
    entered.DeviceState = PowerDeviceD0;
    PoSetPowerState(DeviceObject, DevicePowerState, entered);
    if (fromLowPower) RestartAfterPowerUp(port);
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI WaitWakePassComplete(PDEVICE_OBJECT, PIRP Irp, PVOID Context) {
    auto* port = static_cast<PortExtension*>(Context);
    if (Irp->PendingReturned) IoMarkIrpPending(Irp);
    if (InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&port->WaitWakeIrp), NULL) != NULL) {
        return STATUS_SUCCESS;
    }
    // CancelWaitWake holds the request: whoever of us comes second finishes it.
    if (InterlockedExchange(&port->WaitWakeClaim, 1) == 1) return STATUS_CANCELLED;
    return STATUS_MORE_PROCESSING_REQUIRED;
}

VOID NTAPI WaitWakeDone(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID Context, PIO_STATUS_BLOCK IoStatus) {
    auto* port = static_cast<PortExtension*>(Context);
    InterlockedExchange(&port->WaitWakeArmed, 0);
    if (!NT_SUCCESS(IoStatus->Status) || port->CurrentDevicePower == PowerDeviceD0) return;
    // The power-up holds a share of PendingCount, so removal waits for it.
    InterlockedIncrement(&port->PendingCount);
    POWER_STATE working;
    working.DeviceState = PowerDeviceD0;
    if (!NT_SUCCESS(PoRequestPowerIrp(port->PhysicalDevice, IRP_MN_SET_POWER, working, WakePowerUpDone, port, NULL))) {
        LeaveRequest(port);
    }
}

VOID NTAPI WakePowerUpDone(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID Context, PIO_STATUS_BLOCK) {
    LeaveRequest(static_cast<PortExtension*>(Context));
}
