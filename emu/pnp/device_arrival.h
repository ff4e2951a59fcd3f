// Device arrival and departure as the Plug and Play manager runs them for a function driver,
// on the caller's thread (attached to the machine, at PASSIVE_LEVEL).
#pragma once

#include <functional>
#include <string_view>

#include "platform/kernel.h"

namespace emu::pnp {

// Calls the AddDevice routine of `driver` for a reported physical device.
NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT physicalDevice);

// The whole arrival in Windows' order: AddDevice, the resource requirements and their filtering,
// the start, the capabilities and the device state. A start that fails is followed by the
// removal of the device stack, as on Windows; the status is that of the first step that failed.
NTSTATUS ArriveDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT physicalDevice);

// The departure of a device that left its bus: the surprise removal of a started device, then the
// removal once no handle is open on its stack, at once or on the thread that closes the last one;
// `removed` runs after the removal.
void DepartDevice(PDEVICE_OBJECT physicalDevice, std::function<void()> removed = {});
// Whether a departed device still waits for the last handle on its stack to go.
bool AwaitsRemoval(PDEVICE_OBJECT physicalDevice);

// Removes a device that is not present from the machine, as Device Manager's uninstall does: the
// ports class gives its COM number back and its hardware key goes, "PortName" with it.
void UninstallDevice(std::u16string_view instanceId);

}  // namespace emu::pnp
