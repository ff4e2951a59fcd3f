// The dispatch contract every dispatch routine follows: admission, then the error-abort rule, and
// the end of a request the routine serves itself.
#pragma once

#include "driver/port_extension.h"

// Counts the request in and applies admission and, with ErrorAbortRule, the error-abort rule.
// TRUE: the request is the caller's to process, and owes one LeaveRequest when it completes.
// FALSE: it was stalled, refused or cancelled and is settled and counted out already; the
// dispatch routine returns *Status.
BOOLEAN AdmitRequest(PDEVICE_OBJECT DeviceObject, PIRP Irp, BOOLEAN ErrorAbortRule, NTSTATUS* Status);

// Ends an admitted request in its own dispatch routine: stores Status, completes it without
// priority boost and counts it out. Information is the caller's.
NTSTATUS CompleteDispatchedRequest(PortExtension* Port, PIRP Irp, NTSTATUS Status);

// Ends a request refused before it was counted in, with no information and no boost.
NTSTATUS CompleteUncounted(PIRP Irp, NTSTATUS Status);
