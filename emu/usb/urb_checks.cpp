// The bus driver's checks of every URB a driver submits: a known function, the length of its
// structure, flags the function takes, and handles of the selected configuration. What fails is
// a verifier report, and the URB is refused as a real bus driver refuses it.
#include <cstddef>
#include <cstdio>
#include <set>
#include <string>

#include "emu/usb/transfer_state.h"
#include "emu/usb/urb_facts.h"

namespace emu::usb {
namespace {

constexpr ULONG kKnownTransferFlags = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;

std::string Number(size_t value) { return std::to_string(value); }

// A descriptor set whose bNumEndpoints or bNumInterfaces contradicts the descriptors it holds is the
// device's fault, which the system's hub driver refuses at selection: the request is refused with no
// report against the driver that believed the counts.
std::string RefuseContradictingSet(USBD_STATUS* refusal) {
    *refusal = USBD_STATUS_INAVLID_CONFIGURATION_DESCRIPTOR;
    return "";
}

std::string Hex(uintptr_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%lX", static_cast<unsigned long>(value));
    return text;
}

std::string ExactLength(const URB* urb, size_t size) {
    if (urb->UrbHeader.Length == size) return "";
    return "Length " + Number(urb->UrbHeader.Length) + ", the structure has " + Number(size);
}

std::string NoMdlOrLink(const void* mdl, const void* link) {
    if (mdl != nullptr) return "a TransferBufferMDL, which this bus driver does not take";
    if (link != nullptr) return "a linked URB, which this bus driver does not take";
    return "";
}

std::string KnownFlags(ULONG flags) {
    if ((flags & ~kKnownTransferFlags) == 0) return "";
    return "TransferFlags " + Hex(flags) + " with bits the function does not take";
}

std::string BufferFor(const void* buffer, ULONG length) {
    if (buffer == nullptr && length > 0) return "TransferBufferLength " + Number(length) + " without a TransferBuffer";
    return "";
}

}  // namespace

std::string UsbDevice::CheckUrb(PURB urb, PipePtr* pipe, USBD_STATUS* refusal) const {
    *refusal = USBD_STATUS_INVALID_PARAMETER;
    const size_t length = urb->UrbHeader.Length;
    std::string problem;
    switch (urb->UrbHeader.Function) {
        case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE: {
            if (!(problem = ExactLength(urb, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST))).empty()) return problem;
            const auto& request = urb->UrbControlDescriptorRequest;
            if (!(problem = NoMdlOrLink(request.TransferBufferMDL, request.UrbLink)).empty()) return problem;
            if (request.TransferBuffer == nullptr || request.TransferBufferLength == 0) return "no transfer buffer";
            if (request.TransferBufferLength > MAXUSHORT) return "a descriptor request longer than wLength can say";
            return "";
        }
        case URB_FUNCTION_CLASS_INTERFACE: {
            if (!(problem = ExactLength(urb, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST))).empty()) return problem;
            const auto& request = urb->UrbControlVendorClassRequest;
            if (!(problem = KnownFlags(request.TransferFlags)).empty()) return problem;
            if (!(problem = NoMdlOrLink(request.TransferBufferMDL, request.UrbLink)).empty()) return problem;
            if (!(problem = BufferFor(request.TransferBuffer, request.TransferBufferLength)).empty()) return problem;
            if (request.TransferBufferLength > kMaxControlData) {
                return "TransferBufferLength " + Number(request.TransferBufferLength) + " above " + Number(kMaxControlData);
            }
            return "";
        }
        case URB_FUNCTION_SELECT_CONFIGURATION: {
            const size_t header = offsetof(_URB_SELECT_CONFIGURATION, Interface);
            if (length < header) return "Length " + Number(length) + " below the request's header";
            const USB_CONFIGURATION_DESCRIPTOR* config = urb->UrbSelectConfiguration.ConfigurationDescriptor;
            if (config == nullptr) return "";
            if (config->bConfigurationValue != configuration_.value) {
                return "configuration " + Number(config->bConfigurationValue) + ", the device has " +
                       Number(configuration_.value);
            }
            std::set<uint8_t> listed;
            for (size_t at = header; at < length;) {
                if (length - at < InterfaceInformationSize(0)) return "an interface information cut short at offset " + Number(at);
                const auto* info = reinterpret_cast<const USBD_INTERFACE_INFORMATION*>(reinterpret_cast<const uint8_t*>(urb) + at);
                const InterfaceSetting* setting = configuration_.Find(info->InterfaceNumber, info->AlternateSetting);
                if (setting == nullptr) {
                    return "interface " + Number(info->InterfaceNumber) + " setting " + Number(info->AlternateSetting) +
                           ", which the device does not have";
                }
                if (info->NumberOfPipes != setting->endpoints.size()) {
                    // Counted as the device's own descriptor announces: the device is at fault.
                    if (info->NumberOfPipes == setting->declaredEndpoints) return RefuseContradictingSet(refusal);
                    return "NumberOfPipes " + Number(info->NumberOfPipes) + " for interface " +
                           Number(info->InterfaceNumber) + " of " + Number(setting->endpoints.size()) + " endpoints";
                }
                if (info->Length < InterfaceInformationSize(info->NumberOfPipes) || info->Length > length - at) {
                    return "interface information Length " + Number(info->Length) + " at offset " + Number(at) +
                           " in a request of " + Number(length);
                }
                if (!listed.insert(info->InterfaceNumber).second) return "interface " + Number(info->InterfaceNumber) + " listed twice";
                at += info->Length;
            }
            std::set<uint8_t> interfaces;
            for (const InterfaceSetting& setting : configuration_.settings) interfaces.insert(setting.number);
            if (listed != interfaces) {
                if (listed.size() == configuration_.declaredInterfaces) return RefuseContradictingSet(refusal);
                return Number(listed.size()) + " interfaces listed of the device's " + Number(interfaces.size());
            }
            return "";
        }
        case URB_FUNCTION_SELECT_INTERFACE: {
            const size_t header = offsetof(_URB_SELECT_INTERFACE, Interface);
            if (length < header + InterfaceInformationSize(0)) return "Length " + Number(length) + " below the smallest request";
            if (urb->UrbSelectInterface.ConfigurationHandle == nullptr ||
                urb->UrbSelectInterface.ConfigurationHandle != configurationHandle_) {
                return "ConfigurationHandle " + Hex(reinterpret_cast<uintptr_t>(urb->UrbSelectInterface.ConfigurationHandle)) +
                       " is not the selected configuration's";
            }
            const USBD_INTERFACE_INFORMATION& info = urb->UrbSelectInterface.Interface;
            const InterfaceSetting* setting = configuration_.Find(info.InterfaceNumber, info.AlternateSetting);
            if (setting == nullptr) {
                return "interface " + Number(info.InterfaceNumber) + " setting " + Number(info.AlternateSetting) +
                       ", which the device does not have";
            }
            if (info.NumberOfPipes != setting->endpoints.size()) {
                return "NumberOfPipes " + Number(info.NumberOfPipes) + " of " + Number(setting->endpoints.size()) + " endpoints";
            }
            if (info.Length < InterfaceInformationSize(info.NumberOfPipes) || info.Length > length - header) {
                return "interface information Length " + Number(info.Length) + " in a request of " + Number(length);
            }
            return "";
        }
        case URB_FUNCTION_ABORT_PIPE:
        case URB_FUNCTION_SYNC_RESET_PIPE: {
            if (!(problem = ExactLength(urb, sizeof(_URB_PIPE_REQUEST))).empty()) return problem;
            *pipe = FindPipe(urb->UrbPipeRequest.PipeHandle);
            if (*pipe == nullptr) {
                *refusal = USBD_STATUS_INVALID_PIPE_HANDLE;
                return "PipeHandle " + Hex(reinterpret_cast<uintptr_t>(urb->UrbPipeRequest.PipeHandle)) +
                       " is not a pipe of the selected configuration";
            }
            return "";
        }
        case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER: {
            if (!(problem = ExactLength(urb, sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER))).empty()) return problem;
            const auto& request = urb->UrbBulkOrInterruptTransfer;
            *pipe = FindPipe(request.PipeHandle);
            if (*pipe == nullptr) {
                *refusal = USBD_STATUS_INVALID_PIPE_HANDLE;
                return "PipeHandle " + Hex(reinterpret_cast<uintptr_t>(request.PipeHandle)) +
                       " is not a pipe of the selected configuration";
            }
            const uint8_t type = (*pipe)->endpoint.attributes & USB_ENDPOINT_TYPE_MASK;
            if (type != USB_ENDPOINT_TYPE_BULK && type != USB_ENDPOINT_TYPE_INTERRUPT) return "not a bulk or interrupt pipe";
            if (!(problem = KnownFlags(request.TransferFlags)).empty()) return problem;
            const bool in = (request.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
            if (in != (USB_ENDPOINT_DIRECTION_IN((*pipe)->endpoint.address) != 0)) {
                return std::string("TransferFlags ") + (in ? "IN" : "OUT") + " for endpoint " + Hex((*pipe)->endpoint.address);
            }
            if (!(problem = NoMdlOrLink(request.TransferBufferMDL, request.UrbLink)).empty()) return problem;
            if (!(problem = BufferFor(request.TransferBuffer, request.TransferBufferLength)).empty()) return problem;
            if (request.TransferBufferLength > (*pipe)->maxTransfer) {
                return "TransferBufferLength " + Number(request.TransferBufferLength) + " above the pipe's MaximumTransferSize " +
                       Number((*pipe)->maxTransfer);
            }
            return "";
        }
        default:
            *refusal = USBD_STATUS_INVALID_URB_FUNCTION;
            return "a function this bus driver does not serve";
    }
}

}  // namespace emu::usb
