// The CDC-ACM class requests to the handset's communication interface: SET_LINE_CODING,
// GET_LINE_CODING and SET_CONTROL_LINE_STATE. Each is skipped with STATUS_SUCCESS when the port
// has no notification pipe. At DISPATCH_LEVEL a request goes out asynchronously and gives
// STATUS_PENDING.
#pragma once

#include "platform/kernel.h"

struct PortExtension;

// Sends a copy of LineCoding as it is when the request is built.
NTSTATUS SendLineCoding(PortExtension* Port);
// Takes the device's line coding into LineCoding and rebuilds Lcr bits 0-5 from it, only when
// the request succeeded with all 7 bytes.
NTSTATUS FetchLineCoding(PortExtension* Port);
// Sends DTR and RTS as ControlLineState holds them.
NTSTATUS SendControlLineState(PortExtension* Port);
