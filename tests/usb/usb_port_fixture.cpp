/*
 * Builds up a driver port on an emulated handset in steps: load the driver, plug the handset in,
 * let AddDevice stack the port device on the PDO and, for AttachConfigured, configure it. The
 * request methods read back the URB log that the plugged device keeps. SetUp has to load the
 * driver before an Attach, and port stays null until an Attach gets that far, which is what the
 * destructor goes by.
 */
#include "tests/usb/usb_port_fixture.h"

#include "emu/io/device_objects.h"
#include "emu/pnp/device_arrival.h"
#include "tests/driver/port_fixture.h"
#include "usb/usb_configuration.h"

void UsbPortTest::SetUp() { ASSERT_EQ(Load(), STATUS_SUCCESS); }

UsbPortTest::~UsbPortTest() {
    if (port != nullptr) {
        machine.Settle();
        DeletePort(port);
    }
}

void UsbPortTest::Attach(std::shared_ptr<emu::handset::Handset> device_, emu::usb::Speed speed) {
    handset = std::move(device_);
    device = bus.Plug(handset, speed);
    ASSERT_NE(device, nullptr);
    ASSERT_EQ(emu::pnp::AddDevice(driver, device->Pdo()), STATUS_SUCCESS);
    port = emu::io::TopOfStack(device->Pdo());
    // Had the driver attached nothing, the top of the stack would be the PDO itself and Port()
    // would read a foreign extension.
    ASSERT_NE(port, device->Pdo());
}

void UsbPortTest::AttachWithSet(const std::vector<uint8_t>& configuration) {
    Attach(std::make_shared<emu::handset::Handset>(
        emu::handset::HandsetDescriptors{emu::handset::DeviceDescriptor(0x1234, 0x5678), configuration, {}}));
}

void UsbPortTest::AttachConfigured(const emu::handset::HandsetOptions& options) {
    Attach(std::make_shared<emu::handset::Handset>(options), options.speed);
    ASSERT_EQ(ConfigureDevice(port), STATUS_SUCCESS);
}

std::vector<emu::usb::UrbRecord> UsbPortTest::Requests(size_t from) const {
    std::vector<emu::usb::UrbRecord> all = device->Requests();
    // The clamp makes a start past the end give an empty list: from 5 with 3 records starts at 3,
    // the end.
    return std::vector<emu::usb::UrbRecord>(all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end());
}

std::vector<emu::usb::UrbRecord> UsbPortTest::ClassRequestsSent(size_t from) const {
    std::vector<emu::usb::UrbRecord> found;
    for (const emu::usb::UrbRecord& record : Requests(from)) {
        if (record.function == URB_FUNCTION_CLASS_INTERFACE) found.push_back(record);
    }
    return found;
}
