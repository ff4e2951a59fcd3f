// The emulated machine behind the Win32 API: booted on the first call with the driver loaded and
// the handsets plugged, every calling thread attached to it, and its orderly stop.
#pragma once

#include <memory>

#include "emu/handset/handset.h"
#include "platform/kernel.h"

namespace comx::win32 {

// Boots the machine if it is not running and attaches the calling thread; false, with the last
// error set, when the machine cannot boot.
bool EnterMachine();

// The handset plugged index-th at boot, or null.
std::shared_ptr<emu::handset::Handset> HandsetAt(size_t index);

}  // namespace comx::win32
