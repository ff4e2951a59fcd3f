// Tests of the request engine through an application's handle on a started port of a simulated
// handset (the loopback one unless a test starts another). The settings a device-control request
// would change are set in the port record under its lock.
#pragma once

#include <memory>
#include <string>

#include "emu/io/application_io.h"
#include "serial/irql_spin_lock.h"
#include "tests/support/com_port.h"
#include "tests/support/machine_test.h"
#include "tests/usb/virtual_time.h"

class ComPortTest : public MachineTest {
protected:
    explicit ComPortTest(emu::MachineOptions options = {}) : MachineTest(options) {}

    // Starts the loopback port and opens it; a test that wants another handset overrides SetUp
    // and calls Start itself.
    void SetUp() override {
        Start({});
        ASSERT_EQ(com->Open(), STATUS_SUCCESS);
    }
    void TearDown() override {
        com.reset();
        MachineTest::TearDown();
    }

    void Start(const ComPortOptions& options) {
        com = std::make_unique<HandsetComPort>(options);
        ASSERT_EQ(com->Error(), "");
    }

    PortExtension* Port() const { return com->Port(); }
    emu::io::File& File() const { return *com->file; }
    int64_t Now() const { return machine.Uptime(); }

    // A read of `length` bytes, left running; its bytes land in the returned buffer.
    struct PendingRead {
        std::shared_ptr<emu::io::Request> request;
        std::unique_ptr<std::string> buffer;
        std::string Bytes() const { return buffer->substr(0, request->Result().Information); }
    };
    PendingRead StartRead(ULONG length) {
        auto buffer = std::make_unique<std::string>(length, '\0');
        auto request = File().Start(emu::io::ReadRequest(buffer->data(), length));
        return PendingRead{std::move(request), std::move(buffer)};
    }
    std::shared_ptr<emu::io::Request> StartWrite(const std::string& bytes) {
        return File().Start(emu::io::WriteRequest(bytes.data(), static_cast<ULONG>(bytes.size())));
    }

    void SetTimeouts(ULONG interval, ULONG readMultiplier, ULONG readConstant, ULONG writeMultiplier = 0,
                     ULONG writeConstant = 0) {
        WithServiceLock([&] {
            Port()->TimeoutSettings =
                SERIAL_TIMEOUTS{interval, readMultiplier, readConstant, writeMultiplier, writeConstant};
        });
    }

    template <typename Body>
    void WithServiceLock(Body body) {
        const KIRQL irql = AcquireSpinLockForIrql(&Port()->ServiceLock);
        body();
        ReleaseSpinLockForIrql(&Port()->ServiceLock, irql);
    }

    // Bulk IN reading starts 100 ms after the open; bytes the handset sends before that wait.
    void PassReaderStart() { PassVirtualTime(100 * kMs); }

    std::unique_ptr<HandsetComPort> com;
};
