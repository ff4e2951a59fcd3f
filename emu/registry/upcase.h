// Upper-casing of UTF-16 code units, the way the kernel's case-insensitive comparisons see
// them: registry names and RtlEqualUnicodeString/RtlCompareUnicodeString with CaseInSensitive.
#pragma once

#include <string>
#include <string_view>

namespace emu::registry {

// The upper-case form of one code unit: ASCII, Latin-1, Latin Extended-A, Greek and Cyrillic
// letters; every other unit is its own upper case.
char16_t Upcase(char16_t c);

// `text` with every unit upper-cased: the form names are compared and indexed in.
std::u16string Fold(std::u16string_view text);

}  // namespace emu::registry
