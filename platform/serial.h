// The serial device-control interface as the driver sees it.
#pragma once

#include "platform/kernel.h"

#if defined(COMX_REAL_TARGET)
#include "platform/real/serial.h"
#else
#include "platform/emu/ntddser.h"
#endif
