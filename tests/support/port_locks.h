// Puts the port's lock order under the verifier's watch. The lock-order check learns the order of
// two lock classes from the first time it sees them nested; nesting the port's ServiceLock inside
// the cancel spin lock once, before anything else runs, makes that fixed order the one in force,
// so that any path taking them the other way round is reported the first time it does.
#pragma once

#include "driver/port_extension.h"

// Names the port's ServiceLock and StateLock for reports and puts the order in force. Call it once
// the port's spin locks are initialised.
void WatchPortLocks(PortExtension* port);
// Takes the names back before the port's memory goes, so that no later lock inherits them.
void ForgetPortLocks(PortExtension* port);
