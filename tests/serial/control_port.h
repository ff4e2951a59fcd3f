// An open port on a loopback handset for the tests of the control requests, opened by its DOS
// name, with requests sent to the port's dispatch routines with buffered I/O as the I/O manager
// builds them, so that a test sees what the port returned and wrote in the system buffer.
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/com_port.h"
#include "tests/support/machine_test.h"
#include "usb/uart_bridge.h"

// One request sent to the port, and its result once the port completed it.
struct SentControl {
    PIRP irp = nullptr;
    NTSTATUS returned = STATUS_PENDING;
    bool done = false;
    int order = 0;  // completions in the test so far, this one included
    NTSTATUS status = STATUS_PENDING;
    ULONG_PTR information = 0;
    std::vector<UCHAR> systemBuffer;
    ULONG outputLength = 0;
    KEVENT completed{};

    // What the I/O manager copies back: Information bytes, at most the output length.
    std::vector<UCHAR> Output() const;
    template <typename Record>
    Record As() const {
        Record record{};
        std::memcpy(&record, systemBuffer.data(), std::min(sizeof(record), systemBuffer.size()));
        return record;
    }
};

template <typename Record>
std::vector<UCHAR> Bytes(const Record& record) {
    std::vector<UCHAR> bytes(sizeof(record));
    std::memcpy(bytes.data(), &record, sizeof(record));
    return bytes;
}

class ControlPortTest : public MachineTest {
protected:
    void SetUp() override;
    // Closes the handle, whose cleanup cancels what is left; every request sent must have been
    // completed exactly once.
    void TearDown() override;

    PortExtension* Port() const { return com->Port(); }
    UartBridge* Bridge() const { return Port()->Bridge; }
    // PendingCount, read as the driver changes it: interlocked.
    LONG Pending() const { return InterlockedCompareExchange(&Port()->PendingCount, 0, 0); }
    // The URBs the handset's PDO was given.
    std::vector<emu::usb::UrbRecord> Requests() const { return com->Usb().Requests(); }

    // Sends a request of `major` with `code` (a device control's or internal device control's)
    // and returns at once; the result fills in when the port completes it.
    SentControl* Start(ULONG code, const std::vector<UCHAR>& input, ULONG outputLength,
                       UCHAR major = IRP_MJ_DEVICE_CONTROL);
    // Start, then wait until the port completed it; the wait fails the test after 60 virtual s.
    SentControl* Call(ULONG code, const std::vector<UCHAR>& input = {}, ULONG outputLength = 0,
                      UCHAR major = IRP_MJ_DEVICE_CONTROL);
    // Waits for a request sent with Start; false when it is not done within `timeout` (100 ns).
    bool WaitFor(SentControl* sent, int64_t timeout = 60 * 10000000LL);
    // A read of `length` bytes and a write of `bytes`, left running.
    SentControl* StartRead(ULONG length);
    SentControl* StartWrite(const std::string& bytes);
    // A file-information request of `major` for `informationClass` with a buffer of `length`.
    SentControl* CallInformation(UCHAR major, FILE_INFORMATION_CLASS informationClass, ULONG length);

    // A request that must succeed, with its record.
    template <typename Record>
    Record Get(ULONG code) {
        SentControl* sent = Call(code, {}, sizeof(Record));
        EXPECT_EQ(sent->status, STATUS_SUCCESS) << std::hex << code;
        EXPECT_EQ(sent->information, sizeof(Record)) << std::hex << code;
        return sent->As<Record>();
    }
    template <typename Record>
    void Set(ULONG code, const Record& record) {
        SentControl* sent = Call(code, Bytes(record));
        EXPECT_EQ(sent->status, STATUS_SUCCESS) << std::hex << code;
    }
    void Set(ULONG code) { EXPECT_EQ(Call(code)->status, STATUS_SUCCESS) << std::hex << code; }

    std::unique_ptr<HandsetComPort> com;
    PDEVICE_OBJECT port = nullptr;
    emu::handset::Handset* handset = nullptr;
    std::vector<std::unique_ptr<SentControl>> sentRequests;
    ULONG bufferSize = 0;  // the port buffer the open allocated
};
