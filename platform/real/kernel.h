// The real target: the cross toolchain's kernel headers, with the fixes they need in C++ and the
// published declarations they lack.
#pragma once

// The oldest system the driver runs on is Windows 2000: the headers then hide every routine a
// later system added, so using one fails to compile instead of failing to load.
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0500
#endif
#ifndef NTDDI_VERSION
#define NTDDI_VERSION 0x05000000
#endif

// The headers' inline InterlockedBitTestAndSet/Reset clash with the compiler's in C++.
#ifndef __INTRINSIC_DEFINED_InterlockedBitTestAndSet
#define __INTRINSIC_DEFINED_InterlockedBitTestAndSet
#endif
#ifndef __INTRINSIC_DEFINED_InterlockedBitTestAndReset
#define __INTRINSIC_DEFINED_InterlockedBitTestAndReset
#endif
// The headers test NTDDI_WINVISTA but define only NTDDI_VISTA.
#ifndef NTDDI_WINVISTA
#define NTDDI_WINVISTA 0x06000000
#endif

#include <ntddk.h>

// A wide string literal as WCHAR.
#define WIDE(s) L##s

// With RTL_QUERY_REGISTRY_DIRECT: the expected value type sits in the top byte of DefaultType,
// and a stored value of another type fails the query instead of overrunning the field.
#ifndef RTL_QUERY_REGISTRY_TYPECHECK
#define RTL_QUERY_REGISTRY_TYPECHECK 0x00000100
#define RTL_QUERY_REGISTRY_TYPECHECK_SHIFT 24
#endif

// Invariants are checked on the emulated machine only; here the expression is still compiled,
// so it cannot rot, but never evaluated.
#undef NT_ASSERT
#define NT_ASSERT(e) ((void)sizeof((e) ? 1 : 0))
