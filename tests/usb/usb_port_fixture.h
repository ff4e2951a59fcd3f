// The loaded driver's port device on a simulated handset of the emulated USB bus, not started:
// for the tests that call the USB side of the driver directly. The port goes again as its
// removal will remove it, so that the driver unloads clean.
#pragma once

#include <memory>
#include <vector>

#include "driver/port_extension.h"
#include "emu/handset/handset.h"
#include "emu/usb/usb_bus.h"
#include "tests/driver/driver_fixture.h"
#include "tests/usb/virtual_time.h"
#include "usb/uart_bridge.h"

class UsbPortTest : public DriverTest {
protected:
    void SetUp() override;
    ~UsbPortTest() override;

    // Plugs the handset in and lets the driver make its port device.
    void Attach(std::shared_ptr<emu::handset::Handset> device, emu::usb::Speed speed = emu::usb::Speed::Full);
    // Attach of a handset with this configuration descriptor set.
    void AttachWithSet(const std::vector<uint8_t>& configuration);
    // Attach, then ConfigureDevice, which must succeed.
    void AttachConfigured(const emu::handset::HandsetOptions& options = {});

    PortExtension* Port() const { return static_cast<PortExtension*>(port->DeviceExtension); }
    UartBridge* Bridge() const { return Port()->Bridge; }
    // The URBs the handset's PDO was given, from the `from`-th on.
    std::vector<emu::usb::UrbRecord> Requests(size_t from = 0) const;
    std::vector<emu::usb::UrbRecord> ClassRequestsSent(size_t from = 0) const;
    // Lets `duration` (100-ns units) of virtual time pass on the test thread.
    static void Pass(int64_t duration) { PassVirtualTime(duration); }
    // Runs `body` on the test thread at DISPATCH_LEVEL.
    template <typename Body>
    static void AtDispatchLevel(Body body) {
        KIRQL old = KfRaiseIrql(DISPATCH_LEVEL);
        body();
        KfLowerIrql(old);
    }

    emu::usb::UsbBus bus;
    std::shared_ptr<emu::handset::Handset> handset;
    std::shared_ptr<emu::usb::UsbDevice> device;
    PDEVICE_OBJECT port = nullptr;
};
