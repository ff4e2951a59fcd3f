// UNICODE_STRING arguments as the I/O manager reads them.
#pragma once

#include <string_view>

#include "platform/kernel.h"

namespace emu::io {

// False for a null string, an odd or oversized Length, or a missing buffer.
bool WellFormed(PCUNICODE_STRING string);
// The characters of a well-formed string.
std::u16string_view View(PCUNICODE_STRING string);

}  // namespace emu::io
