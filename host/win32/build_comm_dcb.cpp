// BuildCommDCBA: a device-control string in either form the mode command takes, the old
// "COM1: 96,n,8,1,x" or the new "baud=9600 parity=n data=8 stop=1 xon=on", into a DCB. Only the
// members the string names change, except that flow control is off unless the string turns it
// on, and 110 baud brings two stop bits when the string gives none.
#include <cctype>
#include <string>
#include <vector>

#include "host/win32/include/windows.h"
#include "host/win32/last_error.h"

namespace comx::win32 {
namespace {

struct Abbreviation {
    const char* text;
    DWORD baud;
};

// The mode command's two-digit baud rates.
constexpr Abbreviation kBaudAbbreviations[] = {
    {"11", 110}, {"15", 150}, {"30", 300}, {"60", 600}, {"12", 1200}, {"24", 2400}, {"48", 4800}, {"96", 9600}, {"19", 19200},
};

constexpr DWORD kBaudDigitsMax = 9;

std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool ParseBaud(const std::string& text, DWORD* baud) {
    for (const Abbreviation& a : kBaudAbbreviations) {
        if (text == a.text) {
            *baud = a.baud;
            return true;
        }
    }
    if (text.empty() || text.size() > kBaudDigitsMax) return false;
    DWORD value = 0;
    for (char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
        value = value * 10 + static_cast<DWORD>(c - '0');
    }
    if (value == 0) return false;
    *baud = value;
    return true;
}

bool ParseParity(const std::string& text, BYTE* parity) {
    static constexpr char kLetters[] = {'n', 'o', 'e', 'm', 's'};  // in the order of NOPARITY..SPACEPARITY
    if (text.size() != 1) return false;
    for (BYTE i = 0; i < sizeof kLetters; ++i) {
        if (text[0] == kLetters[i]) {
            *parity = i;
            return true;
        }
    }
    return false;
}

bool ParseData(const std::string& text, BYTE* size) {
    if (text.size() != 1 || text[0] < '5' || text[0] > '8') return false;
    *size = static_cast<BYTE>(text[0] - '0');
    return true;
}

bool ParseStop(const std::string& text, BYTE* stop) {
    if (text == "1") *stop = ONESTOPBIT;
    else if (text == "1.5") *stop = ONE5STOPBITS;
    else if (text == "2") *stop = TWOSTOPBITS;
    else return false;
    return true;
}

bool ParseOnOff(const std::string& text, bool* on) {
    if (text == "on") *on = true;
    else if (text == "off") *on = false;
    else return false;
    return true;
}

void FlowOff(DCB* dcb) {
    dcb->fOutX = FALSE;
    dcb->fInX = FALSE;
    dcb->fOutxCtsFlow = FALSE;
    dcb->fOutxDsrFlow = FALSE;
    dcb->fDtrControl = DTR_CONTROL_ENABLE;
    dcb->fRtsControl = RTS_CONTROL_ENABLE;
}

std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) return parts;
        start = end + 1;
    }
}

