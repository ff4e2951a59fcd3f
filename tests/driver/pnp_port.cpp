#include "tests/driver/pnp_port.h"

#include "emu/io/device_objects.h"
#include "emu/pnp/device_arrival.h"
#include "emu/pnp/device_keys.h"
#include "tests/driver/port_fixture.h"

void PnpPortTest::SetUp() { ASSERT_EQ(Load(), STATUS_SUCCESS); }

void PnpPortTest::TearDown() {
    if (file != nullptr) ClosePort();
    if (device != nullptr && !device->Gone()) Unplug();
    machine.Settle();
    DriverTest::TearDown();
}

void PnpPortTest::Plug(const emu::handset::HandsetOptions& options, unsigned hubPort) {
    handset = std::make_shared<emu::handset::Handset>(options);
    device = bus.Plug(handset, options.speed, hubPort);
    ASSERT_NE(device, nullptr);
    pdo = device->Pdo();
}

NTSTATUS PnpPortTest::Arrive() {
    const NTSTATUS status = emu::pnp::ArriveDevice(driver, pdo);
    PDEVICE_OBJECT top = emu::io::TopOfStack(pdo);
    port = top != pdo ? top : nullptr;
    return status;
}

void PnpPortTest::PlugAndStart(const emu::handset::HandsetOptions& options, unsigned hubPort) {
    Plug(options, hubPort);
    ASSERT_EQ(Arrive(), STATUS_SUCCESS);
    ASSERT_NE(port, nullptr);
}

void PnpPortTest::Unplug() {
    bus.Unplug(device);
    machine.Settle();
    if (!emu::pnp::AwaitsRemoval(pdo)) port = nullptr;
}

std::u16string PnpPortTest::DeviceKey() const {
    std::u16string instance;
    EXPECT_TRUE(emu::io::PhysicalInstanceId(pdo, &instance));
    return emu::pnp::DeviceParametersPath(instance);
}

void PnpPortTest::OpenPort() {
    ASSERT_EQ(emu::io::File::Open(u"\\DosDevices\\" + Text(Port()->ComName), {}, &file), STATUS_SUCCESS);
}

void PnpPortTest::ClosePort() {
    file->Close();
    file.reset();
}

std::vector<uint16_t> PnpPortTest::ControlLineStatesSent(size_t from) const {
    std::vector<uint16_t> lines;
    const std::vector<emu::usb::UrbRecord> records = device->Requests();
    for (size_t i = from; i < records.size(); ++i) {
        const emu::usb::UrbRecord& record = records[i];
        if (record.function == URB_FUNCTION_CLASS_INTERFACE && record.setup.bRequest == emu::handset::kSetControlLineState) {
            lines.push_back(record.setup.wValue);
        }
    }
    return lines;
}

size_t PnpPortTest::TransfersOn(uint8_t endpoint) const {
    size_t count = 0;
    for (const emu::usb::UrbRecord& record : device->Requests()) {
        if (record.function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER && record.endpoint == endpoint) ++count;
    }
    return count;
}
