// Device interfaces, registered on physical devices. An enabled interface is a symbolic link
// "\??\<instance path, '#' for '\'>#{class GUID}[\reference]" to its physical device, through which
// applications open the device stack.
#pragma once

#include <string>
#include <vector>

#include "platform/kernel.h"

namespace emu::io {

// The symbolic link names of the enabled interfaces of `interfaceClass`, in order of registration.
std::vector<std::u16string> EnabledInterfaces(const GUID& interfaceClass);
// Forgets the interfaces of a physical device that is being deleted; the enabled ones go, as
// the Plug and Play manager disables them when it removes a device.
void DropDeviceInterfaces(const DEVICE_OBJECT* device);

}  // namespace emu::io
