// The USBD library routines a USB client driver links against: finding an interface descriptor
// in a configuration descriptor set, and building the select-configuration request for a list
// of interfaces. Descriptors come from the device, so every walk stays inside wTotalLength and
// stops at a descriptor whose bLength cannot be right.
#include <cstddef>
#include <cstring>

#include "platform/usb.h"

namespace {

constexpr ULONG kUsbdPoolTag = 'DBSU';  // "USBD" in a pool dump

// -1 is the wildcard. It cannot collide with a descriptor value, since a UCHAR of 0xFF promotes to
// 255.
bool Matches(LONG wanted, UCHAR value) { return wanted == -1 || wanted == value; }

}  // namespace

// Returns the first interface descriptor at or after StartPosition that meets all five filters.
// StartPosition has to lie on a descriptor boundary, because bLength is the only way to find the
// next one. To continue after a match, a caller passes the result plus its bLength; passing the
// result itself finds it again.
EMU_API PUSB_INTERFACE_DESCRIPTOR NTAPI USBD_ParseConfigurationDescriptorEx(
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor, PVOID StartPosition, LONG InterfaceNumber,
    LONG AlternateSetting, LONG InterfaceClass, LONG InterfaceSubClass, LONG InterfaceProtocol) {
    auto* begin = reinterpret_cast<PUCHAR>(ConfigurationDescriptor);
    PUCHAR end = begin + ConfigurationDescriptor->wTotalLength;
    auto* at = static_cast<PUCHAR>(StartPosition);
    if (at < begin) return nullptr;
    // The difference is signed, so a StartPosition beyond the end gives a negative count and ends
    // the walk.
    while (end - at >= static_cast<std::ptrdiff_t>(sizeof(USB_COMMON_DESCRIPTOR))) {
        auto* common = reinterpret_cast<PUSB_COMMON_DESCRIPTOR>(at);
        // A bLength of 0 would keep the walk on the same spot for ever, and one past the end would
        // carry it outside the set.
        if (common->bLength < sizeof(USB_COMMON_DESCRIPTOR) || common->bLength > end - at) return nullptr;
        if (common->bDescriptorType == USB_INTERFACE_DESCRIPTOR_TYPE && common->bLength >= sizeof(USB_INTERFACE_DESCRIPTOR)) {
            auto* interface = reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(at);
            if (Matches(InterfaceNumber, interface->bInterfaceNumber) &&
                Matches(AlternateSetting, interface->bAlternateSetting) &&
                Matches(InterfaceClass, interface->bInterfaceClass) &&
                Matches(InterfaceSubClass, interface->bInterfaceSubClass) &&
                Matches(InterfaceProtocol, interface->bInterfaceProtocol)) {
                return interface;
            }
        }
        at += common->bLength;
    }
    return nullptr;
}

EMU_API PURB NTAPI USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                                     PUSBD_INTERFACE_LIST_ENTRY InterfaceList) {
    // The fixed structure already holds one interface block, which is taken off because the loop
    // adds a full-sized block for every entry, the first included.
    size_t size = sizeof(_URB_SELECT_CONFIGURATION) - sizeof(USBD_INTERFACE_INFORMATION);
    for (PUSBD_INTERFACE_LIST_ENTRY entry = InterfaceList; entry->InterfaceDescriptor != nullptr; ++entry) {
        size += GET_USBD_INTERFACE_SIZE(entry->InterfaceDescriptor->bNumEndpoints);
    }
    // UrbHeader.Length is a USHORT, so a larger size would be cut off by the cast below.
    if (size > MAXUSHORT) return nullptr;
    auto* urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, size, kUsbdPoolTag));
    if (urb == nullptr) return nullptr;
    std::memset(urb, 0, size);
    urb->UrbHeader.Length = static_cast<USHORT>(size);
    urb->UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;
    urb->UrbSelectConfiguration.ConfigurationDescriptor = ConfigurationDescriptor;

    auto* info = &urb->UrbSelectConfiguration.Interface;
    for (PUSBD_INTERFACE_LIST_ENTRY entry = InterfaceList; entry->InterfaceDescriptor != nullptr; ++entry) {
        PUSB_INTERFACE_DESCRIPTOR descriptor = entry->InterfaceDescriptor;
        info->Length = static_cast<USHORT>(GET_USBD_INTERFACE_SIZE(descriptor->bNumEndpoints));
        info->InterfaceNumber = descriptor->bInterfaceNumber;
        info->AlternateSetting = descriptor->bAlternateSetting;
        info->NumberOfPipes = descriptor->bNumEndpoints;
        PUSBD_PIPE_INFORMATION pipes = info->Pipes;
        for (ULONG i = 0; i < info->NumberOfPipes; ++i) pipes[i].MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
        // Points into the URB itself, so the entry's pointer is good only until the URB is freed.
        entry->Interface = info;
        // Blocks vary in size with their endpoint count, so the step is info->Length bytes.
        info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(reinterpret_cast<PUCHAR>(info) + info->Length);
    }
    return urb;
}
