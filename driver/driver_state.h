// Driver-wide state: one instance, alive from DriverEntry until unload.
#pragma once

#include "platform/kernel.h"

struct DriverParameters {
    PDRIVER_OBJECT DriverObject;
    ULONG ForceFifoEnable;
    ULONG RxFifo;
    ULONG TxFifo;
    ULONG PermitShare;
    ULONG LogFifo;
};

// Copy of the registry path given to DriverEntry; a counted string, not always NUL-terminated.
extern UNICODE_STRING ServiceKeyPath;
extern DriverParameters DriverSettings;
// 0x32 on Windows 2000 (5.0), 0x33 on any later system, 0 when the version key cannot be opened.
extern ULONG OsVersionCode;
// Ports present, and the number in the next port device's name.
extern UCHAR DeviceCount;
extern UCHAR NextDeviceNumber;

extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
VOID NTAPI UnloadDriver(PDRIVER_OBJECT DriverObject);

NTSTATUS ReadDriverParameters(DriverParameters* Settings, PUNICODE_STRING RegistryPath);
ULONG ProbeOsVersion();
