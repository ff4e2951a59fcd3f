/*
 * Turns addresses, IRQLs and pool tags into report text without keeping any state; CalledFrom
 * builds on CodeAddress, which falls back to Hex when no module holds the address.
 */
#include "emu/kernel/describe.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstring>

namespace emu::kernel {

std::string Hex(const void* address) {
    char text[32];
    std::snprintf(text, sizeof text, "%#zx", reinterpret_cast<uintptr_t>(address));
    return text;
}

std::string CodeAddress(const void* address) {
    Dl_info info{};
    if (address == nullptr || dladdr(address, &info) == 0 || info.dli_fname == nullptr) return Hex(address);
    const char* slash = std::strrchr(info.dli_fname, '/');
    // Relative to the module's load base, so the figure stays the same wherever the module is
    // loaded: base 0x1000 and address 0x1234 give "+0x234".
    uintptr_t offset = reinterpret_cast<uintptr_t>(address) - reinterpret_cast<uintptr_t>(info.dli_fbase);
    char text[32];
    std::snprintf(text, sizeof text, "+%#zx", offset);
    std::string where = std::string(slash != nullptr ? slash + 1 : info.dli_fname) + text;
    // The symbol is left out when dladdr finds none, and the offset alone must do.
    if (info.dli_sname != nullptr) where += std::string(" (") + info.dli_sname + ")";
    return where;
}

std::string CalledFrom(const char* service, const void* returnAddress) {
    return std::string(service) + " called from " + CodeAddress(returnAddress);
}

std::string IrqlName(unsigned irql) {
    switch (irql) {
        case 0: return "PASSIVE_LEVEL";
        case 1: return "APC_LEVEL";
        case 2: return "DISPATCH_LEVEL";
        default: return "IRQL " + std::to_string(irql);
    }
}

std::string TagText(uint32_t tag) {
    std::string text;
    for (int i = 0; i < 4; ++i) {
        // Lowest byte first, with unprintable bytes shown as '?': 0x00434241 reads "ABC?".
        char c = static_cast<char>((tag >> (8 * i)) & 0xFF);
        text += (c >= 0x20 && c < 0x7F) ? c : '?';
    }
    return text;
}

}  // namespace emu::kernel
