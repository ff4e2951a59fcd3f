// The machine's handle table: kernel handles (registry keys, threads) handed to the driver.
// ZwClose closes any of them.
#pragma once

#include <memory>
#include <string>

#include "platform/kernel.h"

namespace emu::handles {

enum class Kind { Key, Thread };

// A new handle for `object`, which lives at least until the handle is closed; `what` names the
// object in reports. The handle belongs to the driver whose code runs now, which must close it
// before it unloads. A thread handle's object is the thread's record: the new thread runs for
// that driver too.
HANDLE Insert(Kind kind, std::shared_ptr<void> object, std::string what = {});
// The object behind a handle of `kind`, or null when the handle is not one.
std::shared_ptr<void> Lookup(HANDLE handle, Kind kind);
// Closes a handle; false when it is not open.
bool Close(HANDLE handle);
// Handles still open: for leak checks at unload.
size_t OpenCount(Kind kind);
// Reports "HandleNotClosed" for every handle `driver` (a DRIVER_OBJECT) opened on this machine
// and still holds, `when` saying at what; returns their count.
size_t CheckLeftOpen(const void* driver, const char* when);

}  // namespace emu::handles
