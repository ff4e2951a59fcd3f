// The object namespace: device names and symbolic links, looked up without regard to case.
// "\DosDevices\", "\??\" and "\GLOBAL??\" are one directory. Links resolve when a name is
// opened, so a link may name a device that does not exist yet.
#pragma once

#include <string>
#include <string_view>

#include "platform/kernel.h"

namespace emu::io {

// STATUS_OBJECT_NAME_INVALID for a malformed name, STATUS_OBJECT_PATH_NOT_FOUND when its
// directory does not exist, STATUS_OBJECT_NAME_COLLISION when the name is taken.
NTSTATUS InsertDeviceName(std::u16string_view name, PDEVICE_OBJECT device);
void RemoveDeviceName(std::u16string_view name);
NTSTATUS CreateSymbolicLink(std::u16string_view link, std::u16string_view target);
// STATUS_OBJECT_NAME_NOT_FOUND when there is no such name, STATUS_OBJECT_TYPE_MISMATCH when it
// names a device.
NTSTATUS DeleteSymbolicLink(std::u16string_view link);

// The target of a link as it was created; false when `link` is not a link.
bool SymbolicLinkTarget(std::u16string_view link, std::u16string* target);

// Follows `name` through links to a device and takes an object reference on it (dropped with
// ObfDereferenceObject). `remainder` gets what follows the device's own name ("" or "\...").
NTSTATUS ReferenceDeviceByName(std::u16string_view name, PDEVICE_OBJECT* device, std::u16string* remainder);

}  // namespace emu::io
