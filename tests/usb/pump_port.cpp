/*
 * Brings a port on a simulated handset up and down and filters the log of requests its device was
 * given. Plug has to come before OpenPort, which works on the configured port that
 * AttachConfigured leaves.
 */
#include "tests/usb/pump_port.h"

#include "tests/support/open_port.h"

void PumpPortTest::TearDown() {
    // A test that never attached a device has no bridge to close, so the close is skipped.
    if (port != nullptr && Bridge() != nullptr) {
        EXPECT_TRUE(CloseUsbSide(Port())) << "PendingCount " << Port()->PendingCount;
    }
    UsbPortTest::TearDown();
}

void PumpPortTest::Plug(const emu::handset::HandsetOptions& options,
                        std::shared_ptr<emu::handset::HandsetBehaviour> behaviour) {
    AttachConfigured(options);
    if (behaviour != nullptr) handset->SetBehaviour(std::move(behaviour));
}

void PumpPortTest::OpenPort(ULONG bufferSize) {
    // Sized before its address is handed over, since a later resize could move the storage.
    rxBuffer.assign(bufferSize, 0);
    ASSERT_EQ(OpenUsbSide(Port(), rxBuffer.data(), bufferSize), STATUS_SUCCESS);
    opened = true;
}

std::vector<emu::usb::UrbRecord> PumpPortTest::Transfers(uint8_t endpoint) const {
    std::vector<emu::usb::UrbRecord> found;
    for (const emu::usb::UrbRecord& record : Requests()) {
        if (record.function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER && record.endpoint == endpoint) {
            found.push_back(record);
        }
    }
    return found;
}

size_t PumpPortTest::AbortsOf(uint8_t endpoint) const {
    size_t count = 0;
    for (const emu::usb::UrbRecord& record : Requests()) {
        if (record.function == URB_FUNCTION_ABORT_PIPE && record.endpoint == endpoint) ++count;
    }
    return count;
}
