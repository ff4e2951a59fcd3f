// The first steps every counted dispatch routine takes: admission, then the error-abort rule.
#pragma once

#include "driver/port_extension.h"

// Counts the request in and applies admission and, with ErrorAbortRule, the error-abort rule.
// TRUE: the request is the caller's to process, and owes one LeaveRequest when it completes.
// FALSE: it was stalled, refused or cancelled and is settled and counted out already; the
// dispatch routine returns *Status.
BOOLEAN AdmitRequest(PDEVICE_OBJECT DeviceObject, PIRP Irp, BOOLEAN ErrorAbortRule, NTSTATUS* Status);
