// The DCB as programs lay it out and as the port's settings requests carry it, and the strings
// BuildCommDCBA takes.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

#include "host/win32/comm_state.h"
#include "host/win32/include/windows.h"

namespace {

using comx::win32::DcbOfSettings;
using comx::win32::PortSettings;
using comx::win32::SettingsOfDcb;

// The raw flags word of a DCB, as a 32-bit Windows program or a foreign-function layer sees it.
DWORD FlagsWord(const DCB& dcb) {
    DWORD word = 0;
    std::memcpy(&word, reinterpret_cast<const BYTE*>(&dcb) + offsetof(DCB, BaudRate) + sizeof(DWORD), sizeof word);
    return word;
}

TEST(DcbLayout, MembersSitWhereWindowsPutsThem) {
    EXPECT_EQ(offsetof(DCB, BaudRate), 4u);
    EXPECT_EQ(offsetof(DCB, wReserved), 12u);
    EXPECT_EQ(offsetof(DCB, XonLim), 14u);
    EXPECT_EQ(offsetof(DCB, ByteSize), 18u);
    EXPECT_EQ(offsetof(DCB, StopBits), 20u);
    EXPECT_EQ(offsetof(DCB, EvtChar), 25u);
    EXPECT_EQ(offsetof(COMMPROP, wSettableData), 40u);
    EXPECT_EQ(offsetof(COMMPROP, wcProvChar), 60u);
    EXPECT_EQ(offsetof(COMSTAT, cbInQue), 4u);

    DCB dcb{};
    dcb.fBinary = 1;
    dcb.fDtrControl = DTR_CONTROL_HANDSHAKE;
    dcb.fRtsControl = RTS_CONTROL_TOGGLE;
    dcb.fAbortOnError = 1;
    EXPECT_EQ(FlagsWord(dcb), 0x1u | (0x2u << 4) | (0x3u << 12) | (0x1u << 14));
}

PortSettings StartSettings() {
    PortSettings s{};
    s.baud.BaudRate = 9600;
    s.line = {STOP_BIT_1, NO_PARITY, 8};
    s.chars = {0x1A, 0x3F, 0x55, 0x7E, 0x11, 0x13};
    s.handflow = {SERIAL_DTR_CONTROL | SERIAL_DCD_HANDSHAKE, SERIAL_RTS_CONTROL, 2048, 512};
    return s;
}

TEST(DcbSettings, EveryMemberReachesItsRequestAndComesBack) {
    const PortSettings current = StartSettings();
    DCB dcb = DcbOfSettings(current);
    EXPECT_EQ(dcb.DCBlength, sizeof(DCB));
    EXPECT_EQ(dcb.fBinary, 1u);
    EXPECT_EQ(dcb.fDtrControl, static_cast<DWORD>(DTR_CONTROL_ENABLE));
    EXPECT_EQ(dcb.fRtsControl, static_cast<DWORD>(RTS_CONTROL_ENABLE));
    EXPECT_EQ(dcb.XonLim, 2048);
    EXPECT_EQ(dcb.EofChar, 0x1A);

    dcb.BaudRate = 115200;
    dcb.ByteSize = 7;
    dcb.Parity = EVENPARITY;
    dcb.fParity = 1;
    dcb.StopBits = TWOSTOPBITS;
    dcb.fOutxCtsFlow = dcb.fOutxDsrFlow = dcb.fDsrSensitivity = dcb.fAbortOnError = 1;
    dcb.fDtrControl = DTR_CONTROL_HANDSHAKE;
    dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
    dcb.fOutX = dcb.fInX = dcb.fErrorChar = dcb.fNull = dcb.fTXContinueOnXoff = 1;
    dcb.XonChar = 0x01;
    dcb.EvtChar = '\n';
    const PortSettings wanted = SettingsOfDcb(dcb, current);
    EXPECT_EQ(wanted.baud.BaudRate, 115200u);
    EXPECT_EQ(wanted.line.WordLength, 7);
    EXPECT_EQ(wanted.line.Parity, EVEN_PARITY);
    EXPECT_EQ(wanted.line.StopBits, STOP_BITS_2);
    // The DCD handshake has no DCB member: SetCommState leaves it as the port has it.
    EXPECT_EQ(wanted.handflow.ControlHandShake, SERIAL_DTR_HANDSHAKE | SERIAL_CTS_HANDSHAKE | SERIAL_DSR_HANDSHAKE |
                                                    SERIAL_DSR_SENSITIVITY | SERIAL_ERROR_ABORT | SERIAL_DCD_HANDSHAKE);
    EXPECT_EQ(wanted.handflow.FlowReplace, SERIAL_RTS_HANDSHAKE | SERIAL_AUTO_TRANSMIT | SERIAL_AUTO_RECEIVE |
                                               SERIAL_ERROR_CHAR | SERIAL_NULL_STRIPPING | SERIAL_XOFF_CONTINUE);
    EXPECT_EQ(wanted.chars.XonChar, 0x01);
    EXPECT_EQ(wanted.chars.EventChar, '\n');
    EXPECT_EQ(wanted.chars.BreakChar, 0x55);  // no DCB member either

    const DCB back = DcbOfSettings(wanted);
    EXPECT_EQ(std::memcmp(&back.BaudRate, &dcb.BaudRate, sizeof(DCB) - offsetof(DCB, BaudRate)), 0);
}

TEST(DcbSettings, RtsToggleAndDisabledLines) {
    DCB dcb = DcbOfSettings(StartSettings());
    dcb.fDtrControl = DTR_CONTROL_DISABLE;
    dcb.fRtsControl = RTS_CONTROL_TOGGLE;
    const PortSettings wanted = SettingsOfDcb(dcb, StartSettings());
    EXPECT_EQ(wanted.handflow.ControlHandShake & SERIAL_DTR_MASK, 0u);
    EXPECT_EQ(wanted.handflow.FlowReplace & SERIAL_RTS_MASK, static_cast<ULONG>(SERIAL_TRANSMIT_TOGGLE));
    EXPECT_EQ(DcbOfSettings(wanted).fRtsControl, static_cast<DWORD>(RTS_CONTROL_TOGGLE));
}

struct DcbString {
    const char* text;
    DWORD baud;
    BYTE parity;
    BYTE data;
    BYTE stop;
    DWORD outX;
    DWORD ctsFlow;
    DWORD dtr;
    DWORD rts;
};

// The start DCB is 4800 E 7 1 with every kind of flow control on, so each field shows.
DCB FlowOnDcb() {
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    dcb.BaudRate = 4800;
    dcb.Parity = EVENPARITY;
    dcb.ByteSize = 7;
    dcb.StopBits = ONESTOPBIT;
    dcb.fOutX = dcb.fInX = dcb.fOutxCtsFlow = dcb.fOutxDsrFlow = 1;
    dcb.fDtrControl = DTR_CONTROL_HANDSHAKE;
    dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
    return dcb;
}

TEST(BuildCommDcb, BothFormsSetWhatTheyNameAndTurnFlowControlOff) {
    constexpr DcbString cases[] = {
        {"96,n,8,1", 9600, NOPARITY, 8, ONESTOPBIT, 0, 0, DTR_CONTROL_ENABLE, RTS_CONTROL_ENABLE},
        {"COM1: 1200,o,7,2,x", 1200, ODDPARITY, 7, TWOSTOPBITS, 1, 0, DTR_CONTROL_ENABLE, RTS_CONTROL_ENABLE},
        {"com12:19,m,5,1.5,p", 19200, MARKPARITY, 5, ONE5STOPBITS, 0, 1, DTR_CONTROL_HANDSHAKE, RTS_CONTROL_HANDSHAKE},
        {"11,S", 110, SPACEPARITY, 7, TWOSTOPBITS, 0, 0, DTR_CONTROL_ENABLE, RTS_CONTROL_ENABLE},
        {"115200,,8", 115200, EVENPARITY, 8, ONESTOPBIT, 0, 0, DTR_CONTROL_ENABLE, RTS_CONTROL_ENABLE},
        {"baud=57600 parity=n data=8 stop=1", 57600, NOPARITY, 8, ONESTOPBIT, 0, 0, DTR_CONTROL_ENABLE,
         RTS_CONTROL_ENABLE},
        {"BAUD=110", 110, EVENPARITY, 7, TWOSTOPBITS, 0, 0, DTR_CONTROL_ENABLE, RTS_CONTROL_ENABLE},
        {"baud=110 stop=1", 110, EVENPARITY, 7, ONESTOPBIT, 0, 0, DTR_CONTROL_ENABLE, RTS_CONTROL_ENABLE},
        {"  parity=e xon=on octs=on dtr=off rts=tg to=on ", 4800, EVENPARITY, 7, ONESTOPBIT, 1, 1,
         DTR_CONTROL_DISABLE, RTS_CONTROL_TOGGLE},
        {"COM3: data=6 dtr=hs rts=hs", 4800, EVENPARITY, 6, ONESTOPBIT, 0, 0, DTR_CONTROL_HANDSHAKE,
         RTS_CONTROL_HANDSHAKE},
    };
    for (const DcbString& c : cases) {
        SCOPED_TRACE(c.text);
        DCB dcb = FlowOnDcb();
        ASSERT_TRUE(BuildCommDCBA(c.text, &dcb));
        EXPECT_EQ(dcb.BaudRate, c.baud);
        EXPECT_EQ(dcb.Parity, c.parity);
        EXPECT_EQ(dcb.ByteSize, c.data);
        EXPECT_EQ(dcb.StopBits, c.stop);
        EXPECT_EQ(dcb.fOutX, c.outX);
        EXPECT_EQ(dcb.fInX, c.outX);
        EXPECT_EQ(dcb.fOutxCtsFlow, c.ctsFlow);
        EXPECT_EQ(dcb.fDtrControl, c.dtr);
        EXPECT_EQ(dcb.fRtsControl, c.rts);
        EXPECT_EQ(dcb.DCBlength, sizeof dcb);
    }
}

TEST(BuildCommDcb, AStringItCannotReadLeavesTheDcbAlone) {
    const char* const bad[] = {
        "",           "   ",          "COM1:",      "fast",          "96,q",         "96,n,9",   "96,n,8,3",
        "96,n,8,1,z", "96,n,8,1,x,1", ",n,8,1",     "baud=fast",     "baud=9600 x",  "data=4",   "dtr=maybe",
        "speed=9600", "baud=",        "4294967296", "96,n,8,1 junk",
    };
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        DCB dcb = FlowOnDcb();
        SetLastError(ERROR_SUCCESS);
        EXPECT_FALSE(BuildCommDCBA(text, &dcb));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        const DCB unchanged = FlowOnDcb();
        EXPECT_EQ(std::memcmp(&dcb, &unchanged, sizeof dcb), 0);
    }
    DCB dcb = FlowOnDcb();
    EXPECT_FALSE(BuildCommDCBA(nullptr, &dcb));
    EXPECT_FALSE(BuildCommDCBA("96,n,8,1", nullptr));
}

}  // namespace
