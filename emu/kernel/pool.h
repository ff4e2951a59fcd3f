// What the emulated pool knows of the blocks it handed out, for tests and leak checks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace emu::pool {

struct Usage {
    size_t blocks = 0;
    size_t bytes = 0;
};

Usage Outstanding(uint32_t tag);
Usage OutstandingPaged(uint32_t tag);
// The pool type (0 non-paged, 1 paged ...) and tag of a live block, false if none.
bool Describe(const void* block, int* poolType, uint32_t* tag, size_t* size);
// What `driver` (a DRIVER_OBJECT) left in pool when it went, `when` saying at what: "PoolLeak" for
// every block still allocated that is the driver's (allocated while its code ran, whatever the
// tag, or of its own tag `ownTag` outside any driver's code), except those in `accounted`, which
// other rules report (its devices, its IRPs); then "TimerSetAtUnload" and "DpcQueuedAtUnload"
// for every timer still set and DPC still queued inside the driver's blocks (accounted ones
// included) or set by its code wherever they lie, each taken out of the machine's queues.
// Returns the number of reports.
size_t CheckDriverLeftovers(const void* driver, uint32_t ownTag, const std::vector<const void*>& accounted,
                            const char* when);

}  // namespace emu::pool
