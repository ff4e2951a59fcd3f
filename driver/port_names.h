// The texts that name a port (device name, DOS links, COM name), their registry homes, and the
// string buffers that hold them.
#pragma once

#include "platform/kernel.h"

inline constexpr WCHAR DeviceNamePrefix[] = WIDE("\\Device\\");
inline constexpr WCHAR DosDevicesPrefix[] = WIDE("\\DosDevices\\");
inline constexpr WCHAR PortNameStem[] = WIDE("VUV_Avaroz");
// DeviceNamePrefix and PortNameStem together: a port's device name without its number.
inline constexpr WCHAR PortDeviceNamePrefix[] = WIDE("\\Device\\VUV_Avaroz");
inline constexpr WCHAR ComNamePrefix[] = WIDE("COM");

// The device's hardware-key value that keeps its COM name from one arrival to the next.
inline constexpr WCHAR PortNameValue[] = WIDE("PortName");
// The serial device map, relative to RTL_REGISTRY_DEVICEMAP and as an absolute path.
inline constexpr WCHAR SerialCommKey[] = WIDE("SERIALCOMM");
inline constexpr WCHAR SerialCommPath[] = WIDE("\\Registry\\Machine\\HARDWARE\\DEVICEMAP\\SERIALCOMM");

// IoOpenDeviceRegistryKey access for the hardware key. Kernel handles are not access-checked on
// use, so "PortName" is also written through it.
inline constexpr ACCESS_MASK HardwareKeyAccess = STANDARD_RIGHTS_READ;

// Name buffers of 258 bytes with a capacity of 256, so a full name still ends in a NUL.
inline constexpr USHORT NameCapacity = 256;
inline constexpr ULONG NameBufferSize = NameCapacity + sizeof(WCHAR);

// Gives Text a zero-filled buffer of Size bytes from PoolType with the given capacity; FALSE
// (and no buffer) when pool runs out.
BOOLEAN AllocateNameBuffer(PUNICODE_STRING Text, POOL_TYPE PoolType, ULONG Size, USHORT Capacity);
// Frees the buffer of Text, if any, and empties it.
void FreeNameBuffer(PUNICODE_STRING Text);
// Appends the decimal digits of Value, without leading zeros.
NTSTATUS AppendDecimal(PUNICODE_STRING Text, ULONG Value);
// The COM numbers the driver gives or honours: COM1 to COM99.
inline constexpr LONG HighestPortNumber = 99;
// The most data a "PortName" worth reading has: "COM99" and its terminator.
inline constexpr ULONG PortNameDataMax = sizeof(WIDE("COM99"));

// The COM number a stored "PortName" names: a REG_SZ whose data is "COM" and the decimal number
// from 1 to HighestPortNumber, without leading zeros, and one terminating NUL. 0 for anything
// else, which then counts as no "PortName" at all. Data holds DataLength bytes when DataLength is
// at most PortNameDataMax; a longer value is not looked at.
LONG PortNumberFromValue(ULONG Type, const WCHAR* Data, ULONG DataLength);
// Appends the COM name of Number: "COM" and its decimal digits.
NTSTATUS AppendComName(PUNICODE_STRING Text, LONG Number);
