// Names as the A and W functions take them.
#pragma once

#include <string>

namespace comx::win32 {

// Each byte as the UTF-16 unit of the same value, as an ANSI call does for the ASCII names it
// is given here.
inline std::u16string Widen(const char* text) {
    std::u16string wide;
    for (; *text != '\0'; ++text) wide += static_cast<char16_t>(static_cast<unsigned char>(*text));
    return wide;
}

// ASCII units as they are, any other as '?'.
inline std::string Narrow(const std::u16string& text) {
    std::string narrow;
    for (char16_t c : text) narrow += c < 0x80 ? static_cast<char>(c) : '?';
    return narrow;
}

}  // namespace comx::win32
