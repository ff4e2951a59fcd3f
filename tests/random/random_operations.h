// Seeded randomized operations on the whole driver: a fresh machine per seed, handsets of every
// behaviour plugged and pulled, ports opened and closed, and requests, cancels, Plug and Play
// and power changes and handset faults drawn at random. After the run every request must have
// completed once with a status the driver may give it, the bytes each side took must be, in
// order, what the other side sent (less what a close, a stop, a sleep, an unplug or a full
// receive buffer was allowed to drop), the counts must be back and the driver must unload clean.
#pragma once

#include <cstdint>
#include <string>

struct RandomRunOptions {
    uint64_t seed = 1;
    uint64_t operations = 1000;
    unsigned processors = 1;
};

struct RandomRunResult {
    // "" when every check held, else what failed first.
    std::string failure;
    uint64_t operations = 0;
    uint64_t requests = 0;
    uint64_t bytesWritten = 0;
    uint64_t bytesRead = 0;
    uint64_t plugs = 0;
    // Folds the operations drawn and the requests' lengths: the seed's alone.
    uint64_t plan = 0;
    // Folds every request's outcome and every byte moved.
    uint64_t digest = 0;
};

// Boots a machine, runs the operations, unloads the driver and shuts the machine down; the
// verifier's reports of the run are part of the result. No other machine may exist meanwhile.
RandomRunResult RunRandomOperations(const RandomRunOptions& options);

// The line that repeats the run of `options`.
std::string Reproduction(const RandomRunOptions& options);
