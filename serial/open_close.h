// Open, cleanup and close of the port. One open at a time: opening allocates the port's receive
// buffer, resets the per-open state, applies the settings to the emulated UART and starts the
// USB side; close stops it, lowers the modem lines and waits until no DPC or timer of the port is
// outstanding.
#pragma once

#include "driver/port_extension.h"

// Interrupt buffer sizes tried at open, the larger first.
constexpr ULONG RxBufferSizeLarge = 65536;
constexpr ULONG RxBufferSizeFallback = 4096;

// The IRP_MJ_CREATE dispatch routine. PASSIVE_LEVEL; blocks while the USB side starts.
NTSTATUS NTAPI OpenDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp);
// The IRP_MJ_CLOSE dispatch routine. PASSIVE_LEVEL; blocks while the USB side stops and the
// port's DPCs and timers finish.
NTSTATUS NTAPI CloseDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp);
// The IRP_MJ_CLEANUP dispatch routine: cancels every request of the port.
NTSTATUS NTAPI CleanupDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp);

// Reprograms the emulated UART from the port's settings, applies the handshake, clears the line
// errors and marks the port open. PASSIVE_LEVEL.
VOID MarkOpen(PortExtension* Port);
// Marks the port closed.
VOID MarkClosed(PortExtension* Port);
