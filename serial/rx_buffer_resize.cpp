#include "serial/rx_buffer_resize.h"

#include "serial/irql_spin_lock.h"
#include "serial/modem_control.h"

NTSTATUS ResizeRxBuffer(PortExtension* Port) {
    NT_ASSERT(KeGetCurrentIrql() <= DISPATCH_LEVEL);
    PIRP irp = Port->ActiveRead;
    NT_ASSERT(irp != NULL);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    NT_ASSERT(stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_SERIAL_SET_QUEUE_SIZE);
    auto* fresh = static_cast<PUCHAR>(stack->Parameters.DeviceIoControl.Type3InputBuffer);
    stack->Parameters.DeviceIoControl.Type3InputBuffer = NULL;
    NT_ASSERT(fresh != NULL);
    const ULONG size = static_cast<const SERIAL_QUEUE_SIZE*>(irp->AssociatedIrp.SystemBuffer)->InSize;
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;

    const KIRQL irql = AcquireSpinLockForIrql(&Port->ServiceLock);
    if (size <= Port->RxBufferSize) {
        ReleaseSpinLockForIrql(&Port->ServiceLock, irql);
        ExFreePool(fresh);
        return STATUS_SUCCESS;
    }
    // Between reads the service routine fills the port buffer.
    NT_ASSERT(Port->RxTargetBase == Port->RxBuffer);
    PUCHAR old = Port->RxBuffer;
    const ULONG held = Port->RxBufferCount;
    const ULONG run = static_cast<ULONG>(Port->RxLastSlot - Port->RxReadPtr) + 1;
    if (held <= run) {
        RtlCopyMemory(fresh, Port->RxReadPtr, held);
    } else {
        RtlCopyMemory(fresh, Port->RxReadPtr, run);
        RtlCopyMemory(fresh + run, old, held - run);
    }
    Port->RxBuffer = fresh;
    Port->RxTargetBase = fresh;
    Port->RxReadPtr = fresh;
    Port->RxStorePtr = fresh + held;
    Port->RxLastSlot = fresh + size - 1;
    Port->RxBufferSize = size;
    Port->Handflow.XoffLimit = static_cast<LONG>(size / 8);
    Port->Handflow.XonLimit = static_cast<LONG>(size / 2);
    Port->RxNearFullCount = (size / 4) * 3 + size / 16;
    NT_ASSERT(Port->RxBufferCount < Port->RxBufferSize);
    OnRxBufferReduced(Port);
    ReleaseSpinLockForIrql(&Port->ServiceLock, irql);
    ExFreePool(old);
    return STATUS_SUCCESS;
}
