// Reading and writing one value of an open registry key.
#pragma once

#include "platform/kernel.h"

// NameSize is the size of ValueName in bytes, terminator included. A value whose data does not
// fit in the buffer reads as success with the buffer unchanged. ValueType and DataLength, when
// given, receive the value's type and the length of all its data when the read succeeds.
NTSTATUS QueryKeyValue(HANDLE Key, PCWSTR ValueName, ULONG NameSize, PVOID Buffer, ULONG BufferSize,
                       PULONG ValueType = NULL, PULONG DataLength = NULL);
NTSTATUS SetKeyValue(HANDLE Key, PCWSTR ValueName, ULONG NameSize, ULONG ValueType, PVOID Data, ULONG DataSize);
