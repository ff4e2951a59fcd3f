#include "emu/usb/device_configuration.h"

#include <algorithm>

#include "platform/usb.h"

namespace emu::usb {

const InterfaceSetting* DeviceConfiguration::Find(uint8_t number, uint8_t alternate) const {
    for (const InterfaceSetting& setting : settings) {
        if (setting.number == number && setting.alternate == alternate) return &setting;
    }
    return nullptr;
}

DeviceConfiguration ParseConfiguration(const std::vector<uint8_t>& set) {
    DeviceConfiguration config;
    if (set.size() < sizeof(USB_CONFIGURATION_DESCRIPTOR)) return config;
    config.value = set[5];
    config.attributes = set[7];
    config.declaredInterfaces = set[4];
    const size_t total = std::min<size_t>(set.size(), set[2] | set[3] << 8);
    size_t at = 0;
    while (total - at >= 2) {
        const uint8_t length = set[at];
        const uint8_t type = set[at + 1];
        if (length < 2 || length > total - at) break;
        if (type == USB_INTERFACE_DESCRIPTOR_TYPE && length >= sizeof(USB_INTERFACE_DESCRIPTOR)) {
            InterfaceSetting setting;
            setting.number = set[at + 2];
            setting.alternate = set[at + 3];
            setting.interfaceClass = set[at + 5];
            setting.subClass = set[at + 6];
            setting.protocol = set[at + 7];
            setting.declaredEndpoints = set[at + 4];
            config.settings.push_back(setting);
        } else if (type == USB_ENDPOINT_DESCRIPTOR_TYPE && length >= sizeof(USB_ENDPOINT_DESCRIPTOR) &&
                   !config.settings.empty()) {
            EndpointInfo endpoint;
            endpoint.address = set[at + 2];
            endpoint.attributes = set[at + 3];
            endpoint.maxPacket = static_cast<uint16_t>(set[at + 4] | set[at + 5] << 8);
            endpoint.interval = set[at + 6];
            config.settings.back().endpoints.push_back(endpoint);
        }
        at += length;
    }
    return config;
}

}  // namespace emu::usb
