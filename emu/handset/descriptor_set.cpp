/*
 * Appends descriptors to one byte buffer in call order, and Build puts the 9-byte configuration
 * header in front of a copy of it. Order matters: an endpoint is counted in the interface added
 * last before it. Build leaves the buffer unchanged, so one set can be built several times with
 * different headers.
 */
#include "emu/handset/descriptor_set.h"

#include <algorithm>

#include "platform/usb.h"

namespace emu::handset {
namespace {

constexpr uint8_t kVendorDescriptorType = 0xFF;
constexpr size_t kLargestDescriptor = 255;
constexpr uint8_t kConfigurationValue = 1;

}  // namespace

DescriptorSet& DescriptorSet::Interface(uint8_t number, uint8_t alternate, uint8_t interfaceClass, uint8_t subClass,
                                        uint8_t protocol) {
    // Taken before the append, so it is the offset of this descriptor's first byte. The endpoint
    // count starts at 0 and Endpoint raises it later.
    lastInterface_ = body_.size();
    Descriptor(USB_INTERFACE_DESCRIPTOR_TYPE, {number, alternate, 0, interfaceClass, subClass, protocol, 0});
    // Alternate settings repeat the interface number, and bNumInterfaces must count such an
    // interface once.
    if (std::find(interfaceNumbers_.begin(), interfaceNumbers_.end(), number) == interfaceNumbers_.end()) {
        interfaceNumbers_.push_back(number);
    }
    return *this;
}

DescriptorSet& DescriptorSet::Endpoint(uint8_t address, uint8_t attributes, uint16_t maxPacket, uint8_t interval) {
    Descriptor(USB_ENDPOINT_DESCRIPTOR_TYPE, {address, attributes, static_cast<uint8_t>(maxPacket),
                                              static_cast<uint8_t>(maxPacket >> 8), interval});
    // Offset 4 is bNumEndpoints, after length, type, number and alternate. An endpoint added
    // before the first interface is written but counted nowhere.
    if (lastInterface_ != SIZE_MAX) ++body_[lastInterface_ + 4];
    return *this;
}

DescriptorSet& DescriptorSet::Descriptor(uint8_t type, const std::vector<uint8_t>& body) {
    // bLength covers its own two header bytes and is one byte wide, so a body may hold at most 253
    // bytes.
    body_.push_back(static_cast<uint8_t>(body.size() + 2));
    body_.push_back(type);
    body_.insert(body_.end(), body.begin(), body.end());
    return *this;
}

DescriptorSet& DescriptorSet::Raw(const std::vector<uint8_t>& bytes) {
    body_.insert(body_.end(), bytes.begin(), bytes.end());
    return *this;
}

DescriptorSet& DescriptorSet::PadTo(size_t length) {
    while (body_.size() + sizeof(USB_CONFIGURATION_DESCRIPTOR) < length) {
        const size_t missing = length - body_.size() - sizeof(USB_CONFIGURATION_DESCRIPTOR);
        // A descriptor is at most 255 bytes, so longer gaps take several: padding an empty set to
        // 300 adds 255 and then 36 bytes. The minimum of 3 means a gap of 1 ends 2 bytes past the
        // requested length.
        const size_t size = std::clamp<size_t>(missing, 3, kLargestDescriptor);
        Descriptor(kVendorDescriptorType, std::vector<uint8_t>(size - 2, 0));
    }
    return *this;
}

std::vector<uint8_t> DescriptorSet::Build(uint8_t attributes, uint8_t maxPower) const {
    return Build(attributes, maxPower, static_cast<int>(interfaceNumbers_.size()),
                 static_cast<int>(body_.size() + sizeof(USB_CONFIGURATION_DESCRIPTOR)));
}

std::vector<uint8_t> DescriptorSet::Build(uint8_t attributes, uint8_t maxPower, int numInterfaces, int totalLength) const {
    // Both counts are written as given, unchecked against the body, so a caller can make the
    // header disagree with it. The length is little-endian: 300 becomes 0x2C, 0x01.
    std::vector<uint8_t> set = {sizeof(USB_CONFIGURATION_DESCRIPTOR),
                                USB_CONFIGURATION_DESCRIPTOR_TYPE,
                                static_cast<uint8_t>(totalLength),
                                static_cast<uint8_t>(totalLength >> 8),
                                static_cast<uint8_t>(numInterfaces),
                                kConfigurationValue,
                                0,
                                attributes,
                                maxPower};
    // One allocation for the whole set; growing the 9-byte vector in the insert instead draws a
    // false -Warray-bounds from GCC 12 at -O3.
    set.reserve(set.size() + body_.size());
    set.insert(set.end(), body_.begin(), body_.end());
    return set;
}

}  // namespace emu::handset
