// The xoff counter: an IOCTL_SERIAL_XOFF_COUNTER request travels WriteQueue like a one-byte
// write carrying its XOFF character; once that is sent it counts received characters in
// ActiveXoffCounter while the write queue moves on. The device-control dispatch queues it with
// RunOrQueue (WriteQueue, ActiveWrite, StartWrite).
#pragma once

#include "driver/port_extension.h"

// Starts the countdown of the request in ActiveXoffCounter; the service routine counts it down
// per received character. The caller holds the cancel spin lock.
VOID StartXoffCountdown(PortExtension* Port);
// Take-back routine of ActiveXoffCounter: stops a running countdown. Runs under the cancel spin
// lock.
VOID TakeXoffBack(PortExtension* Port);
// Cancel routine of a counting xoff-counter request.
VOID NTAPI CancelActiveXoff(PDEVICE_OBJECT DeviceObject, PIRP Irp);

// Context: the port. The countdown reached 0.
VOID NTAPI XoffCounterDoneDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2);
// Context: the port. The counter's own timeout.
VOID NTAPI XoffTimeoutDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2);
