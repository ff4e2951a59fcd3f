// The bus's reading of a device's configuration descriptor set: its interface settings and
// their endpoints. The set comes from the device, so the walk stops at the first descriptor that
// runs past wTotalLength or has an impossible bLength.
#pragma once

#include <cstdint>
#include <vector>

namespace emu::usb {

struct EndpointInfo {
    uint8_t address = 0;
    uint8_t attributes = 0;
    uint16_t maxPacket = 0;
    uint8_t interval = 0;
};

struct InterfaceSetting {
    uint8_t number = 0;
    uint8_t alternate = 0;
    uint8_t interfaceClass = 0;
    uint8_t subClass = 0;
    uint8_t protocol = 0;
    std::vector<EndpointInfo> endpoints;
    uint8_t declaredEndpoints = 0;  // bNumEndpoints, which a faulty device may contradict
};

struct DeviceConfiguration {
    uint8_t value = 0;       // bConfigurationValue
    uint8_t attributes = 0;  // bmAttributes
    std::vector<InterfaceSetting> settings;
    uint8_t declaredInterfaces = 0;  // bNumInterfaces, which a faulty device may contradict

    const InterfaceSetting* Find(uint8_t number, uint8_t alternate) const;
};

DeviceConfiguration ParseConfiguration(const std::vector<uint8_t>& descriptorSet);

}  // namespace emu::usb
