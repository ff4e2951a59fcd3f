#include "host/win32/comm_state.h"

namespace comx::win32 {
namespace {

// The handshake bits a DCB speaks for; a port's others are left alone by SetCommState.
constexpr ULONG kDcbControlBits = SERIAL_DTR_MASK | SERIAL_CTS_HANDSHAKE | SERIAL_DSR_HANDSHAKE |
                                  SERIAL_DSR_SENSITIVITY | SERIAL_ERROR_ABORT;
constexpr ULONG kDcbFlowBits = SERIAL_AUTO_TRANSMIT | SERIAL_AUTO_RECEIVE | SERIAL_ERROR_CHAR | SERIAL_NULL_STRIPPING |
                               SERIAL_RTS_MASK | SERIAL_XOFF_CONTINUE;

// The fourth value of the two bits has no meaning; it goes to the port as it stands, which
// refuses it.
ULONG DtrBits(DWORD control) {
    switch (control) {
        case DTR_CONTROL_DISABLE: return 0;
        case DTR_CONTROL_ENABLE: return SERIAL_DTR_CONTROL;
        case DTR_CONTROL_HANDSHAKE: return SERIAL_DTR_HANDSHAKE;
        default: return SERIAL_DTR_MASK;
    }
}

ULONG RtsBits(DWORD control) {
    switch (control) {
        case RTS_CONTROL_ENABLE: return SERIAL_RTS_CONTROL;
        case RTS_CONTROL_HANDSHAKE: return SERIAL_RTS_HANDSHAKE;
        case RTS_CONTROL_TOGGLE: return SERIAL_TRANSMIT_TOGGLE;
        default: return 0;
    }
}

DWORD DtrControl(ULONG controlHandShake) {
    switch (controlHandShake & SERIAL_DTR_MASK) {
        case SERIAL_DTR_CONTROL: return DTR_CONTROL_ENABLE;
        case SERIAL_DTR_HANDSHAKE: return DTR_CONTROL_HANDSHAKE;
        default: return DTR_CONTROL_DISABLE;
    }
}

DWORD RtsControl(ULONG flowReplace) {
    switch (flowReplace & SERIAL_RTS_MASK) {
        case SERIAL_RTS_CONTROL: return RTS_CONTROL_ENABLE;
        case SERIAL_RTS_HANDSHAKE: return RTS_CONTROL_HANDSHAKE;
        case SERIAL_TRANSMIT_TOGGLE: return RTS_CONTROL_TOGGLE;
        default: return RTS_CONTROL_DISABLE;
    }
}

}  // namespace

DCB DcbOfSettings(const PortSettings& s) {
    DCB dcb{};
    dcb.DCBlength = sizeof(DCB);
    dcb.BaudRate = s.baud.BaudRate;
    dcb.fBinary = TRUE;
    dcb.fParity = s.line.Parity != NO_PARITY;
    const ULONG control = s.handflow.ControlHandShake;
    const ULONG flow = s.handflow.FlowReplace;
    dcb.fOutxCtsFlow = (control & SERIAL_CTS_HANDSHAKE) != 0;
    dcb.fOutxDsrFlow = (control & SERIAL_DSR_HANDSHAKE) != 0;
    dcb.fDtrControl = DtrControl(control);
    dcb.fDsrSensitivity = (control & SERIAL_DSR_SENSITIVITY) != 0;
    dcb.fAbortOnError = (control & SERIAL_ERROR_ABORT) != 0;
    dcb.fTXContinueOnXoff = (flow & SERIAL_XOFF_CONTINUE) != 0;
    dcb.fOutX = (flow & SERIAL_AUTO_TRANSMIT) != 0;
    dcb.fInX = (flow & SERIAL_AUTO_RECEIVE) != 0;
    dcb.fErrorChar = (flow & SERIAL_ERROR_CHAR) != 0;
    dcb.fNull = (flow & SERIAL_NULL_STRIPPING) != 0;
    dcb.fRtsControl = RtsControl(flow);
    dcb.XonLim = static_cast<WORD>(s.handflow.XonLimit);
    dcb.XoffLim = static_cast<WORD>(s.handflow.XoffLimit);
    dcb.ByteSize = s.line.WordLength;
    dcb.Parity = s.line.Parity;
    dcb.StopBits = s.line.StopBits;
    dcb.XonChar = static_cast<char>(s.chars.XonChar);
    dcb.XoffChar = static_cast<char>(s.chars.XoffChar);
    dcb.ErrorChar = static_cast<char>(s.chars.ErrorChar);
    dcb.EofChar = static_cast<char>(s.chars.EofChar);
    dcb.EvtChar = static_cast<char>(s.chars.EventChar);
    return dcb;
}

PortSettings SettingsOfDcb(const DCB& dcb, const PortSettings& current) {
    PortSettings s = current;
    s.baud.BaudRate = dcb.BaudRate;
    s.line.WordLength = dcb.ByteSize;
    s.line.Parity = dcb.Parity;
    s.line.StopBits = dcb.StopBits;
    s.chars.XonChar = static_cast<UCHAR>(dcb.XonChar);
    s.chars.XoffChar = static_cast<UCHAR>(dcb.XoffChar);
    s.chars.ErrorChar = static_cast<UCHAR>(dcb.ErrorChar);
    s.chars.EofChar = static_cast<UCHAR>(dcb.EofChar);
    s.chars.EventChar = static_cast<UCHAR>(dcb.EvtChar);

    ULONG control = current.handflow.ControlHandShake & ~kDcbControlBits;
    control |= DtrBits(dcb.fDtrControl);
    if (dcb.fOutxCtsFlow) control |= SERIAL_CTS_HANDSHAKE;
    if (dcb.fOutxDsrFlow) control |= SERIAL_DSR_HANDSHAKE;
    if (dcb.fDsrSensitivity) control |= SERIAL_DSR_SENSITIVITY;
    if (dcb.fAbortOnError) control |= SERIAL_ERROR_ABORT;
    ULONG flow = current.handflow.FlowReplace & ~kDcbFlowBits;
    flow |= RtsBits(dcb.fRtsControl);
    if (dcb.fOutX) flow |= SERIAL_AUTO_TRANSMIT;
    if (dcb.fInX) flow |= SERIAL_AUTO_RECEIVE;
    if (dcb.fErrorChar) flow |= SERIAL_ERROR_CHAR;
    if (dcb.fNull) flow |= SERIAL_NULL_STRIPPING;
    if (dcb.fTXContinueOnXoff) flow |= SERIAL_XOFF_CONTINUE;
    s.handflow.ControlHandShake = control;
    s.handflow.FlowReplace = flow;
    s.handflow.XonLimit = dcb.XonLim;
    s.handflow.XoffLimit = dcb.XoffLim;
    return s;
}

}  // namespace comx::win32
