// The first steps of every dispatch routine that serves a port's requests: admission and the
// error-abort rule.
#pragma once

#include "driver/port_extension.h"

// Counts the request in and applies admission and the error-abort rule. TRUE: serve the request,
// counted in. FALSE: it has been completed and counted out, or parked in StalledQueue (then
// *Status is STATUS_PENDING); the dispatch routine returns *Status and touches it no more.
BOOLEAN AdmitDispatchedRequest(PDEVICE_OBJECT DeviceObject, PIRP Irp, NTSTATUS* Status);
// Stores Status in a served request, completes it without priority boost and counts it out.
NTSTATUS CompleteDispatchedRequest(PortExtension* Port, PIRP Irp, NTSTATUS Status);
