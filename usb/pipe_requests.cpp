#include "usb/pipe_requests.h"

#include "driver/driver_state.h"
#include "usb/usb_requests.h"

namespace {

// Windows XP and later also clear the pipe's halt after an abort.
constexpr ULONG ResetAfterAbortVersion = 0x33;

PURB BuildPipeRequest(USHORT Function, USBD_PIPE_HANDLE Handle) {
    PURB urb = AllocateUrb(sizeof(_URB_PIPE_REQUEST), Function);
    if (urb != NULL) urb->UrbPipeRequest.PipeHandle = Handle;
    return urb;
}

// STATUS_PENDING means the completion owns the URB; any other result frees it here.
NTSTATUS SendPipeRequest(PortExtension* Port, PURB Urb) {
    NT_ASSERT(Urb->UrbPipeRequest.PipeHandle != NULL);
    const NTSTATUS status = SubmitUrb(Port, Urb);
    if (status != STATUS_PENDING) ExFreePool(Urb);
    return status;
}

}  // namespace

NTSTATUS AbortPipe(PortExtension* Port, PUSBD_PIPE_INFORMATION Pipe) {
    NT_ASSERT(Pipe != NULL);
    // A pipe that was never opened (no notification endpoint, a failed configuration) holds no
    // transfer to end and nothing to reset.
    if (Pipe->PipeHandle == NULL) return STATUS_SUCCESS;
    PURB urb = BuildPipeRequest(URB_FUNCTION_ABORT_PIPE, Pipe->PipeHandle);
    if (urb == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    SendPipeRequest(Port, urb);
    if (OsVersionCode == ResetAfterAbortVersion) return ResetPipe(Port, Pipe);
    return STATUS_SUCCESS;
}

NTSTATUS ResetPipe(PortExtension* Port, PUSBD_PIPE_INFORMATION Pipe) {
    if (Pipe == NULL || Pipe->PipeHandle == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    PURB urb = BuildPipeRequest(URB_FUNCTION_SYNC_RESET_PIPE, Pipe->PipeHandle);
    if (urb == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    const NTSTATUS status = SendPipeRequest(Port, urb);
    return status == STATUS_PENDING ? STATUS_SUCCESS : status;
}
