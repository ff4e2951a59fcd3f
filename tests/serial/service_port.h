// The engine's port with a real bridge (the emulated register file and both rings) and the
// receive buffer of an open port, for driving the interrupt service routine and the status
// services directly. The DPCs those routines queue for the request paths only count their runs
// here; the paths themselves come with their own tests.
#pragma once

#include <string>
#include <type_traits>
#include <vector>

#include "serial/irql_spin_lock.h"
#include "tests/serial/engine_port.h"
#include "usb/uart_bridge.h"

class ServicePortTest : public EnginePortTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // What an open leaves: a receive buffer of `size` bytes, the start defaults of the settings
    // (DTR and RTS control, XonLimit size / 2, XoffLimit size / 8, XON 0x11, XOFF 0x13), DTR and
    // RTS up, CTS up, and IsOpen.
    void Open(ULONG size = 4096);
    // Bytes arriving from USB as the bulk IN reader hands them over: into the receive ring, with
    // data ready and the received-data source raised.
    void Arrive(const std::string& bytes);
    // Fills the port buffer with `count` bytes as if they had been received.
    void Prefill(ULONG count, UCHAR byte = '.');
    // One run of the interrupt service routine on the test thread, as the interrupt thread makes
    // it; then the DPCs it queued have run.
    BOOLEAN Service();
    // The port buffer's bytes, oldest first.
    std::string Buffered();
    // Takes up to `maximum` bytes out of the transmit ring, as the transmit thread does.
    std::string TakeTransmitted(ULONG maximum = TxRingSize);
    // Puts bytes into the transmit ring, as earlier passes would have.
    void FillTransmitRing(ULONG count, UCHAR byte = '#');
    // Hands `data` to the interrupt side as the active write's bytes, as the write starter does.
    void LoadWrite(const std::string& data);
    // How often the routine of `dpc` has run.
    int Runs(const KDPC& dpc);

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

    std::vector<UCHAR> rxBuffer;
    std::string writeData;  // the bytes the active write hands over
};
