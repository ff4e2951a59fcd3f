// The two system threads of an open port: the interrupt thread, which runs the service routine
// whenever the bridge raises an emulated interrupt, and the transmit thread, which sends the
// transmit ring on bulk OUT, paced by a 3 ms poll. Also their start at open, the stop of the
// port's USB side and the two timer DPCs.
#pragma once

#include "platform/kernel.h"

struct PortExtension;

// Starts the USB side of an opening port: the interrupt thread, then the transmit thread, each
// waited for until it runs; raises CTS, starts the transmit poll and starts bulk IN reading
// 100 ms later. A failure leaves no thread and the bridge stopped. PASSIVE_LEVEL.
NTSTATUS StartBridge(PortExtension* Port);

// Stops the USB side of an open port: no timer or thread of the bridge and no transfer of its
// bulk pipes is left when it returns. Returns at once on a port that is not running; a caller
// that comes while another stops it waits until that one has finished. PASSIVE_LEVEL, never from
// either thread.
VOID StopBridge(PortExtension* Port);

KSTART_ROUTINE InterruptThread;
KSTART_ROUTINE TransmitThread;

// Starts the bulk IN reader when a restart was asked for, else aborts the bulk IN pipe.
// Context: the port device.
KDEFERRED_ROUTINE RxRestartDpcRoutine;
// Wakes the transmit thread for its poll. Context: the PortExtension.
KDEFERRED_ROUTINE TxPollDpcRoutine;
