/*
 * Names the port's two spin locks for the verifier and takes ServiceLock once under the cancel
 * spin lock.
 */
#include "tests/support/port_locks.h"

#include "emu/verifier/verifier.h"

void WatchPortLocks(PortExtension* port) {
    emu::verifier::NameLock(&port->ServiceLock, "ServiceLock");
    emu::verifier::NameLock(&port->StateLock, "StateLock");
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    // The cancel spin lock has already raised the IRQL to DISPATCH_LEVEL, which the AtDpcLevel
    // calls require.
    KefAcquireSpinLockAtDpcLevel(&port->ServiceLock);
    KefReleaseSpinLockFromDpcLevel(&port->ServiceLock);
    IoReleaseCancelSpinLock(irql);
}

void ForgetPortLocks(PortExtension* port) {
    emu::verifier::NameLock(&port->ServiceLock, "");
    emu::verifier::NameLock(&port->StateLock, "");
}
