#include "driver/dispatch.h"
#include "driver/port_extension.h"

// Management requests belong to the device stack below; they are not counted in.
NTSTATUS NTAPI DispatchSystemControl(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    auto* port = static_cast<PortExtension*>(DeviceObject->DeviceExtension);
    // A port is kept only once it is on a device stack.
    NT_ASSERT(port->LowerDevice != NULL);
    NT_ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
    IoSkipCurrentIrpStackLocation(Irp);
    return IofCallDriver(port->LowerDevice, Irp);
}
