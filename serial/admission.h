// Admission and counting of the requests that enter a port.
#pragma once

#include "driver/port_extension.h"

// Counts the request in and applies the admission rule. STATUS_SUCCESS: go on. STATUS_PENDING:
// the request waits in StalledQueue (the caller returns STATUS_PENDING and calls LeaveRequest).
// Any other status has been stored in the request, which the caller completes.
NTSTATUS EnterRequest(PIRP Irp, PortExtension* Port);
// Counts a request out; the count reaching 0 sets PendingIdleEvent.
VOID LeaveRequest(PortExtension* Port);
// The admission rule by the device's Plug and Play state and a running flush dispatch.
NTSTATUS CheckDeviceState(PIRP Irp, PortExtension* Port);
// With SERIAL_ERROR_ABORT on and a line error recorded, completes (and counts out) every request
// but IOCTL_SERIAL_GET_COMMSTATUS with STATUS_CANCELLED and returns that status.
NTSTATUS RejectOnErrorAbort(PDEVICE_OBJECT DeviceObject, PIRP Irp);
// Sets or clears Mask in a flag word of the port under StateLock; every write of
// AdmissionFlags and LifecycleFlags goes through here.
VOID ModifyFlags(PortExtension* Port, ULONG* FlagWord, ULONG Mask, BOOLEAN Set);
