// Line settings as a Linux terminal states them (termios) and as the port takes them.
#pragma once

#include <optional>
#include <termios.h>

#include "host/comx/com_port.h"

// The port's settings for a terminal's; nothing when its speed is not one a serial port has.
std::optional<LineSettings> FromTermios(const termios& settings);
// A raw terminal (no echo, no line editing, 8 bits) with the port's settings.
void ToTermios(const LineSettings& line, termios* settings);
