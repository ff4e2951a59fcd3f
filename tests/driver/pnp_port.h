// The loaded driver's port on a handset of the emulated USB bus, arrived and started the way the
// Plug and Play manager does it. At the end of a test the handset departs as an unplug makes it
// (surprise removal, then the removal), and the driver unloads clean.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "driver/port_extension.h"
#include "emu/handset/handset.h"
#include "emu/io/application_io.h"
#include "emu/usb/usb_bus.h"
#include "tests/driver/driver_fixture.h"
#include "tests/usb/virtual_time.h"
#include "usb/uart_bridge.h"

class PnpPortTest : public DriverTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Plugs a handset into hub port `hubPort` (0: a new one): its PDO, not yet arrived (its
    // device key can be written now).
    void Plug(const emu::handset::HandsetOptions& options = {}, unsigned hubPort = 0);
    // The arrival of the plugged handset: AddDevice, the start and the queries.
    NTSTATUS Arrive();
    // Plug and Arrive, which must succeed.
    void PlugAndStart(const emu::handset::HandsetOptions& options = {}, unsigned hubPort = 0);
    // The handset leaves the bus; its port goes once no handle is open on it.
    void Unplug();

    // The "Device Parameters" key of the plugged handset, where "PortName" and "WakeOnRing" live.
    std::u16string DeviceKey() const;
    PDEVICE_OBJECT Pdo() const { return pdo; }
    PortExtension* Port() const { return static_cast<PortExtension*>(port->DeviceExtension); }
    UartBridge* Bridge() const { return Port()->Bridge; }
    // Opens the port by its COM name, as an application does, into `file`; it must succeed.
    void OpenPort();
    // Closes `file`.
    void ClosePort();
    // The values of the SET_CONTROL_LINE_STATE requests the bus carried, from the `from`-th URB on.
    std::vector<uint16_t> ControlLineStatesSent(size_t from = 0) const;
    // URBs the bus has been given so far.
    size_t UrbCount() const { return device->Requests().size(); }
    // Bulk or interrupt transfers submitted on `endpoint`.
    size_t TransfersOn(uint8_t endpoint) const;

    emu::usb::UsbBus bus;
    std::shared_ptr<emu::handset::Handset> handset;
    std::shared_ptr<emu::usb::UsbDevice> device;
    PDEVICE_OBJECT pdo = nullptr;
    PDEVICE_OBJECT port = nullptr;
    std::unique_ptr<emu::io::File> file;
};
