// Spin locks taken from any IRQL up to DISPATCH_LEVEL: raising when below it, plain acquisition
// when already there, so one routine serves dispatch routines and DPCs alike.
#pragma once

#include "platform/kernel.h"

inline KIRQL AcquireSpinLockForIrql(PKSPIN_LOCK Lock) {
    KIRQL irql = KeGetCurrentIrql();
    if (irql < DISPATCH_LEVEL) return KfAcquireSpinLock(Lock);
    KefAcquireSpinLockAtDpcLevel(Lock);
    return irql;
}

inline VOID ReleaseSpinLockForIrql(PKSPIN_LOCK Lock, KIRQL OldIrql) {
    if (OldIrql < DISPATCH_LEVEL) {
        KfReleaseSpinLock(Lock, OldIrql);
    } else {
        KefReleaseSpinLockFromDpcLevel(Lock);
    }
}
