// The end of a request that a dispatch routine serves itself, after AdmitRequest let it in.
#pragma once

#include "driver/port_extension.h"

// Stores Status in the request, completes it without priority boost and counts it out.
NTSTATUS CompleteDispatchedRequest(PortExtension* Port, PIRP Irp, NTSTATUS Status);
