// How the kernel's verifier reports name things: code addresses, callers, IRQLs and pool tags.
#pragma once

#include <cstdint>
#include <string>

namespace emu::kernel {

std::string Hex(const void* address);
// "<module>+0x<offset> (<symbol>)", so that addr2line finds the code.
std::string CodeAddress(const void* address);
// "<service> called from <code address>".
std::string CalledFrom(const char* service, const void* returnAddress);

// Where a service was called, kept cheap until a report needs its text.
struct CallSite {
    const char* service;
    const void* caller;
    std::string Text() const { return CalledFrom(service, caller); }
};
std::string IrqlName(unsigned irql);
// A pool tag as it reads in a pool dump ('XMOC' reads "COMX").
std::string TagText(uint32_t tag);

}  // namespace emu::kernel
