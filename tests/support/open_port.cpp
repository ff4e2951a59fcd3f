/*
 * Puts a port into its opened state on a buffer the caller supplies, starts and stops the USB side
 * around it, and lets a test empty the port buffer or fill the transmit ring. OpenUsbSide sets the
 * port state before it starts the bridge, and CloseUsbSide is its counterpart. Both buffer helpers
 * hold the ServiceLock while they work.
 */
#include "tests/support/open_port.h"

#include <vector>

#include "serial/irql_spin_lock.h"
#include "serial/status_services.h"
#include "tests/usb/virtual_time.h"
#include "usb/transfer_pumps.h"
#include "usb/transfer_threads.h"
#include "usb/uart_bridge.h"
#include "usb/uart_registers.h"

// The port keeps pointers into the buffer without owning it, so the buffer must outlive their use.
// A size of 256 gives a near-full count of 192 + 16 = 208, XonLimit 128 and XoffLimit 32.
void GiveOpenPortState(PortExtension* port, PUCHAR buffer, ULONG size) {
    port->RxBuffer = buffer;
    port->RxTargetBase = port->RxBuffer;
    port->RxStorePtr = port->RxBuffer;
    port->RxReadPtr = port->RxBuffer;
    port->RxLastSlot = port->RxBuffer + size - 1;
    port->RxBufferSize = size;
    port->RxBufferCount = 0;
    port->RxNearFullCount = 3 * (size / 4) + size / 16;
    port->Handflow.ControlHandShake = SERIAL_DTR_CONTROL;
    port->Handflow.FlowReplace = SERIAL_RTS_CONTROL;
    port->Handflow.XonLimit = static_cast<LONG>(size / 2);
    port->Handflow.XoffLimit = static_cast<LONG>(size / 8);
    port->SerialChars.XonChar = 0x11;
    port->SerialChars.XoffChar = 0x13;
    port->DataBitsMask = 0xFF;
    port->ThrEmpty = TRUE;
    RaiseDtr(port);
    RaiseRts(port);
    ChangeMsr(port, 0, MsrCts);
    port->IsOpen = TRUE;
}

NTSTATUS OpenUsbSide(PortExtension* port, PUCHAR buffer, ULONG size) {
    GiveOpenPortState(port, buffer, size);
    return StartBridge(port);
}

bool CloseUsbSide(PortExtension* port) {
    StopBridge(port);
    StopNotifyReader(port);
    // The notification reader gives its reference back once its aborted transfer is home.
    for (int i = 0; i < 100 && port->PendingCount != 1; ++i) PassVirtualTime(kMs);
    // False means that references beyond the last one remained after at most 100 steps of virtual
    // time.
    return port->PendingCount == 1;
}

std::string TakePortBuffer(PortExtension* port) {
    const KIRQL irql = AcquireSpinLockForIrql(&port->ServiceLock);
    std::string bytes;
    for (; port->RxBufferCount != 0; --port->RxBufferCount) {
        bytes.push_back(static_cast<char>(*port->RxReadPtr));
        // RxLastSlot is itself a valid slot, so the wrap comes after reading it.
        port->RxReadPtr = port->RxReadPtr == port->RxLastSlot ? port->RxBuffer : port->RxReadPtr + 1;
    }
    ReleaseSpinLockForIrql(&port->ServiceLock, irql);
    return bytes;
}

ULONG FillTransmitRing(PortExtension* port, ULONG count, UCHAR byte) {
    const std::vector<UCHAR> bytes(count, byte);
    const KIRQL irql = AcquireSpinLockForIrql(&port->ServiceLock);
    const ULONG stored = RingPut(&port->Bridge->TxRing, bytes.data(), count);
    ReleaseSpinLockForIrql(&port->ServiceLock, irql);
    return stored;
}
