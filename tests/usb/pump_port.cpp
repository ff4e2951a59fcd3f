#include "tests/usb/pump_port.h"

#include "tests/support/open_port.h"
#include "usb/transfer_pumps.h"
#include "usb/transfer_threads.h"

void PumpPortTest::TearDown() {
    if (port != nullptr && Bridge() != nullptr) {
        StopBridge(Port());
        StopNotifyReader(Port());
        // The notification reader gives its reference back once its aborted transfer is home.
        for (int i = 0; i < 100 && Port()->PendingCount != 1; ++i) Pass(kMs);
        EXPECT_EQ(Port()->PendingCount, 1);
    }
    UsbPortTest::TearDown();
}

void PumpPortTest::Plug(const emu::handset::HandsetOptions& options,
                        std::shared_ptr<emu::handset::HandsetBehaviour> behaviour) {
    AttachConfigured(options);
    if (behaviour != nullptr) handset->SetBehaviour(std::move(behaviour));
}

void PumpPortTest::OpenPort(ULONG bufferSize) {
    rxBuffer.assign(bufferSize, 0);
    GiveOpenPortState(Port(), rxBuffer.data(), bufferSize);
    ASSERT_EQ(StartBridge(Port()), STATUS_SUCCESS);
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
