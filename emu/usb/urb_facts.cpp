#include "emu/usb/urb_facts.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace emu::usb {
namespace {

constexpr uint8_t kDeviceToHost = 0x80;
constexpr uint8_t kClassInterfaceRequest = 0x21;
constexpr uint8_t kStandardDeviceRequest = 0x00;
constexpr uint8_t kStandardInterfaceRequest = 0x01;
constexpr uint8_t kStandardEndpointRequest = 0x02;

bool IsControlTransfer(uint16_t function) {
    return function == URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE || function == URB_FUNCTION_CLASS_INTERFACE;
}

bool IsIn(const URB* urb) {
    switch (urb->UrbHeader.Function) {
        case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
            return true;
        case URB_FUNCTION_CLASS_INTERFACE:
            return (urb->UrbControlVendorClassRequest.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
        case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
            return (urb->UrbBulkOrInterruptTransfer.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
        default:
            return false;
    }
}

const uint8_t* BufferOf(const URB* urb) {
    switch (urb->UrbHeader.Function) {
        case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
            return static_cast<const uint8_t*>(urb->UrbControlDescriptorRequest.TransferBuffer);
        case URB_FUNCTION_CLASS_INTERFACE:
            return static_cast<const uint8_t*>(urb->UrbControlVendorClassRequest.TransferBuffer);
        case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
            return static_cast<const uint8_t*>(urb->UrbBulkOrInterruptTransfer.TransferBuffer);
        default:
            return nullptr;
    }
}

CaptureTransfer CaptureTypeOf(uint16_t function, uint8_t attributes) {
    if (IsControlTransfer(function)) return CaptureTransfer::Control;
    if (function != URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER) return CaptureTransfer::IrpInfo;
    return (attributes & USB_ENDPOINT_TYPE_MASK) == USB_ENDPOINT_TYPE_INTERRUPT ? CaptureTransfer::Interrupt
                                                                                : CaptureTransfer::Bulk;
}

std::vector<uint8_t> SetupBytes(const SetupPacket& setup) {
    return {setup.bmRequestType,
            setup.bRequest,
            static_cast<uint8_t>(setup.wValue),
            static_cast<uint8_t>(setup.wValue >> 8),
            static_cast<uint8_t>(setup.wIndex),
            static_cast<uint8_t>(setup.wIndex >> 8),
            static_cast<uint8_t>(setup.wLength),
            static_cast<uint8_t>(setup.wLength >> 8)};
}

}  // namespace

NTSTATUS NtStatusOf(USBD_STATUS status) {
    switch (status) {
        case USBD_STATUS_SUCCESS:
            return STATUS_SUCCESS;
        case USBD_STATUS_CANCELED:
            return STATUS_CANCELLED;
        case USBD_STATUS_DEVICE_GONE:
            return STATUS_DEVICE_NOT_CONNECTED;
        case USBD_STATUS_INVALID_URB_FUNCTION:
        case USBD_STATUS_INVALID_PARAMETER:
        case USBD_STATUS_INVALID_PIPE_HANDLE:
            return STATUS_INVALID_PARAMETER;
        default:
            return STATUS_UNSUCCESSFUL;
    }
}

std::string FunctionName(uint16_t function) {
    switch (function) {
        case URB_FUNCTION_SELECT_CONFIGURATION:
            return "URB_FUNCTION_SELECT_CONFIGURATION";
        case URB_FUNCTION_SELECT_INTERFACE:
            return "URB_FUNCTION_SELECT_INTERFACE";
        case URB_FUNCTION_ABORT_PIPE:
            return "URB_FUNCTION_ABORT_PIPE";
        case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
            return "URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER";
        case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
            return "URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE";
        case URB_FUNCTION_CLASS_INTERFACE:
            return "URB_FUNCTION_CLASS_INTERFACE";
        case URB_FUNCTION_SYNC_RESET_PIPE:
            return "URB_FUNCTION_SYNC_RESET_PIPE";
        default: {
            char text[32];
            std::snprintf(text, sizeof text, "URB function 0x%04X", function);
            return text;
        }
    }
}

std::string UrbText(const URB* urb) {
    char text[40];
    std::snprintf(text, sizeof text, "URB %p ", static_cast<const void*>(urb));
    return text + FunctionName(urb->UrbHeader.Function);
}

size_t InterfaceInformationSize(size_t pipes) {
    return sizeof(USBD_INTERFACE_INFORMATION) - sizeof(USBD_PIPE_INFORMATION) + pipes * sizeof(USBD_PIPE_INFORMATION);
}

size_t TransferLength(const URB* urb) {
    switch (urb->UrbHeader.Function) {
        case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
            return urb->UrbControlDescriptorRequest.TransferBufferLength;
        case URB_FUNCTION_CLASS_INTERFACE:
            return urb->UrbControlVendorClassRequest.TransferBufferLength;
        case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
            return urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
        default:
            return 0;
    }
}

void DescribeUrb(const URB* urb, uint8_t endpoint, UrbRecord* record) {
    const uint16_t function = urb->UrbHeader.Function;
    record->length = static_cast<uint32_t>(TransferLength(urb));
    record->endpoint = endpoint;
    if (IsControlTransfer(function)) {
        record->setup = SetupOf(urb, 0, endpoint);
        record->endpoint = IsIn(urb) ? kDeviceToHost : 0;
        record->out = OutDataOf(urb);
    } else if (function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER && !IsIn(urb)) {
        const uint8_t* buffer = BufferOf(urb);
        record->out.assign(buffer, buffer + record->length);
    }
}

SetupPacket SetupOf(const URB* urb, uint8_t configurationValue, uint8_t endpoint) {
    SetupPacket setup;
    switch (urb->UrbHeader.Function) {
        case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE: {
            const auto& request = urb->UrbControlDescriptorRequest;
            setup.bmRequestType = kDeviceToHost | kStandardDeviceRequest;
            setup.bRequest = kGetDescriptor;
            setup.wValue = static_cast<uint16_t>(request.DescriptorType << 8 | request.Index);
            setup.wIndex = request.LanguageId;
            setup.wLength = static_cast<uint16_t>(request.TransferBufferLength);
            break;
        }
        case URB_FUNCTION_CLASS_INTERFACE: {
            const auto& request = urb->UrbControlVendorClassRequest;
            setup.bmRequestType = static_cast<uint8_t>(kClassInterfaceRequest | request.RequestTypeReservedBits |
                                                       (IsIn(urb) ? kDeviceToHost : 0));
            setup.bRequest = request.Request;
            setup.wValue = request.Value;
            setup.wIndex = request.Index;
            setup.wLength = static_cast<uint16_t>(request.TransferBufferLength);
            break;
        }
        case URB_FUNCTION_SELECT_CONFIGURATION:
            setup.bmRequestType = kStandardDeviceRequest;
            setup.bRequest = kSetConfiguration;
            setup.wValue = urb->UrbSelectConfiguration.ConfigurationDescriptor != nullptr ? configurationValue : 0;
            break;
        case URB_FUNCTION_SELECT_INTERFACE:
            setup.bmRequestType = kStandardInterfaceRequest;
            setup.bRequest = kSetInterface;
            setup.wValue = urb->UrbSelectInterface.Interface.AlternateSetting;
            setup.wIndex = urb->UrbSelectInterface.Interface.InterfaceNumber;
            break;
        case URB_FUNCTION_SYNC_RESET_PIPE:
            setup.bmRequestType = kStandardEndpointRequest;
            setup.bRequest = kClearFeature;
            setup.wValue = kEndpointHalt;
            setup.wIndex = endpoint;
            break;
    }
    return setup;
}

std::vector<uint8_t> OutDataOf(const URB* urb) {
    if (urb->UrbHeader.Function != URB_FUNCTION_CLASS_INTERFACE || IsIn(urb)) return {};
    const uint8_t* buffer = BufferOf(urb);
    return std::vector<uint8_t>(buffer, buffer + urb->UrbControlVendorClassRequest.TransferBufferLength);
}

ULONG StoreInData(PURB urb, const std::vector<uint8_t>& in) {
    const auto length = static_cast<ULONG>(TransferLength(urb));
    if (!IsIn(urb)) return length;
    const auto moved = static_cast<ULONG>(std::min<size_t>(in.size(), length));
    if (moved > 0) std::memcpy(const_cast<uint8_t*>(BufferOf(urb)), in.data(), moved);
    return moved;
}

void SetTransferredLength(PURB urb, ULONG length) {
    switch (urb->UrbHeader.Function) {
        case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
            urb->UrbControlDescriptorRequest.TransferBufferLength = length;
            break;
        case URB_FUNCTION_CLASS_INTERFACE:
            urb->UrbControlVendorClassRequest.TransferBufferLength = length;
            break;
        case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
            urb->UrbBulkOrInterruptTransfer.TransferBufferLength = length;
            break;
    }
}

std::vector<PUSBD_INTERFACE_INFORMATION> InterfacesOf(PURB urb) {
    std::vector<PUSBD_INTERFACE_INFORMATION> interfaces;
    auto* base = reinterpret_cast<uint8_t*>(urb);
    size_t at = offsetof(_URB_SELECT_CONFIGURATION, Interface);
    while (at < urb->UrbHeader.Length) {
        auto* info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(base + at);
        interfaces.push_back(info);
        at += info->Length;
    }
    return interfaces;
}

std::vector<CaptureRecord> SubmissionRecords(const URB* urb, const UrbRecord& record, uint8_t attributes) {
    CaptureRecord packet;
    packet.usbdStatus = USBD_STATUS_SUCCESS;
    packet.function = urb->UrbHeader.Function;
    packet.endpoint = record.endpoint;
    packet.transfer = CaptureTypeOf(packet.function, attributes);
    if (packet.transfer != CaptureTransfer::Control) {
        packet.data = record.out;
        return {packet};
    }
    packet.stage = ControlStage::Setup;
    packet.data = SetupBytes(record.setup);
    if (record.out.empty()) return {packet};
    CaptureRecord data = packet;
    data.stage = ControlStage::Data;
    data.data = record.out;
    return {packet, data};
}

CaptureRecord CompletionRecord(const URB* urb, USBD_STATUS status, ULONG length, uint8_t attributes) {
    CaptureRecord packet;
    packet.usbdStatus = status;
    packet.function = urb->UrbHeader.Function;
    packet.fromDevice = true;
    packet.transfer = CaptureTypeOf(packet.function, attributes);
    packet.stage = ControlStage::Complete;
    if (status == USBD_STATUS_SUCCESS && IsIn(urb) && length > 0) {
        const uint8_t* buffer = BufferOf(urb);
        packet.data.assign(buffer, buffer + length);
    }
    return packet;
}

}  // namespace emu::usb
