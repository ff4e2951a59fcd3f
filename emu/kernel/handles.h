// The machine's handle table: kernel handles (registry keys, threads) handed to the driver.
// ZwClose closes any of them.
#pragma once

#include <memory>

#include "platform/kernel.h"

namespace emu::handles {

enum class Kind { Key, Thread };

// A new handle for `object`, which lives at least until the handle is closed.
HANDLE Insert(Kind kind, std::shared_ptr<void> object);
// The object behind a handle of `kind`, or null when the handle is not one.
std::shared_ptr<void> Lookup(HANDLE handle, Kind kind);
// Closes a handle; false when it is not open.
bool Close(HANDLE handle);
// Handles still open: for leak checks at unload.
size_t OpenCount(Kind kind);

}  // namespace emu::handles
