#include "usb/cdc_requests.h"

#include "driver/port_extension.h"
#include "platform/usb.h"
#include "usb/line_coding.h"
#include "usb/register_lock.h"
#include "usb/uart_bridge.h"
#include "usb/usb_requests.h"

namespace {

constexpr UCHAR SetLineCodingRequest = 0x20;
constexpr UCHAR GetLineCodingRequest = 0x21;
constexpr UCHAR SetControlLineStateRequest = 0x22;
constexpr UCHAR LcrControlBits = 0xC0;  // break and divisor latch: not part of the line coding

// A class request and its data stage in one pool block, so that the data lives exactly as long
// as the URB, also when the completion frees it.
struct ClassRequest {
    _URB_CONTROL_VENDOR_OR_CLASS_REQUEST Urb;
    UCHAR Data[LineCodingSize];
};

ClassRequest* BuildClassRequest(UartBridge* Bridge, UCHAR Request, USHORT Value, ULONG Flags, ULONG Length) {
    NT_ASSERT(Length <= sizeof(ClassRequest::Data));
    auto* request = static_cast<ClassRequest*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(ClassRequest), COMX_POOL_TAG));
    if (request == NULL) return NULL;
    RtlZeroMemory(request, sizeof(*request));
    _URB_CONTROL_VENDOR_OR_CLASS_REQUEST& urb = request->Urb;
    urb.Hdr.Length = sizeof(urb);
    urb.Hdr.Function = URB_FUNCTION_CLASS_INTERFACE;
    urb.TransferFlags = Flags;
    urb.TransferBufferLength = Length;
    urb.TransferBuffer = Length != 0 ? request->Data : NULL;
    urb.Request = Request;
    urb.Value = Value;
    urb.Index = Bridge->ControlInterface;
    return request;
}

BOOLEAN HasNotifyPipe(PortExtension* Port) { return Port->Bridge->NotifyPipe.PipeHandle != NULL; }

// Sends an OUT request; STATUS_PENDING leaves it to the completion, which frees it.
NTSTATUS SendOutRequest(PortExtension* Port, ClassRequest* Request) {
    const NTSTATUS status = SubmitUrb(Port, reinterpret_cast<PURB>(&Request->Urb));
    if (status != STATUS_PENDING) ExFreePool(Request);
    return status;
}

}  // namespace

NTSTATUS SendLineCoding(PortExtension* Port) {
    if (!HasNotifyPipe(Port)) return STATUS_SUCCESS;
    UartBridge* bridge = Port->Bridge;
    ClassRequest* request =
        BuildClassRequest(bridge, SetLineCodingRequest, 0, USBD_TRANSFER_DIRECTION_OUT, LineCodingSize);
    if (request == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    const KIRQL irql = LockRegisters(Port);
    RtlCopyMemory(request->Data, bridge->LineCoding, LineCodingSize);
    UnlockRegisters(Port, irql);
    return SendOutRequest(Port, request);
}

NTSTATUS SendControlLineState(PortExtension* Port) {
    if (!HasNotifyPipe(Port)) return STATUS_SUCCESS;
    UartBridge* bridge = Port->Bridge;
    const KIRQL irql = LockRegisters(Port);
    const USHORT lines = bridge->ControlLineState;
    UnlockRegisters(Port, irql);
    ClassRequest* request = BuildClassRequest(bridge, SetControlLineStateRequest, lines, USBD_TRANSFER_DIRECTION_OUT, 0);
    if (request == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    return SendOutRequest(Port, request);
}

NTSTATUS FetchLineCoding(PortExtension* Port) {
    if (!HasNotifyPipe(Port)) return STATUS_SUCCESS;
    UartBridge* bridge = Port->Bridge;
    ClassRequest* request = BuildClassRequest(bridge, GetLineCodingRequest, 0,
                                              USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, LineCodingSize);
    if (request == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = SubmitUrb(Port, reinterpret_cast<PURB>(&request->Urb));
    // Only a request sent at DISPATCH_LEVEL is still out; its answer is not waited for.
    NT_ASSERT(status != STATUS_PENDING || KeGetCurrentIrql() == DISPATCH_LEVEL);
    if (status == STATUS_PENDING) return status;
    if (status == STATUS_SUCCESS) {
        // A short answer is not a line coding: nothing is taken from it.
        if (request->Urb.TransferBufferLength == LineCodingSize) {
            const KIRQL irql = LockRegisters(Port);
            RtlCopyMemory(bridge->LineCoding, request->Data, LineCodingSize);
            bridge->Lcr = static_cast<UCHAR>((bridge->Lcr & LcrControlBits) | LineCodingToLcr(request->Data));
            UnlockRegisters(Port, irql);
        } else {
            status = STATUS_UNSUCCESSFUL;
        }
    }
    ExFreePool(request);
    return status;
}
