// The bus's records of a pipe and of a transfer it holds; shared by the files of UsbDevice.
#pragma once

#include <list>
#include <memory>

#include "emu/usb/usb_device.h"

namespace emu::usb {

struct PdoExtension {
    UsbDevice* device;
};

inline UsbDevice* DeviceOfPdo(PDEVICE_OBJECT pdo) { return static_cast<PdoExtension*>(pdo->DeviceExtension)->device; }

enum class TransferState {
    Queued,      // waiting in its pipe for the device
    Carrying,    // bus time reserved, completion scheduled
    Completing,  // data moving between the device and the host buffer
    Held,        // the device never answers: waits for cancellation
    Finishing,   // result set; the cancel routine about to run completes it
    Cancelling,  // cancelled; the host controller gives it back after its latency
    Done,
};

struct UsbDevice::Pipe {
    PVOID handle = nullptr;
    EndpointInfo endpoint;  // address 0 for the default pipe
    uint8_t interfaceNumber = 0;
    ULONG maxTransfer = 0;
    std::list<TransferPtr> queue;
    bool halted = false;
    bool pumpScheduled = false;
    bool pumping = false;
    bool pumpAgain = false;
};

struct UsbDevice::Transfer {
    PIRP irp = nullptr;
    PURB urb = nullptr;
    PipePtr pipe;  // null for a request completed at once
    size_t record = 0;
    bool checked = false;  // passed the checks: its function's fields may be read and written
    TransferState state = TransferState::Queued;
    uint64_t work = 0;     // the scheduled completion while Carrying
    size_t reserved = 0;   // IN bytes the bus time was reserved for
    bool cancelRoutineRan = false;
    USBD_STATUS status = USBD_STATUS_PENDING;
    ULONG length = 0;
};

}  // namespace emu::usb
