// A DCB as the four settings requests a serial port takes: baud rate, line control, special
// characters and handshake, and back.
#pragma once

#include "host/win32/include/windows.h"
#include "platform/serial.h"

namespace comx::win32 {

struct PortSettings {
    SERIAL_BAUD_RATE baud;
    SERIAL_LINE_CONTROL line;
    SERIAL_CHARS chars;
    SERIAL_HANDFLOW handflow;
};

// The DCB of `settings`.
DCB DcbOfSettings(const PortSettings& settings);
// `current` with what `dcb` sets: the handshake bits a DCB has no member for, and the break
// character, stay as they are.
PortSettings SettingsOfDcb(const DCB& dcb, const PortSettings& current);

}  // namespace comx::win32
