// Passing a counted request to the lower device and counting it out of the port.
#pragma once

#include "driver/port_extension.h"

// The caller has prepared the next stack location and counted the request in.
NTSTATUS ForwardAndRelease(PortExtension* Port, PDEVICE_OBJECT LowerDevice, PIRP Irp);
// The same for power requests, through PoCallDriver.
NTSTATUS PowerForwardAndRelease(PortExtension* Port, PDEVICE_OBJECT LowerDevice, PIRP Irp);
