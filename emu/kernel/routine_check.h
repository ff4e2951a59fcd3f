// The check around every call of a driver routine (dispatch, DPC, completion, cancel ...): at its
// end the IRQL must be what it was at the start and the thread must hold no spin lock it did not
// hold at the start. While it lasts the thread runs code for the routine's driver.
#pragma once

#include <optional>
#include <vector>

#include "emu/kernel/acting_driver.h"
#include "platform/kernel.h"

namespace emu {

enum class RoutineKind { DriverEntry, AddDevice, Unload, Dispatch, Dpc, Completion, Cancel };

class RoutineCheck {
public:
    // `acting` names the routine's driver; without one a DPC routine runs for the driver that set
    // a timer with it, and any other routine for whichever driver the thread already runs for.
    RoutineCheck(RoutineKind kind, const void* routine, kernel::Acting acting = {});
    // A routine entered holding `heldLock` (a cancel routine and the cancel spin lock), which it must
    // release, returning at `irqlOnReturn` (the IRQL the lock's release restores).
    RoutineCheck(RoutineKind kind, const void* routine, const KSPIN_LOCK* heldLock, KIRQL irqlOnReturn,
                 kernel::Acting acting = {});
    ~RoutineCheck();
    RoutineCheck(const RoutineCheck&) = delete;
    RoutineCheck& operator=(const RoutineCheck&) = delete;

private:
    RoutineKind kind_;
    const void* routine_;
    const void* mustRelease_ = nullptr;
    KIRQL irqlOnReturn_;
    std::vector<const void*> heldAtStart_;
    std::optional<kernel::ActingFor> acting_;
};

}  // namespace emu
