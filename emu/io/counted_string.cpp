#include "emu/io/counted_string.h"

namespace emu::io {

bool WellFormed(PCUNICODE_STRING string) {
    if (string == nullptr) return false;
    if (string->Length % sizeof(WCHAR) != 0 || string->Length > string->MaximumLength) return false;
    return string->Length == 0 || string->Buffer != nullptr;
}

std::u16string_view View(PCUNICODE_STRING string) {
    return std::u16string_view(string->Buffer, string->Length / sizeof(WCHAR));
}

}  // namespace emu::io
