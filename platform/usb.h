// The USB bus driver interface as the driver sees it.
#pragma once

#include "platform/kernel.h"

#if defined(COMX_REAL_TARGET)
#include "platform/real/usb.h"
#else
#include "platform/emu/usb.h"
#endif
