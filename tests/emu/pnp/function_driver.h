// A function driver of the test's own for the Plug and Play manager's tests: it attaches to each
// device it is given, records every Plug and Play request it sees, passes them down, and answers
// the start as the test says (at once, with a failure, or later from the machine's clock).
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "emu/io/driver_loader.h"
#include "platform/kernel.h"

namespace pnp_test {

struct FunctionDriver {
    PDRIVER_OBJECT driver = nullptr;
    std::vector<PDEVICE_OBJECT> physicalDevices;  // as AddDevice was given them
    std::vector<UCHAR> minors;                    // the requests seen, in order
    NTSTATUS startAnswer = STATUS_SUCCESS;        // a failure completes the start without the bus
    int64_t startDelay = 0;                       // above 0: the start completes that much later
};

// The one function driver of a test; Load() makes it.
FunctionDriver& Function();
void Load();
void Unload();

}  // namespace pnp_test
