#include "emu/pnp/com_port_listing.h"

#include "emu/io/device_interfaces.h"
#include "emu/io/device_objects.h"
#include "emu/io/object_namespace.h"
#include "emu/pnp/device_keys.h"
#include "emu/registry/hive.h"
#include "platform/serial.h"

namespace emu::pnp {

std::vector<ComPortInterface> EnabledComPorts() {
    std::vector<ComPortInterface> ports;
    for (std::u16string& link : io::EnabledInterfaces(GUID_DEVINTERFACE_COMPORT)) {
        ComPortInterface port{std::move(link), {}, {}};
        PDEVICE_OBJECT device;
        std::u16string remainder;
        if (NT_SUCCESS(io::ReferenceDeviceByName(port.symbolicLink, &device, &remainder))) {
            io::PhysicalInstanceId(device, &port.instanceId);
            ObDereferenceObject(device);
        }
        if (!port.instanceId.empty()) {
            port.portName = registry::GetString(DeviceParametersPath(port.instanceId), u"PortName").value_or(u"");
        }
        ports.push_back(std::move(port));
    }
    return ports;
}

}  // namespace emu::pnp
