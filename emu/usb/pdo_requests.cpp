// Plug and Play and power requests to a USB device's PDO, answered as a hub answers them for the
// devices on its ports: capabilities from the configuration's remote-wakeup bit, suspension
// below D0, and a wait-wake request held until the device wakes the host.
#include <utility>

#include "emu/kernel/machine.h"
#include "emu/pnp/simple_bus.h"
#include "emu/usb/transfer_state.h"

namespace emu::usb {
namespace {

// The capabilities of a USB device (as the Plug and Play manager knows them), with wake from S3
// only for a configuration with remote wakeup; the caller's Size and Version stay.
NTSTATUS FillCapabilities(PDEVICE_CAPABILITIES asked, uint8_t address, bool remoteWake) {
    if (asked == nullptr || asked->Version < 1 || asked->Size < sizeof(DEVICE_CAPABILITIES)) return STATUS_UNSUCCESSFUL;
    DEVICE_CAPABILITIES caps = pnp::UsbDeviceCapabilities();
    caps.Size = asked->Size;
    caps.Version = asked->Version;
    caps.Address = address;
    if (!remoteWake) {
        caps.WakeFromD2 = 0;
        caps.SystemWake = PowerSystemUnspecified;
        caps.DeviceWake = PowerDeviceUnspecified;
    }
    *asked = caps;
    return STATUS_SUCCESS;
}

NTSTATUS CompletePower(PIRP irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    PoStartNextPowerIrp(irp);
    IofCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

}  // namespace

NTSTATUS UsbDevice::Pnp(PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status = irp->IoStatus.Status;
    bool deletePdo = false;
    switch (stack->MinorFunction) {
        case IRP_MN_START_DEVICE:
        case IRP_MN_QUERY_STOP_DEVICE:
        case IRP_MN_STOP_DEVICE:
        case IRP_MN_CANCEL_STOP_DEVICE:
        case IRP_MN_QUERY_REMOVE_DEVICE:
        case IRP_MN_CANCEL_REMOVE_DEVICE:
        case IRP_MN_SURPRISE_REMOVAL:
            status = STATUS_SUCCESS;
            break;
        case IRP_MN_QUERY_CAPABILITIES:
            status = FillCapabilities(stack->Parameters.DeviceCapabilities.Capabilities, address_, RemoteWakeCapable());
            break;
        case IRP_MN_REMOVE_DEVICE:
            // A PDO goes with its device; while the device is still plugged in, it stays. A function
            // driver passes the removal down before it detaches: its PDO then goes once the
            // departure is over (DeleteRemovedPdo).
            deletePdo = Gone() && pdo_->AttachedDevice == nullptr;
            status = STATUS_SUCCESS;
            break;
        default:
            break;
    }
    irp->IoStatus.Status = status;
    IofCompleteRequest(irp, IO_NO_INCREMENT);
    if (deletePdo && pdo_ != nullptr) {
        PDEVICE_OBJECT pdo = pdo_;
        pdo_ = nullptr;
        IoDeleteDevice(pdo);
    }
    return status;
}

void UsbDevice::FailNextPowerUp(NTSTATUS status) {
    std::lock_guard<std::mutex> guard(lock_);
    powerUpFailure_ = status;
}

void UsbDevice::DeleteRemovedPdo() {
    if (!Gone() || pdo_ == nullptr || pdo_->AttachedDevice != nullptr) return;
    PDEVICE_OBJECT pdo = pdo_;
    pdo_ = nullptr;
    IoDeleteDevice(pdo);
}

NTSTATUS UsbDevice::Power(PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MinorFunction) {
        case IRP_MN_SET_POWER: {
            if (stack->Parameters.Power.Type == DevicePowerState) {
                const bool suspend = stack->Parameters.Power.State.DeviceState != PowerDeviceD0;
                NTSTATUS failure = STATUS_SUCCESS;
                if (!suspend) {
                    std::lock_guard<std::mutex> guard(lock_);
                    std::swap(failure, powerUpFailure_);
                }
                if (!NT_SUCCESS(failure)) return CompletePower(irp, failure);
                PoSetPowerState(pdo_, DevicePowerState, stack->Parameters.Power.State);
                {
                    std::lock_guard<std::mutex> guard(lock_);
                    suspended_ = suspend;
                }
                function_->Suspended(suspend);
            }
            return CompletePower(irp, STATUS_SUCCESS);
        }
        case IRP_MN_QUERY_POWER:
            return CompletePower(irp, STATUS_SUCCESS);
        case IRP_MN_WAIT_WAKE: {
            if (!RemoteWakeCapable()) return CompletePower(irp, STATUS_INVALID_DEVICE_STATE);
            std::unique_lock<std::mutex> held(lock_);
            if (gone_) {
                held.unlock();
                return CompletePower(irp, STATUS_NO_SUCH_DEVICE);
            }
            if (waitWake_ != nullptr) {
                held.unlock();
                return CompletePower(irp, STATUS_DEVICE_BUSY);
            }
            waitWake_ = irp;
            IoMarkIrpPending(irp);
            IoSetCancelRoutine(irp, CancelWaitWake);
            if (__atomic_load_n(&irp->Cancel, __ATOMIC_ACQUIRE) && IoSetCancelRoutine(irp, nullptr) != nullptr) {
                waitWake_ = nullptr;
                held.unlock();
                CompletePower(irp, STATUS_CANCELLED);
            }
            return STATUS_PENDING;
        }
        default: {
            const NTSTATUS status = irp->IoStatus.Status;
            return CompletePower(irp, status);
        }
    }
}

VOID NTAPI UsbDevice::CancelWaitWake(PDEVICE_OBJECT device, PIRP irp) {
    IoReleaseCancelSpinLock(irp->CancelIrql);
    UsbDevice& self = *DeviceOfPdo(device);
    {
        std::lock_guard<std::mutex> guard(self.lock_);
        if (self.waitWake_ == irp) self.waitWake_ = nullptr;
    }
    CompletePower(irp, STATUS_CANCELLED);
}

// The device signals resume while suspended: an armed wait-wake request completes, on a
// processor as the hub's interrupt would complete it.
bool UsbDevice::WakeHost() {
    PIRP irp;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (!suspended_ || waitWake_ == nullptr || IoSetCancelRoutine(waitWake_, nullptr) == nullptr) return false;
        irp = waitWake_;
        waitWake_ = nullptr;
    }
    Machine::Current().Schedule(Now(), [irp] { CompletePower(irp, STATUS_SUCCESS); }, "usb remote wakeup");
    return true;
}

}  // namespace emu::usb
