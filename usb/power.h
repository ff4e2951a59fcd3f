// Power management of a port: system power changes turned into device power requests by the
// power-policy owner, the readers stopped below D0 and restarted at D0, and the wait-wake that
// wakes the port on the handset's ring.
#pragma once

#include "platform/kernel.h"

struct PortExtension;

// Asks the power manager for a wait-wake from SystemWake. STATUS_DEVICE_BUSY (and nothing
// asked) while one is outstanding. PASSIVE_LEVEL.
NTSTATUS ArmWaitWake(PortExtension* Port, SYSTEM_POWER_STATE SystemWake);
// Cancels the outstanding wait-wake, if any; exactly one of this and WaitWakePassComplete
// finishes a cancelled request. Up to DISPATCH_LEVEL.
VOID CancelWaitWake(PortExtension* Port);

// Completion of a device set-power to D0 (context: the port): restarts what a power-down
// stopped, when the device comes from a low-power state and the lower drivers powered it up.
IO_COMPLETION_ROUTINE PowerUpComplete;
// Completion of a wait-wake passing through the port (context: the port).
IO_COMPLETION_ROUTINE WaitWakePassComplete;
// The wait-wake asked for by ArmWaitWake has finished (context: the port): a wake powers the
// device up.
REQUEST_POWER_COMPLETE WaitWakeDone;
// The power-up that a wake asked for has finished (context: the port).
REQUEST_POWER_COMPLETE WakePowerUpDone;
