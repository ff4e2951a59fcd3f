// The kernel interface as the driver sees it. The real target takes the cross toolchain's
// headers; the emulated machine declares the same names itself.
#pragma once

#if defined(COMX_REAL_TARGET)
#include "platform/real/kernel.h"
#else
#include "platform/emu/wdm.h"
#endif

// The driver's pool tag, "COMX" as it reads in a pool dump.
#define COMX_POOL_TAG ((ULONG)'XMOC')
