// Fault injection: making the n-th allocation of a kind fail, or a random share of them, so
// that every failure path of the driver can be exercised.
#pragma once

#include <cstdint>
#include <functional>

namespace emu::faults {

enum class Kind {
    Pool,     // ExAllocatePoolWithTag / ExAllocatePoolWithQuotaTag
    Irp,      // IoAllocateIrp
    Thread,   // PsCreateSystemThread
    Urb,      // URB submissions failed by the bus
    RegistryWrite,  // ZwSetValueKey / RtlWriteRegistryValue: STATUS_INSUFFICIENT_RESOURCES
    KeyCreation,    // a kernel call that would make a missing key (ZwCreateKey, RtlWriteRegistryValue,
                    // IoOpenDeviceRegistryKey): STATUS_INSUFFICIENT_RESOURCES, no key made
};

// The n-th (1-based) request of `kind` from now on fails; 0 turns it off.
void FailNth(Kind kind, uint64_t n);
// Each request of `kind` fails with probability `share` (0..1), from a seeded generator.
void FailShare(Kind kind, double share, uint64_t seed);
// Counts requests of `kind` made since the last Reset: lets a test loop n = 1..count.
uint64_t Requests(Kind kind);
// Calls `watcher` with the request's number at every request of `kind` from now on, before it is
// decided, on the requesting thread and outside any lock of this module: lets a test look at the
// machine at the moments a routine allocates. The watcher makes no request of `kind` itself. An
// empty function stops watching.
void OnRequest(Kind kind, std::function<void(uint64_t request)> watcher);
// Whether the next request of `kind` should fail; counts it. Called by the services.
bool ShouldFail(Kind kind);
// Turns every plan and watcher off and sets the counts back to 0.
void Reset();

}  // namespace emu::faults
