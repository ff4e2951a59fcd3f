// A port device made directly through the emulated kernel, with the request engine under test and
// small request kinds of the test's own: their starters hand a request to a stand-in interrupt
// side, from which the test finishes it, takes it back or lets a timeout end it.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "driver/port_extension.h"
#include "tests/support/machine_test.h"
#include "usb/uart_bridge.h"

struct SendOptions {
    ULONG length = 0;            // Parameters.Read/Write.Length
    ULONG code = 0;              // IoControlCode of a device-control request
    PVOID carriedBuffer = nullptr;  // Type3InputBuffer of a queue-size request
    bool cancelled = false;      // the request arrives with its Cancel flag set
};

// A request the test sent, and what became of it.
struct SentRequest {
    PIRP irp = nullptr;
    SendOptions options;
    NTSTATUS returned = 0;
    int completions = 0;
    NTSTATUS status = 0;
    ULONG_PTR information = 0;
    KIRQL completionIrql = 0;
    int64_t completedAt = -1;  // uptime, 100-ns units
};


// The kinds of the test, each with its own queue, current slot and interrupt-side stand-in.
enum class Kind { Read, Write, Purge, Mask };

// How the interrupt side let go of the request it was last handed.
enum class SideEnd { Holding, Finished, TakenBack };

class EnginePortTest : public MachineTest {
protected:
    explicit EnginePortTest(emu::MachineOptions options = {}) : MachineTest(options) {}

    void SetUp() override;
    // Cancels what is still pending, then checks that every request was completed exactly once
    // and that both counts are back at their resting value of 1.
    void TearDown() override;

    // Sends a request to the port through IofCallDriver, as the I/O manager would.
    SentRequest* Send(UCHAR major, SendOptions options = {});

    // The interrupt side finishes the request it holds for `kind` (its done DPC settles it);
    // false when it holds none.
    bool Finish(Kind kind);
    // Whether the interrupt side of `kind` still holds a request.
    bool Holding(Kind kind);
    SideEnd LastSideEnd(Kind kind);
    // Total timeout given to every request the read starter hands over; 0 for none.
    void SetReadTimeout(LONGLONG dueTime);
    // Requests of `kind` in the order their starter handed them over.
    std::vector<PIRP> Started(Kind kind);
    // Every completion so far, in order.
    std::vector<PIRP> Completed();
    // The next IOCTL_SERIAL_XOFF_COUNTER request is parked in ActiveXoffCounter, as a counting one.
    void ParkNextXoffCounter();

    PortExtension* port = nullptr;
    PDEVICE_OBJECT device = nullptr;
    DRIVER_OBJECT driver{};
    UartBridge bridge{};
    std::vector<std::unique_ptr<SentRequest>> sent;
};
