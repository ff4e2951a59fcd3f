#include "driver/port_extension.h"
#include "usb/transfer_threads.h"
#include "usb/uart_bridge.h"

namespace {

PUCHAR AllocateRingStorage(ULONG Size) {
    return static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, Size, COMX_POOL_TAG));
}

}  // namespace

NTSTATUS CreateBridge(PDEVICE_OBJECT DeviceObject) {
    auto* port = static_cast<PortExtension*>(DeviceObject->DeviceExtension);
    NT_ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
    NT_ASSERT(port->Bridge == NULL);
    // Nonpaged, because the spin lock, events, DPCs and timers in the block must stay resident.
    auto* bridge = static_cast<UartBridge*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(UartBridge), COMX_POOL_TAG));
    if (bridge == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    // The zeroes carry meaning: AbortPipe takes a null pipe handle as never opened, and FreeBridge
    // skips a null ConfigDescriptor.
    RtlZeroMemory(bridge, sizeof(*bridge));
    port->Bridge = bridge;

    bridge->Lsr = 0x60;  // transmitter holding register and shift register empty
    bridge->Lcr = 0x03;  // 8 data bits, 1 stop bit, no parity
    bridge->Iir = 0xE1;  // FIFOs on, no interrupt pending
    bridge->Stopped = TRUE;
    KeInitializeSpinLock(&bridge->RegisterLock);

    KEVENT* events[] = {&bridge->InterruptEvent, &bridge->InterruptStopEvent, &bridge->InterruptExitedEvent,
                        &bridge->InterruptStartedEvent, &bridge->TxStartedEvent, &bridge->TxKickEvent,
                        &bridge->TxStopEvent, &bridge->TxExitedEvent, &bridge->TxAbortDoneEvent};
    for (KEVENT* event : events) KeInitializeEvent(event, SynchronizationEvent, FALSE);
    // The contexts differ: the receive routine gets the device object, the transmit routine the
    // port extension.
    KeInitializeDpc(&bridge->RxDpc, RxRestartDpcRoutine, DeviceObject);
    KeInitializeDpc(&bridge->TxDpc, TxPollDpcRoutine, port);
    KeInitializeTimer(&bridge->RxTimer);
    KeInitializeTimer(&bridge->TxTimer);

    PUCHAR rxStorage = AllocateRingStorage(RxRingSize);
    PUCHAR txStorage = AllocateRingStorage(TxRingSize);
    // Either allocation can fail alone, so the other is freed. No timer or DPC is queued yet, so
    // the block can go at once.
    if (rxStorage == NULL || txStorage == NULL) {
        if (rxStorage != NULL) ExFreePool(rxStorage);
        if (txStorage != NULL) ExFreePool(txStorage);
        ExFreePool(bridge);
        port->Bridge = NULL;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RingReset(&bridge->RxRing, rxStorage, RxRingSize);
    RingReset(&bridge->TxRing, txStorage, TxRingSize);
    return STATUS_SUCCESS;
}

void FreeBridge(PDEVICE_OBJECT DeviceObject) {
    auto* port = static_cast<PortExtension*>(DeviceObject->DeviceExtension);
    UartBridge* bridge = port->Bridge;
    NT_ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
    NT_ASSERT(bridge != NULL && port->AsyncUsbCount >= 0);
    // An asynchronous class request still in the bus driver completes into the block.
    if (port->AsyncUsbCount != 0) {
        KeWaitForSingleObject(&port->AsyncUsbIdleEvent, Executive, KernelMode, FALSE, NULL);
    }
    // A bridge DPC already taken off its queue when the USB side stopped may still be about to
    // run: it looks for the bridge under the ServiceLock and finds none.
    const KIRQL irql = KfAcquireSpinLock(&port->ServiceLock);
    port->Bridge = NULL;
    KfReleaseSpinLock(&port->ServiceLock, irql);
    ExFreePool(bridge->RxRing.Base);
    ExFreePool(bridge->TxRing.Base);
    if (bridge->ConfigDescriptor != NULL) ExFreePool(bridge->ConfigDescriptor);
    ExFreePool(bridge);
}
