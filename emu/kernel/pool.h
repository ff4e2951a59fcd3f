// What the emulated pool knows of the blocks it handed out, for tests and leak checks.
#pragma once

#include <cstddef>
#include <cstdint>

namespace emu::pool {

struct Usage {
    size_t blocks = 0;
    size_t bytes = 0;
};

Usage Outstanding(uint32_t tag);
Usage OutstandingPaged(uint32_t tag);
// The pool type (0 non-paged, 1 paged ...) and tag of a live block, false if none.
bool Describe(const void* block, int* poolType, uint32_t* tag, size_t* size);
// Reports a "PoolLeak" violation for every block of `tag` still allocated; returns their count.
size_t CheckLeaks(uint32_t tag, const char* when);

}  // namespace emu::pool