std::string Trim(const std::string& text) {
    size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// "COMn" or "COMn:" before the settings, as the mode command takes it.
std::string SkipPortName(const std::string& text) {
    if (text.compare(0, 3, "com") != 0) return text;
    size_t i = 3;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
    if (i == 3) return text;
    if (i < text.size() && text[i] == ':') ++i;
    return text.substr(i);
}

bool ParseOld(const std::string& text, DCB* dcb) {
    const std::vector<std::string> fields = Split(text, ',');
    if (fields.size() > 5) return false;
    bool stopGiven = false;
    for (size_t i = 0; i < fields.size(); ++i) {
        const std::string field = Trim(fields[i]);
        if (field.empty()) {
            if (i == 0) return false;  // the baud rate is not optional
            continue;
        }
        bool ok = false;
        switch (i) {
            case 0: ok = ParseBaud(field, &dcb->BaudRate); break;
            case 1: ok = ParseParity(field, &dcb->Parity); break;
            case 2: ok = ParseData(field, &dcb->ByteSize); break;
            case 3: ok = ParseStop(field, &dcb->StopBits); stopGiven = true; break;
            case 4:
                if (field == "x") {
                    dcb->fOutX = dcb->fInX = TRUE;
                    ok = true;
                } else if (field == "p") {
                    dcb->fOutxCtsFlow = dcb->fOutxDsrFlow = TRUE;
                    dcb->fDtrControl = DTR_CONTROL_HANDSHAKE;
                    dcb->fRtsControl = RTS_CONTROL_HANDSHAKE;
                    ok = true;
                }
                break;
        }
        if (!ok) return false;
    }
    if (!stopGiven && dcb->BaudRate == CBR_110) dcb->StopBits = TWOSTOPBITS;
    return true;
}

bool ParseNew(const std::string& text, DCB* dcb) {
    bool stopGiven = false;
    bool baudGiven = false;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
        if (i == text.size()) break;
        size_t end = text.find_first_of(" \t", i);
        const std::string token = text.substr(i, end == std::string::npos ? std::string::npos : end - i);
        i = end == std::string::npos ? text.size() : end;
        const size_t equals = token.find('=');
        if (equals == std::string::npos) return false;
        const std::string key = token.substr(0, equals);
        const std::string value = token.substr(equals + 1);
        bool on = false;
        bool ok = false;
        if (key == "baud") {
            ok = ParseBaud(value, &dcb->BaudRate);
            baudGiven = true;
        } else if (key == "parity") {
            ok = ParseParity(value, &dcb->Parity);
        } else if (key == "data") {
            ok = ParseData(value, &dcb->ByteSize);
        } else if (key == "stop") {
            ok = ParseStop(value, &dcb->StopBits);
            stopGiven = true;
        } else if (key == "to") {
            ok = ParseOnOff(value, &on);  // timeouts: not a DCB member
        } else if (key == "xon") {
            ok = ParseOnOff(value, &on);
            dcb->fOutX = dcb->fInX = on;
        } else if (key == "odsr") {
            ok = ParseOnOff(value, &on);
            dcb->fOutxDsrFlow = on;
        } else if (key == "octs") {
            ok = ParseOnOff(value, &on);
            dcb->fOutxCtsFlow = on;
        } else if (key == "idsr") {
            ok = ParseOnOff(value, &on);
            dcb->fDsrSensitivity = on;
        } else if (key == "dtr") {
            ok = true;
            if (value == "on") dcb->fDtrControl = DTR_CONTROL_ENABLE;
            else if (value == "off") dcb->fDtrControl = DTR_CONTROL_DISABLE;
            else if (value == "hs") dcb->fDtrControl = DTR_CONTROL_HANDSHAKE;
            else ok = false;
        } else if (key == "rts") {
            ok = true;
            if (value == "on") dcb->fRtsControl = RTS_CONTROL_ENABLE;
            else if (value == "off") dcb->fRtsControl = RTS_CONTROL_DISABLE;
            else if (value == "hs") dcb->fRtsControl = RTS_CONTROL_HANDSHAKE;
            else if (value == "tg") dcb->fRtsControl = RTS_CONTROL_TOGGLE;
            else ok = false;
        }
        if (!ok) return false;
    }
    if (baudGiven && !stopGiven && dcb->BaudRate == CBR_110) dcb->StopBits = TWOSTOPBITS;
    return true;
}

}  // namespace
}  // namespace comx::win32

using namespace comx::win32;

extern "C" BOOL WINAPI BuildCommDCBA(LPCSTR lpDef, LPDCB lpDCB) {
    if (lpDef == nullptr || lpDCB == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    const std::string text = Trim(SkipPortName(Trim(Lower(lpDef))));
    DCB dcb = *lpDCB;
    FlowOff(&dcb);
    const bool parsed = text.find('=') != std::string::npos ? ParseNew(text, &dcb) : ParseOld(text, &dcb);
    if (!parsed) return Fail(ERROR_INVALID_PARAMETER);
    *lpDCB = dcb;
    return TRUE;
}
