// The real target: the cross toolchain's kernel headers, with the fixes they need in C++.
#pragma once

#ifndef __INTRINSIC_DEFINED_InterlockedBitTestAndSet
#define __INTRINSIC_DEFINED_InterlockedBitTestAndSet
#endif
#ifndef __INTRINSIC_DEFINED_InterlockedBitTestAndReset
#define __INTRINSIC_DEFINED_InterlockedBitTestAndReset
#endif
#ifndef NTDDI_WINVISTA
#define NTDDI_WINVISTA 0x06000000
#endif

#include <ntddk.h>

// A wide string literal as WCHAR.
#define WIDE(s) L##s
