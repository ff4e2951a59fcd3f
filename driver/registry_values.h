// Reading and writing one value of an open registry key.
#pragma once

#include "platform/kernel.h"

// NameSize is the size of ValueName in bytes, terminator included. A value whose data does not
// fit in the buffer reads as success with the buffer unchanged.
NTSTATUS QueryKeyValue(HANDLE Key, PCWSTR ValueName, ULONG NameSize, PVOID Buffer, ULONG BufferSize);
NTSTATUS SetKeyValue(HANDLE Key, PCWSTR ValueName, ULONG NameSize, ULONG ValueType, PVOID Data, ULONG DataSize);
