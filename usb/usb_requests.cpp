#include "usb/usb_requests.h"

#include "driver/port_extension.h"

namespace {

// One second, as a relative due time in 100-ns units.
constexpr LONGLONG SynchronousUrbLimit = -10000000;

// What the freeing completion of an asynchronous request needs.
struct AsyncUrbContext {
    PortExtension* Port;
    PURB Urb;
};

NTSTATUS NTAPI WakeSubmitter(PDEVICE_OBJECT, PIRP, PVOID Context) {
    KeSetEvent(static_cast<PKEVENT>(Context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Frees everything before the count drops: once it reaches zero the bridge may be released.
NTSTATUS NTAPI FreeAsyncUrb(PDEVICE_OBJECT, PIRP Irp, PVOID Context) {
    auto* context = static_cast<AsyncUrbContext*>(Context);
    PortExtension* port = context->Port;
    ExFreePool(context->Urb);
    ExFreePool(context);
    IoFreeIrp(Irp);
    const LONG remaining = InterlockedDecrement(&port->AsyncUsbCount);
    NT_ASSERT(remaining >= 0);
    if (remaining == 0) KeSetEvent(&port->AsyncUsbIdleEvent, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

PIRP AllocateUrbIrp(PortExtension* Port) {
    return IoAllocateIrp(static_cast<CCHAR>(Port->LowerDevice->StackSize + 1), FALSE);
}

NTSTATUS SubmitAsynchronously(PortExtension* Port, PURB Urb, PIRP Irp) {
    NT_ASSERT(KeGetCurrentIrql() == DISPATCH_LEVEL);
    auto* context =
        static_cast<AsyncUrbContext*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(AsyncUrbContext), COMX_POOL_TAG));
    if (context == NULL) {
        IoFreeIrp(Irp);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    context->Port = Port;
    context->Urb = Urb;
    const LONG outstanding = InterlockedIncrement(&Port->AsyncUsbCount);
    NT_ASSERT(outstanding >= 1);
    // Cleared rather than initialised again: a completion on another processor may be setting it.
    KeClearEvent(&Port->AsyncUsbIdleEvent);
    PrepareUrbIrp(Irp, Urb, FreeAsyncUrb, context);
    IofCallDriver(Port->LowerDevice, Irp);
    return STATUS_PENDING;
}

// Sends the URB and waits for its IRP; Limit NULL waits without limit.
NTSTATUS SubmitAndWait(PortExtension* Port, PURB Urb, PIRP Irp, PLARGE_INTEGER Limit) {
    NT_ASSERT(KeGetCurrentIrql() < DISPATCH_LEVEL);
    KEVENT done;
    KeInitializeEvent(&done, SynchronizationEvent, FALSE);
    PrepareUrbIrp(Irp, Urb, WakeSubmitter, &done);
    NTSTATUS status = IofCallDriver(Port->LowerDevice, Irp);
    if (status == STATUS_PENDING) {
        if (KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, Limit) == STATUS_TIMEOUT) {
            // The IRP and URB stay with the bus driver until the cancelled IRP comes back. One
            // that completed on its own before the cancel reached it did reach the device and
            // keeps its own result.
            IoCancelIrp(Irp);
            KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
            status = Irp->IoStatus.Status == STATUS_CANCELLED ? STATUS_IO_TIMEOUT : Irp->IoStatus.Status;
        } else {
            status = Irp->IoStatus.Status;
        }
    }
    IoFreeIrp(Irp);
    return status;
}

}  // namespace

void PrepareUrbIrp(PIRP Irp, PURB Urb, PIO_COMPLETION_ROUTINE Routine, PVOID Context) {
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = Urb;
    IoSetCompletionRoutine(Irp, Routine, Context, TRUE, TRUE, TRUE);
}

PURB AllocateUrb(ULONG Length, USHORT Function) {
    NT_ASSERT(Length >= sizeof(_URB_HEADER) && Length <= MAXUSHORT);
    auto* urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, Length, COMX_POOL_TAG));
    if (urb == NULL) return NULL;
    RtlZeroMemory(urb, Length);
    urb->UrbHeader.Length = static_cast<USHORT>(Length);
    urb->UrbHeader.Function = Function;
    return urb;
}

NTSTATUS SubmitUrb(PortExtension* Port, PURB Urb) {
    const KIRQL irql = KeGetCurrentIrql();
    NT_ASSERT(irql <= DISPATCH_LEVEL);
    PIRP irp = AllocateUrbIrp(Port);
    if (irp == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    if (irql >= DISPATCH_LEVEL) return SubmitAsynchronously(Port, Urb, irp);
    LARGE_INTEGER limit;
    limit.QuadPart = SynchronousUrbLimit;
    return SubmitAndWait(Port, Urb, irp, &limit);
}

NTSTATUS SubmitUrbAndWait(PortExtension* Port, PURB Urb) {
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) return STATUS_UNSUCCESSFUL;
    PIRP irp = AllocateUrbIrp(Port);
    if (irp == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    return SubmitAndWait(Port, Urb, irp, NULL);
}
