#include "emu/pnp/ports_class.h"

#include <vector>

#include "emu/io/device_objects.h"
#include "emu/pnp/device_keys.h"
#include "emu/registry/hive.h"

namespace emu::pnp {
namespace {

constexpr char16_t kComDb[] = u"ComDB";
constexpr uint32_t kMostPorts = 4096;  // the numbers the arbiter keeps
constexpr size_t kComDbGrowth = 32;    // the bitmap grows in blocks of 256 numbers

std::optional<uint32_t> PortNumberOf(std::u16string_view instanceId) {
    std::optional<std::u16string> portName = registry::GetString(DeviceParametersPath(instanceId), u"PortName");
    return portName ? ComNumberOfName(*portName) : std::nullopt;
}

void MarkComNumber(uint32_t number, bool taken) {
    std::vector<uint8_t> bitmap;
    if (auto value = registry::Get(kArbiterKeyPath, kComDb); value && value->type == REG_BINARY) bitmap = value->data;
    const size_t byte = (number - 1) / 8;
    if (byte >= bitmap.size()) {
        if (!taken) return;
        bitmap.resize((byte / kComDbGrowth + 1) * kComDbGrowth, 0);
    }
    const uint8_t bit = static_cast<uint8_t>(1u << ((number - 1) % 8));
    bitmap[byte] = taken ? bitmap[byte] | bit : bitmap[byte] & ~bit;
    registry::SetBinary(kArbiterKeyPath, kComDb, std::move(bitmap));
}

}  // namespace

std::optional<uint32_t> ComNumberOfName(std::u16string_view name) {
    if (name.size() < 4 || name.size() > 7) return std::nullopt;
    for (size_t i = 0; i < 3; ++i) {
        if ((name[i] | 0x20) != u"com"[i]) return std::nullopt;
    }
    uint32_t number = 0;
    for (char16_t c : name.substr(3)) {
        if (c < u'0' || c > u'9') return std::nullopt;
        number = number * 10 + (c - u'0');
    }
    if (number == 0 || number > kMostPorts) return std::nullopt;
    return number;
}

void ClaimComNumberOfPort(PDEVICE_OBJECT physicalDevice) {
    std::u16string instanceId;
    if (!io::PhysicalInstanceId(physicalDevice, &instanceId)) return;
    if (std::optional<uint32_t> number = PortNumberOf(instanceId)) MarkComNumber(*number, true);
}

void ReleaseComNumberOfPort(std::u16string_view instanceId) {
    if (std::optional<uint32_t> number = PortNumberOf(instanceId)) MarkComNumber(*number, false);
}

bool ComNumberTaken(uint32_t number) {
    std::optional<registry::Value> value = registry::Get(kArbiterKeyPath, kComDb);
    if (!value || number == 0) return false;
    const size_t byte = (number - 1) / 8;
    return byte < value->data.size() && (value->data[byte] & (1u << ((number - 1) % 8))) != 0;
}

}  // namespace emu::pnp
