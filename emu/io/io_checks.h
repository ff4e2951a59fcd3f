// The I/O manager's small verifier helpers: how its reports name objects, and the IRQL rule of
// the device-object calls.
#pragma once

#include <string>
#include <string_view>

#include "platform/kernel.h"

namespace emu::io {

// A name for reports: UTF-16 as ASCII, other units as '?'.
std::string Narrow(std::u16string_view text);
std::string IrpText(const IRP* irp);
std::string DeviceText(const DEVICE_OBJECT* device);
// "driver routine comx_tests+0x1234 (DispatchRead)".
std::string RoutineText(const void* routine);
// Reports "DeviceCallAbovePassive" when the caller of `service` runs above PASSIVE_LEVEL.
void RequirePassive(const char* service, const void* returnAddress);

}  // namespace emu::io
