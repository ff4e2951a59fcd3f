// Which driver the calling thread runs code for. The verifier charges what a thread takes (pool of
// any tag, handles, IRPs, timers) to that driver, so that what it leaves behind when it unloads is
// found whichever service made it: the registry's and the USB library's blocks are the driver's.
#pragma once

#include <vector>

#include "platform/kernel.h"

namespace emu::kernel {

struct Acting {
    PDRIVER_OBJECT driver = nullptr;  // null: the machine's own code or a test
    PDEVICE_OBJECT device = nullptr;  // the device the routine was called for, when it names one
};

// The driver the calling thread runs code for: the innermost ActingFor; else, on a system thread,
// the driver that created it; else none. A DPC routine runs for the driver that last set a timer
// or inserted a DPC with it (see RoutineCheck).
Acting ActingNow();

// For its lifetime the calling thread runs code for `acting` (an empty one: the machine's own
// code); the previous one comes back when it ends.
class ActingFor {
public:
    explicit ActingFor(Acting acting);
    ~ActingFor();
    ActingFor(const ActingFor&) = delete;
    ActingFor& operator=(const ActingFor&) = delete;

private:
    Acting previous_;
};

// The system thread whose record is `thread` runs for `acting` from its start.
void ThreadRunsFor(const void* thread, Acting acting);

// KeSetTimer with a DPC: the timer and the DPC belong to the driver running now, and so does the
// DPC routine's code when it runs.
void NoteTimerSet(const KTIMER* timer, const KDPC* dpc);
// KeInsertQueueDpc: the DPC, wherever it sits (static data included), and its routine's code
// belong to the driver running now.
void NoteDpcInserted(const KDPC* dpc);
// DPCs `driver` has inserted on this machine; most have run since.
std::vector<const KDPC*> DpcsInsertedBy(const DRIVER_OBJECT* driver);
// The driver a DPC routine runs for, from the timers set and the inserts made with it; empty when
// none was made by a driver.
Acting DpcRoutineActing(const void* routine);

struct ArmedTimer {
    const KTIMER* timer;
    const KDPC* dpc;  // null for a timer without one
};
// Timers `driver` has set on this machine, and their DPCs; some may have expired or been
// cancelled since.
std::vector<ArmedTimer> TimersSetBy(const DRIVER_OBJECT* driver);

}  // namespace emu::kernel
