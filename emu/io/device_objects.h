// Device objects: the DEVICE_OBJECT and its zero-filled extension in one pool block, device
// stacks, object references and open handles. A deleted device stays in memory, delete-pending,
// until its last handle and reference go, as on Windows.
#pragma once

#include <string>
#include <vector>

#include "platform/kernel.h"

namespace emu::io {

// The name a device was created with; "" when it has none.
std::u16string DeviceName(const DEVICE_OBJECT* device);
// The device `device` is attached to, or null.
PDEVICE_OBJECT LowerDevice(PDEVICE_OBJECT device);
// The highest device attached above `device` (itself when none), without a reference.
PDEVICE_OBJECT TopOfStack(PDEVICE_OBJECT device);
// The devices of `driver` that are still in memory, deleted or not.
std::vector<PDEVICE_OBJECT> DevicesOf(PDRIVER_OBJECT driver);

// Makes `device` a physical device object, as a bus driver reports one, with its device instance
// path ("USB\VID_1234&PID_5678\1"); device interfaces are registered on such devices.
void MarkPhysical(PDEVICE_OBJECT device, std::u16string instanceId);
// The instance path of a physical device object; false for any other device.
bool PhysicalInstanceId(const DEVICE_OBJECT* device, std::u16string* instanceId);

// The power state PoSetPowerState last recorded (Unspecified before the first), and recording one.
POWER_STATE RecordedPowerState(PDEVICE_OBJECT device, POWER_STATE_TYPE type);
POWER_STATE ExchangePowerState(PDEVICE_OBJECT device, POWER_STATE_TYPE type, POWER_STATE state);

// An object reference, dropped with ObfDereferenceObject.
void ReferenceDeviceObject(PDEVICE_OBJECT device);
// Counts a handle opened on `device`: STATUS_NO_SUCH_DEVICE while it initialises or after it
// was deleted, STATUS_ACCESS_DENIED for a second handle on an exclusive device.
NTSTATUS OpenDeviceHandle(PDEVICE_OBJECT device);
void CloseDeviceHandle(PDEVICE_OBJECT device);
// Handles open on the devices of the stack that `physicalDevice` is the bottom of.
long StackHandles(PDEVICE_OBJECT physicalDevice);
// What the Plug and Play manager runs after the last handle on a device has gone, on the closing
// thread with no lock of the I/O manager held: `hook`, or nothing when it is null. One per machine.
using LastHandleHook = void (*)();
void SetLastHandleHook(LastHandleHook hook);

}  // namespace emu::io
