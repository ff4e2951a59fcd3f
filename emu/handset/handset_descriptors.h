// The descriptors of a simulated handset, built from its parameters: a CDC-ACM communication
// interface (with or without its interrupt endpoint) and data interface, optionally a second
// communication interface of subclass 0x0B whose data interface has its bulk endpoints only in
// alternate setting 1, vendor interfaces, padding beyond 521 bytes and remote wakeup.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "emu/usb/bus_timing.h"

namespace emu::handset {

struct HandsetOptions {
    uint16_t vendorId = 0x1234;
    uint16_t productId = 0x5678;
    usb::Speed speed = usb::Speed::Full;  // bulk packets of 64 bytes, or 512 at high speed
    bool interruptEndpoint = true;
    bool dataSettingSwitch = false;
    unsigned vendorInterfaces = 0;
    size_t minimumConfigurationLength = 0;
    bool remoteWakeup = false;
    uint8_t notifyInterval = 16;  // frames between polls of the interrupt endpoint
    std::string manufacturer = "COMX";
    std::string product = "COMX emulated handset";
};

// Endpoint addresses of the handset's layout.
inline constexpr uint8_t kNotifyEndpoint = 0x81;
inline constexpr uint8_t kBulkInEndpoint = 0x82;
inline constexpr uint8_t kBulkOutEndpoint = 0x02;
inline constexpr uint8_t kSwitchedBulkInEndpoint = 0x83;
inline constexpr uint8_t kSwitchedBulkOutEndpoint = 0x03;

struct HandsetDescriptors {
    std::vector<uint8_t> device;
    std::vector<uint8_t> configuration;
    std::vector<std::string> strings;  // string descriptor 1, 2, ...
};

HandsetDescriptors BuildHandsetDescriptors(const HandsetOptions& options);
// A device descriptor of a CDC device with these identities.
std::vector<uint8_t> DeviceDescriptor(uint16_t vendorId, uint16_t productId);

}  // namespace emu::handset
