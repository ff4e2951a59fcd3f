#include "host/comx/termios_line.h"

namespace {

struct Speed {
    speed_t code;
    uint32_t baudRate;
};

constexpr Speed kSpeeds[] = {
    {B50, 50},         {B75, 75},           {B110, 110},         {B134, 134},         {B150, 150},
    {B200, 200},       {B300, 300},         {B600, 600},         {B1200, 1200},       {B1800, 1800},
    {B2400, 2400},     {B4800, 4800},       {B9600, 9600},       {B19200, 19200},     {B38400, 38400},
    {B57600, 57600},   {B115200, 115200},   {B230400, 230400},   {B460800, 460800},   {B500000, 500000},
    {B576000, 576000}, {B921600, 921600},   {B1000000, 1000000}, {B1152000, 1152000}, {B1500000, 1500000},
    {B2000000, 2000000}, {B2500000, 2500000}, {B3000000, 3000000}, {B3500000, 3500000}, {B4000000, 4000000},
};

}  // namespace

std::optional<LineSettings> FromTermios(const termios& settings) {
    LineSettings line;
    const speed_t speed = cfgetospeed(&settings);
    bool known = false;
    for (const Speed& entry : kSpeeds) {
        if (entry.code == speed) {
            line.baudRate = entry.baudRate;
            known = true;
        }
    }
    // B0 is a hang-up, not a speed.
    if (!known) return std::nullopt;
    switch (settings.c_cflag & CSIZE) {
        case CS5: line.dataBits = 5; break;
        case CS6: line.dataBits = 6; break;
        case CS7: line.dataBits = 7; break;
        default: line.dataBits = 8; break;
    }
    if ((settings.c_cflag & PARENB) == 0) {
        line.parity = Parity::None;
    } else if ((settings.c_cflag & CMSPAR) != 0) {
        line.parity = (settings.c_cflag & PARODD) != 0 ? Parity::Mark : Parity::Space;
    } else {
        line.parity = (settings.c_cflag & PARODD) != 0 ? Parity::Odd : Parity::Even;
    }
    line.stopBits = (settings.c_cflag & CSTOPB) != 0 ? StopBits::Two : StopBits::One;
    line.rtsCts = (settings.c_cflag & CRTSCTS) != 0;
    return line;
}

void ToTermios(const LineSettings& line, termios* settings) {
    cfmakeraw(settings);
    for (const Speed& entry : kSpeeds) {
        if (entry.baudRate == line.baudRate) {
            cfsetispeed(settings, entry.code);
            cfsetospeed(settings, entry.code);
        }
    }
    settings->c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
    static constexpr tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
    settings->c_cflag |= kSizes[line.dataBits - 5] | CREAD | CLOCAL;
    switch (line.parity) {
        case Parity::None: break;
        case Parity::Odd: settings->c_cflag |= PARENB | PARODD; break;
        case Parity::Even: settings->c_cflag |= PARENB; break;
        case Parity::Mark: settings->c_cflag |= PARENB | CMSPAR | PARODD; break;
        case Parity::Space: settings->c_cflag |= PARENB | CMSPAR; break;
    }
    if (line.stopBits != StopBits::One) settings->c_cflag |= CSTOPB;
    if (line.rtsCts) settings->c_cflag |= CRTSCTS;
}
