// The check around every call of a driver routine (dispatch, DPC, completion, cancel ...): at its
// end the IRQL must be what it was at the start and the thread must hold no spin lock it did not
// hold at the start.
#pragma once

#include <vector>

#include "platform/kernel.h"

namespace emu {

enum class RoutineKind { DriverEntry, AddDevice, Unload, Dispatch, Dpc, Completion, Cancel };

class RoutineCheck {
public:
    RoutineCheck(RoutineKind kind, const void* routine);
    // A routine entered holding `heldLock` (a cancel routine and the cancel spin lock), which it must
    // release, returning at `irqlOnReturn` (the IRQL the lock's release restores).
    RoutineCheck(RoutineKind kind, const void* routine, const KSPIN_LOCK* heldLock, KIRQL irqlOnReturn);
    ~RoutineCheck();
    RoutineCheck(const RoutineCheck&) = delete;
    RoutineCheck& operator=(const RoutineCheck&) = delete;

private:
    RoutineKind kind_;
    const void* routine_;
    const void* mustRelease_ = nullptr;
    KIRQL irqlOnReturn_;
    std::vector<const void*> heldAtStart_;
};

}  // namespace emu
