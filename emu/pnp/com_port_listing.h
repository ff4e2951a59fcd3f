// The COM ports an application finds as the setup API lists them: the enabled interfaces of
// class GUID_DEVINTERFACE_COMPORT, each with its device instance and the "PortName" that the
// device's hardware key holds.
#pragma once

#include <string>
#include <vector>

namespace emu::pnp {

struct ComPortInterface {
    std::u16string symbolicLink;  // "\??\USB#VID_22B8&PID_2D91#0001#{86e0d1e0-...}"
    std::u16string instanceId;    // "USB\VID_22B8&PID_2D91\0001"
    std::u16string portName;      // "COM7"; empty when the device has none
};

// In the order the interfaces were registered.
std::vector<ComPortInterface> EnabledComPorts();

}  // namespace emu::pnp
