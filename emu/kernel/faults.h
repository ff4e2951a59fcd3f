// Fault injection: making the n-th allocation of a kind fail, or a random share of them, so
// that every failure path of the driver can be exercised.
#pragma once

#include <cstdint>

namespace emu::faults {

enum class Kind {
    Pool,     // ExAllocatePoolWithTag / ExAllocatePoolWithQuotaTag
    Irp,      // IoAllocateIrp
    Thread,   // PsCreateSystemThread
    Urb,      // URB submissions failed by the bus
};

// The n-th (1-based) request of `kind` from now on fails; 0 turns it off.
void FailNth(Kind kind, uint64_t n);
// Each request of `kind` fails with probability `share` (0..1), from a seeded generator.
void FailShare(Kind kind, double share, uint64_t seed);
// Counts requests of `kind` made since the last Reset: lets a test loop n = 1..count.
uint64_t Requests(Kind kind);
// Whether the next request of `kind` should fail; counts it. Called by the services.
bool ShouldFail(Kind kind);
void Reset();

}  // namespace emu::faults
