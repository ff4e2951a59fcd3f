// Loading and unloading drivers: the driver object with its extension, DriverEntry with the
// registry path of the driver's service key, and the checks when a driver goes.
#pragma once

#include <string_view>

#include "platform/kernel.h"

namespace emu::io {

enum class RegistryPathForm {
    Terminated,    // a NUL follows the path inside MaximumLength
    Unterminated,  // MaximumLength == Length: the buffer ends with the last character
};

// Makes a driver object whose major functions all answer STATUS_INVALID_DEVICE_REQUEST, calls
// `entry` at PASSIVE_LEVEL with `serviceKeyPath` (the service key,
// "\Registry\Machine\System\CurrentControlSet\Services\comx") and returns its status.
// The path's buffer is freed when DriverEntry returns, as on Windows, so a driver must copy
// what it keeps. On failure nothing is unloaded and *driver is null; what the driver left
// behind is reported as at an unload.
NTSTATUS LoadDriver(PDRIVER_INITIALIZE entry, std::u16string_view serviceKeyPath, PDRIVER_OBJECT* driver,
                    RegistryPathForm form = RegistryPathForm::Terminated);

// Calls DriverUnload at PASSIVE_LEVEL, then reports what the driver left: its devices still in
// memory, IRPs it allocated and never freed, handles it never closed, pool its code allocated
// (any tag, "COMX" from anywhere) still allocated, timers still set and DPCs still queued in its
// pool or set by its code, and system threads still running. A driver without DriverUnload
// cannot be unloaded: that is reported and the driver stays.
void UnloadDriver(PDRIVER_OBJECT driver);

// Removes a driver object without DriverUnload or checks: for the machine's own bus drivers.
void RemoveDriverObject(PDRIVER_OBJECT driver);

// The major function every driver object starts with.
NTSTATUS NTAPI InvalidDeviceRequest(PDEVICE_OBJECT device, PIRP irp);

}  // namespace emu::io
