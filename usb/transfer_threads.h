// DPC routines of the port's interrupt and transmit threads.
#pragma once

#include "platform/kernel.h"

// Restarts the bulk IN reader once the receive ring has room again. Context: the port device.
KDEFERRED_ROUTINE RxRestartDpcRoutine;
// Polls the transmit ring for the transmit thread. Context: the PortExtension.
KDEFERRED_ROUTINE TxPollDpcRoutine;
