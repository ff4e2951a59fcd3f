/*
 * Turns a HandsetOptions into the raw descriptor bytes a USB host reads during enumeration.
 * BuildHandsetDescriptors appends interfaces and endpoints to a DescriptorSet in the order they
 * are to appear, an endpoint following the interface setting it belongs to, then builds the
 * configuration from it; the device descriptor is filled in separately. Interface numbers are
 * handed out in sequence, and the union and call management descriptors must name the same numbers
 * as the interfaces beside them.
 */
#include "emu/handset/handset_descriptors.h"

#include "emu/handset/descriptor_set.h"
#include "platform/usb.h"

namespace emu::handset {
namespace {

constexpr uint8_t kCommunicationClass = 0x02;
constexpr uint8_t kAbstractControlModel = 0x02;
constexpr uint8_t kObexSubClass = 0x0B;
constexpr uint8_t kAtCommandProtocol = 0x01;
constexpr uint8_t kDataClass = 0x0A;
constexpr uint8_t kVendorClass = 0xFF;
constexpr uint8_t kClassInterfaceDescriptor = 0x24;
constexpr uint16_t kNotifyPacket = 16;
constexpr uint16_t kFullSpeedBulkPacket = 64;
constexpr uint16_t kHighSpeedBulkPacket = 512;
constexpr uint8_t kMaxPower = 50;  // 100 mA

// Header, call management, ACM capabilities (line coding and serial state) and union.
void AddFunctionalDescriptors(DescriptorSet& set, uint8_t control, uint8_t data) {
    // The release number is little-endian, so 0x10, 0x01 reads as 1.10.
    set.Descriptor(kClassInterfaceDescriptor, {0x00, 0x10, 0x01});
    set.Descriptor(kClassInterfaceDescriptor, {0x01, 0x03, data});
    set.Descriptor(kClassInterfaceDescriptor, {0x02, 0x02});
    set.Descriptor(kClassInterfaceDescriptor, {0x06, control, data});
}

}  // namespace

std::vector<uint8_t> DeviceDescriptor(uint16_t vendorId, uint16_t productId) {
    // 18 is the length of the whole descriptor. Ids go low byte first: vendor 0x1234 becomes 0x34,
    // 0x12.
    return {18,
            USB_DEVICE_DESCRIPTOR_TYPE,
            0x00, 0x02,  // USB 2.0
            kCommunicationClass,
            0,
            0,
            64,  // bMaxPacketSize0
            static_cast<uint8_t>(vendorId), static_cast<uint8_t>(vendorId >> 8),
            static_cast<uint8_t>(productId), static_cast<uint8_t>(productId >> 8),
            0x00, 0x01,  // bcdDevice 1.00
            1, 2, 3,     // manufacturer, product, serial number strings
            1};
}

HandsetDescriptors BuildHandsetDescriptors(const HandsetOptions& options) {
    const uint16_t bulkPacket = options.speed == usb::Speed::High ? kHighSpeedBulkPacket : kFullSpeedBulkPacket;
    DescriptorSet set;
    set.Interface(0, 0, kCommunicationClass, kAbstractControlModel, kAtCommandProtocol);
    AddFunctionalDescriptors(set, 0, 1);
    if (options.interruptEndpoint) {
        set.Endpoint(kNotifyEndpoint, USB_ENDPOINT_TYPE_INTERRUPT, kNotifyPacket, options.notifyInterval);
    }
    set.Interface(1, 0, kDataClass, 0, 0);
    set.Endpoint(kBulkInEndpoint, USB_ENDPOINT_TYPE_BULK, bulkPacket);
    set.Endpoint(kBulkOutEndpoint, USB_ENDPOINT_TYPE_BULK, bulkPacket);
    uint8_t next = 2;
    if (options.dataSettingSwitch) {
        set.Interface(next, 0, kCommunicationClass, kObexSubClass, 0);
        AddFunctionalDescriptors(set, next, static_cast<uint8_t>(next + 1));
        // Setting 0 has no endpoints, so the host must select setting 1 before it can move data
        // here.
        set.Interface(static_cast<uint8_t>(next + 1), 0, kDataClass, 0, 0);
        set.Interface(static_cast<uint8_t>(next + 1), 1, kDataClass, 0, 0);
        set.Endpoint(kSwitchedBulkInEndpoint, USB_ENDPOINT_TYPE_BULK, bulkPacket);
        set.Endpoint(kSwitchedBulkOutEndpoint, USB_ENDPOINT_TYPE_BULK, bulkPacket);
        next = static_cast<uint8_t>(next + 2);
    }
    // Numbering goes on after the last interface: two vendor interfaces get 2 and 3, or 4 and 5
    // when the second communication pair is present.
    for (unsigned i = 0; i < options.vendorInterfaces; ++i) set.Interface(next++, 0, kVendorClass, 0, 0);
    set.PadTo(options.minimumConfigurationLength);

    uint8_t attributes = USB_CONFIG_BUS_POWERED;
    if (options.remoteWakeup) attributes |= USB_CONFIG_REMOTE_WAKEUP;
    HandsetDescriptors descriptors;
    descriptors.device = DeviceDescriptor(options.vendorId, options.productId);
    descriptors.configuration = set.Build(attributes, kMaxPower);
    // The order must match string numbers 1, 2 and 3 in the device descriptor.
    descriptors.strings = {options.manufacturer, options.product, "0123456789"};
    return descriptors;
}

}  // namespace emu::handset
