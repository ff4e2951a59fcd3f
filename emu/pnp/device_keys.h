// The hardware key of a device instance under Enum, with the "Device Parameters" subkey that
// IoOpenDeviceRegistryKey(PLUGPLAY_REGKEY_DEVICE) opens: what a driver stores there for its
// device stays from one arrival (and one run of a saved hive) to the next.
#pragma once

#include <string>
#include <string_view>

namespace emu::pnp {

// "\Registry\Machine\System\CurrentControlSet\Enum\<instanceId>"
std::u16string HardwareKeyPath(std::u16string_view instanceId);
// Its "Device Parameters" subkey.
std::u16string DeviceParametersPath(std::u16string_view instanceId);

}  // namespace emu::pnp
