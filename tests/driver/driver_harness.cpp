#include "tests/driver/driver_harness.h"

#include "driver/device_naming.h"
#include "driver/driver_state.h"
#include "driver/port_extension.h"
#include "usb/uart_bridge.h"

namespace {

void FreeBuffer(UNICODE_STRING* text) {
    if (text->Buffer != nullptr) ExFreePool(text->Buffer);
    text->Buffer = nullptr;
}

}  // namespace

void DeletePort(PDEVICE_OBJECT port) {
    auto* extension = static_cast<PortExtension*>(port->DeviceExtension);
    UnpublishPort(extension);
    const UCHAR number = extension->Bridge->DeviceNumber;
    FreeBridge(port);
    IoDetachDevice(extension->LowerDevice);
    IoDeleteSymbolicLink(&extension->DeviceLinkName);
    FreeBuffer(&extension->DeviceLinkName);
    FreeBuffer(&extension->DeviceName);
    FreeBuffer(&extension->ComLinkName);
    FreeBuffer(&extension->ComName);
    IoDeleteDevice(port);
    --DeviceCount;
    if (number == NextDeviceNumber - 1) --NextDeviceNumber;
}
