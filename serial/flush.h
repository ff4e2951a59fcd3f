// Flush: an IRP_MJ_FLUSH_BUFFERS request completes once every request queued before it in
// WriteQueue has left; it is never started.
#pragma once

#include "driver/port_extension.h"

// The IRP_MJ_FLUSH_BUFFERS dispatch routine. While it runs, admission refuses other requests.
NTSTATUS NTAPI FlushDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp);
// Starter of a flush that becomes current at once: completes it and starts what comes next.
NTSTATUS FlushStarter(PortExtension* Port);
