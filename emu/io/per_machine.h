// State of the I/O manager that belongs to one machine: made at its first use after a boot and
// replaced at the first use on a later machine, so that no test sees what an earlier one left.
// The old machine's pool is gone by then: a state's destructor frees only its own heap objects.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "emu/kernel/core.h"

namespace emu::io {

template <typename State>
State& PerMachine() {
    static std::mutex lock;
    static std::unique_ptr<State> state;
    static uint64_t generation = 0;
    uint64_t current = kernel::TheCore().generation;
    std::lock_guard<std::mutex> guard(lock);
    if (state == nullptr || generation != current) {
        state = std::make_unique<State>();
        generation = current;
    }
    return *state;
}

}  // namespace emu::io
