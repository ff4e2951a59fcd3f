// Builds a configuration descriptor set byte by byte: interfaces with their endpoints, class
// descriptors, and raw bytes for sets a well-behaved device would never send.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace emu::handset {

class DescriptorSet {
public:
    // An interface descriptor; its bNumEndpoints counts the endpoints added after it.
    DescriptorSet& Interface(uint8_t number, uint8_t alternate, uint8_t interfaceClass, uint8_t subClass,
                             uint8_t protocol);
    DescriptorSet& Endpoint(uint8_t address, uint8_t attributes, uint16_t maxPacket, uint8_t interval = 0);
    // Any descriptor: its bLength and bDescriptorType are put in front of `body`.
    DescriptorSet& Descriptor(uint8_t type, const std::vector<uint8_t>& body);
    // Bytes as they are, without a length of their own.
    DescriptorSet& Raw(const std::vector<uint8_t>& bytes);
    // Vendor descriptors until the set is at least `length` bytes long.
    DescriptorSet& PadTo(size_t length);

    // The set with its configuration descriptor in front: wTotalLength and bNumInterfaces (the
    // distinct interface numbers) unless given.
    std::vector<uint8_t> Build(uint8_t attributes = 0x80, uint8_t maxPower = 50) const;
    std::vector<uint8_t> Build(uint8_t attributes, uint8_t maxPower, int numInterfaces, int totalLength) const;

private:
    std::vector<uint8_t> body_;
    std::vector<uint8_t> interfaceNumbers_;
    size_t lastInterface_ = SIZE_MAX;  // offset of the interface descriptor endpoints count toward
};

}  // namespace emu::handset
