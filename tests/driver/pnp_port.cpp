#include "tests/driver/pnp_port.h"

#include "emu/io/device_objects.h"
#include "emu/pnp/device_arrival.h"
#include "emu/pnp/device_keys.h"
#include "tests/support/open_port.h"
#include "usb/transfer_threads.h"

void PnpPortTest::SetUp() { ASSERT_EQ(Load(), STATUS_SUCCESS); }

void PnpPortTest::TearDown() {
    if (usbSideOpen) CloseUsbSide();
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

void PnpPortTest::OpenUsbSide() {
    rxBuffer.assign(0x1000, 0);
    InterlockedIncrement(&Port()->OpenCount);
    ASSERT_EQ(::OpenUsbSide(Port(), rxBuffer.data(), static_cast<ULONG>(rxBuffer.size())), STATUS_SUCCESS);
    usbSideOpen = true;
}

void PnpPortTest::CloseUsbSide() {
    StopBridge(Port());
    Port()->IsOpen = FALSE;
    InterlockedDecrement(&Port()->OpenCount);
    usbSideOpen = false;
}

std::vector<uint16_t> PnpPortTest::ControlLineStatesSent(size_t from) const {
    std::vector<uint16_t> lines;
    const std::vector<emu::handset::ClassRequest> requests = handset->ClassRequests();
    for (size_t i = from; i < requests.size(); ++i) {
        if (requests[i].request == emu::handset::kSetControlLineState) lines.push_back(requests[i].value);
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
