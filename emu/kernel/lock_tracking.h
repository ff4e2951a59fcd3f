// Each thread's list of held locks, lock classes, and the lock-order check between classes.
#pragma once

#include <string>
#include <vector>

#include "emu/kernel/core.h"
#include "emu/kernel/describe.h"

namespace emu::kernel {

HeldLock* FindHeld(EmuThread& self, const void* lock);
// Checks the order of `lock` against every lock the thread holds, then records it as held.
void NoteAcquired(EmuThread& self, const void* lock, LockKind kind, CallSite site);
// Removes `lock` from the thread's list; false when the thread does not hold it.
bool NoteReleased(EmuThread& self, const void* lock);
std::vector<const void*> HeldSpinLocks(const EmuThread& self);
// Forgets the lock orders seen: each machine starts with none, as stack and pool addresses repeat.
void ForgetLockOrders();
// "spin lock 0x.. (ServiceLock)" for reports.
std::string DescribeLock(const void* lock, LockKind kind);

}  // namespace emu::kernel
