#include "emu/io/io_checks.h"

#include "emu/io/device_objects.h"
#include "emu/kernel/describe.h"
#include "emu/verifier/verifier.h"

namespace emu::io {

std::string Narrow(std::u16string_view text) {
    std::string narrow;
    for (char16_t c : text) narrow += c < 0x80 ? static_cast<char>(c) : '?';
    return narrow;
}

std::string IrpText(const IRP* irp) { return "IRP " + kernel::Hex(irp); }

std::string DeviceText(const DEVICE_OBJECT* device) {
    std::string text = "device " + kernel::Hex(device);
    std::u16string name = DeviceName(device);
    if (!name.empty()) text += " (" + Narrow(name) + ")";
    return text;
}

std::string RoutineText(const void* routine) { return "driver routine " + kernel::CodeAddress(routine); }

void RequirePassive(const char* service, const void* returnAddress) {
    KIRQL irql = KeGetCurrentIrql();
    if (irql != PASSIVE_LEVEL) {
        verifier::Report("DeviceCallAbovePassive", "IRQL " + std::to_string(irql), kernel::CalledFrom(service, returnAddress));
    }
}

}  // namespace emu::io
