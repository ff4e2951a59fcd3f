// The power manager's system power transitions for one device stack: the query and the set of a
// system power state, sent to the top of the stack as Windows sends them to every stack before a
// sleep and after the wake. The caller's thread acts as the power manager's: attached to the
// machine, at PASSIVE_LEVEL. A device set-power that the stack's policy owner asks for in answer
// goes out through PoRequestPowerIrp and may still run when these return (Machine::Settle).
#pragma once

#include "platform/kernel.h"

namespace emu::pnp {

// IRP_MN_QUERY_POWER for `state`, waited for: the stack's answer.
NTSTATUS QuerySystemPower(PDEVICE_OBJECT physicalDevice, SYSTEM_POWER_STATE state);
// IRP_MN_SET_POWER for `state`, waited for: the stack's answer.
NTSTATUS SetSystemPower(PDEVICE_OBJECT physicalDevice, SYSTEM_POWER_STATE state);

// A system sleep: the query, then the set-power; a refused query is answered with a set-power
// of PowerSystemWorking, as Windows does when a stack vetoes the sleep, and its status returned.
NTSTATUS SleepSystem(PDEVICE_OBJECT physicalDevice, SYSTEM_POWER_STATE state);
// The wake: the set-power of PowerSystemWorking.
NTSTATUS WakeSystem(PDEVICE_OBJECT physicalDevice);

}  // namespace emu::pnp
