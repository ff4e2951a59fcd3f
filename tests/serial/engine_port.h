// A port device made directly through the emulated kernel: the request engine under test, a real
// bridge (the emulated register file and both rings) and the receive buffer of an open port, for
// driving the interrupt service routine and the status services directly.
//
// Small request kinds of the test's own stand in for the request paths: each starter hands a
// request to the interrupt side, from which the test finishes it, takes it back or lets a timeout
// end it. A read is filled in place by the service routine (the receive target points at its
// buffer) and a write's bytes go to the transmit ring; their done DPCs are the port's ReadDoneDpc
// and WriteDoneDpc. Purge requests, and zero-length reads and writes (a queue-size or an
// xoff-counter request), are held by a stand-in that Finish ends directly. Mask requests are the
// port's own (StartMaskRequest, WaitDoneDpc). The other DPCs the service routine queues for the
// request paths only count their runs here, unless a test gives them their routine.
#pragma once

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "driver/port_extension.h"
#include "serial/irql_spin_lock.h"
#include "tests/support/machine_test.h"
#include "usb/uart_bridge.h"

struct SendOptions {
    ULONG length = 0;            // Parameters.Read/Write.Length
    ULONG code = 0;              // IoControlCode of a device-control request
    PVOID carriedBuffer = nullptr;  // Type3InputBuffer of a queue-size request
    bool cancelled = false;      // the request arrives with its Cancel flag set
    std::string data = {};       // a write's bytes (and its length); Pattern(length) when empty
    ULONG value = 0;             // the ULONG system buffer of a device-control request
};

// A request the test sent, and what became of it.
struct SentRequest {
    PIRP irp = nullptr;
    SendOptions options;
    std::vector<UCHAR> buffer;  // the system buffer of a read, a write or a device-control request
    NTSTATUS returned = 0;
    int completions = 0;
    NTSTATUS status = 0;
    ULONG_PTR information = 0;
    KIRQL completionIrql = 0;
    int64_t completedAt = -1;  // uptime, 100-ns units

    // The ULONG a device-control request carries back, such as the events of a wait.
    ULONG Value() const {
        ULONG value;
        std::memcpy(&value, buffer.data(), sizeof(value));
        return value;
    }

    // The first `information` bytes of the system buffer.
    std::string Transferred() const {
        return std::string(buffer.begin(), buffer.begin() + std::min<size_t>(information, buffer.size()));
    }
};


// The kinds of the test, each with its own queue, current slot and interrupt side.
enum class Kind { Read, Write, Purge };

// What a device-control request does after admission, in place of the test's own handling.
using ControlHandler = std::function<NTSTATUS(PortExtension* port, PIRP irp)>;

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

    // The interrupt side finishes the request it holds for `kind`; false when it holds none. A
    // read gets the rest of Pattern(length) through the receive ring, a write is sent from a
    // transmitter-empty interrupt. The service routine runs on the calling thread, which must be
    // at PASSIVE_LEVEL, or on the interrupt thread once StartInterruptThread has started it; the
    // done DPC then settles the request.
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
    // Device-control requests with `code` go to `handler` from here on, as the port's control
    // dispatch would hand them on.
    void HandleControl(ULONG code, ControlHandler handler);

    // What an open leaves (SetUp opens with the default): a receive buffer of `size` bytes, the
    // start defaults of the settings (DTR and RTS control, XonLimit size / 2, XoffLimit size / 8,
    // XON 0x11, XOFF 0x13), DTR and RTS up, CTS up, and IsOpen.
    void Open(ULONG size = 4096);
    // From here on a system thread services every emulated interrupt, as the port's interrupt
    // thread does; TearDown stops it.
    void StartInterruptThread();
    // Bytes arriving from USB as the bulk IN reader hands them over: into the receive ring, with
    // data ready and the received-data source raised. Callable up to DISPATCH_LEVEL.
    void Arrive(const std::string& bytes);
    // Fills the port buffer with `count` bytes as if they had been received.
    void Prefill(ULONG count, UCHAR byte = '.');
    // One run of the interrupt service routine on the test thread, as the interrupt thread makes
    // it; then the DPCs it queued have run.
    BOOLEAN Service();
    // The port buffer's bytes, oldest first.
    std::string Buffered();
    // Takes every byte out of the port buffer, as a read would.
    std::string TakeBuffered();
    // Takes up to `maximum` bytes out of the transmit ring, as the transmit thread does.
    std::string TakeTransmitted(ULONG maximum = TxRingSize);
    // Puts bytes into the transmit ring, as earlier passes would have.
    void FillTransmitRing(ULONG count, UCHAR byte = '#');
    // How often the routine of `dpc` has run.
    int Runs(const KDPC& dpc);

    // 'a' to 'z' over and over: the bytes of a test's writes and of the reads Finish fills.
    static std::string Pattern(size_t length);

    template <typename Body>
    auto Locked(Body body) {
        const KIRQL irql = AcquireSpinLockForIrql(&port->ServiceLock);
        if constexpr (std::is_void_v<decltype(body())>) {
            body();
            ReleaseSpinLockForIrql(&port->ServiceLock, irql);
        } else {
            auto result = body();
            ReleaseSpinLockForIrql(&port->ServiceLock, irql);
            return result;
        }
    }

    UartBridge* Bridge() const { return port->Bridge; }

    PortExtension* port = nullptr;
    PDEVICE_OBJECT device = nullptr;
    DRIVER_OBJECT driver{};
    std::vector<UCHAR> rxBuffer;
    std::vector<std::unique_ptr<SentRequest>> sent;

private:
    static VOID NTAPI InterruptThread(PVOID context);
    void StopInterruptThread();

    bool interruptThreadRunning = false;
    KEVENT interruptThreadStop{};
    KEVENT interruptThreadExited{};
};
