// The ports class's keeping of the COM Name Arbiter's "ComDB", as Windows keeps it: the COM
// number a started port carries in its "PortName" is marked taken there, and given back when the
// device is uninstalled. A device that is only unplugged keeps its claim, so that no other port
// takes its number before it comes back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/kernel.h"

namespace emu::pnp {

inline constexpr char16_t kArbiterKeyPath[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\COM Name Arbiter";

// The number in a COM name ("COM7" gives 7; the letters in any case); nothing for any other text
// or a number the arbiter cannot hold (0, above 4096).
std::optional<uint32_t> ComNumberOfName(std::u16string_view name);

// After a successful start: marks the number of the device's "PortName", if it has one.
void ClaimComNumberOfPort(PDEVICE_OBJECT physicalDevice);
// At the uninstall of the device of `instanceId`: gives its number back.
void ReleaseComNumberOfPort(std::u16string_view instanceId);

// Whether the arbiter's bitmap marks COM number `number` taken.
bool ComNumberTaken(uint32_t number);

}  // namespace emu::pnp
