#include "usb/register_lock.h"

#include "driver/port_extension.h"
#include "serial/irql_spin_lock.h"
#include "usb/uart_bridge.h"

KIRQL LockRegisters(PortExtension* Port) {
    NT_ASSERT(KeGetCurrentIrql() <= DISPATCH_LEVEL);
    return AcquireSpinLockForIrql(&Port->Bridge->RegisterLock);
}

void UnlockRegisters(PortExtension* Port, KIRQL OldIrql) {
    NT_ASSERT(KeGetCurrentIrql() == DISPATCH_LEVEL);
    ReleaseSpinLockForIrql(&Port->Bridge->RegisterLock, OldIrql);
}
