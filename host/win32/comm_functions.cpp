// The communications functions, each the serial device-control request Windows sends for it.
#include "host/win32/comm_state.h"
#include "host/win32/handle_table.h"
#include "host/win32/last_error.h"
#include "host/win32/machine_host.h"
#include "host/win32/overlapped_io.h"

namespace comx::win32 {
namespace {

template <typename T>
BOOL Get(HANDLE handle, ULONG ioControlCode, T* value) {
    return Control(handle, ioControlCode, nullptr, 0, value, sizeof(T));
}

template <typename T>
BOOL Set(HANDLE handle, ULONG ioControlCode, const T& value) {
    return Control(handle, ioControlCode, &value, sizeof(T), nullptr, 0);
}

BOOL Send(HANDLE handle, ULONG ioControlCode) { return Control(handle, ioControlCode, nullptr, 0, nullptr, 0); }

BOOL GetSettings(HANDLE handle, PortSettings* s) {
    return Get(handle, IOCTL_SERIAL_GET_BAUD_RATE, &s->baud) && Get(handle, IOCTL_SERIAL_GET_LINE_CONTROL, &s->line) &&
           Get(handle, IOCTL_SERIAL_GET_CHARS, &s->chars) && Get(handle, IOCTL_SERIAL_GET_HANDFLOW, &s->handflow);
}

// One settings request of SetCommState; applied with the earlier settings, it puts them back.
struct SettingStep {
    BOOL (*apply)(HANDLE, const PortSettings&);
};

constexpr SettingStep kSettingSteps[] = {
    {[](HANDLE h, const PortSettings& s) { return Set(h, IOCTL_SERIAL_SET_BAUD_RATE, s.baud); }},
    {[](HANDLE h, const PortSettings& s) { return Set(h, IOCTL_SERIAL_SET_LINE_CONTROL, s.line); }},
    {[](HANDLE h, const PortSettings& s) { return Set(h, IOCTL_SERIAL_SET_CHARS, s.chars); }},
    {[](HANDLE h, const PortSettings& s) { return Set(h, IOCTL_SERIAL_SET_HANDFLOW, s.handflow); }},
};

// Error bits of the port's status as ClearCommError reports them.
struct ErrorBit {
    ULONG serial;
    DWORD comm;
};
constexpr ErrorBit kErrorBits[] = {
    {SERIAL_ERROR_QUEUEOVERRUN, CE_RXOVER}, {SERIAL_ERROR_OVERRUN, CE_OVERRUN}, {SERIAL_ERROR_PARITY, CE_RXPARITY},
    {SERIAL_ERROR_FRAMING, CE_FRAME},       {SERIAL_ERROR_BREAK, CE_BREAK},
};

constexpr DWORD kModemStatusBits = MS_CTS_ON | MS_DSR_ON | MS_RING_ON | MS_RLSD_ON;

}  // namespace
}  // namespace comx::win32

using namespace comx::win32;

extern "C" {

BOOL WINAPI SetupComm(HANDLE hFile, DWORD dwInQueue, DWORD dwOutQueue) {
    SERIAL_QUEUE_SIZE size{dwInQueue, dwOutQueue};
    return Set(hFile, IOCTL_SERIAL_SET_QUEUE_SIZE, size);
}

BOOL WINAPI GetCommState(HANDLE hFile, LPDCB lpDCB) {
    if (lpDCB == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    PortSettings settings{};
    if (!GetSettings(hFile, &settings)) return FALSE;
    *lpDCB = DcbOfSettings(settings);
    return TRUE;
}

// A setting the port refuses leaves every setting as it was before the call.
BOOL WINAPI SetCommState(HANDLE hFile, LPDCB lpDCB) {
    if (lpDCB == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    PortSettings before{};
    if (!GetSettings(hFile, &before)) return FALSE;
    const PortSettings wanted = SettingsOfDcb(*lpDCB, before);
    for (size_t i = 0; i < sizeof kSettingSteps / sizeof kSettingSteps[0]; ++i) {
        if (kSettingSteps[i].apply(hFile, wanted)) continue;
        const DWORD error = GetLastError();
        for (size_t undo = i + 1; undo-- > 0;) kSettingSteps[undo].apply(hFile, before);
        return Fail(error);
    }
    return TRUE;
}

BOOL WINAPI GetCommTimeouts(HANDLE hFile, LPCOMMTIMEOUTS lpCommTimeouts) {
    if (lpCommTimeouts == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    SERIAL_TIMEOUTS t{};
    if (!Get(hFile, IOCTL_SERIAL_GET_TIMEOUTS, &t)) return FALSE;
    *lpCommTimeouts = {t.ReadIntervalTimeout, t.ReadTotalTimeoutMultiplier, t.ReadTotalTimeoutConstant,
                       t.WriteTotalTimeoutMultiplier, t.WriteTotalTimeoutConstant};
    return TRUE;
}

BOOL WINAPI SetCommTimeouts(HANDLE hFile, LPCOMMTIMEOUTS lpCommTimeouts) {
    if (lpCommTimeouts == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    const COMMTIMEOUTS& c = *lpCommTimeouts;
    SERIAL_TIMEOUTS t{c.ReadIntervalTimeout, c.ReadTotalTimeoutMultiplier, c.ReadTotalTimeoutConstant,
                      c.WriteTotalTimeoutMultiplier, c.WriteTotalTimeoutConstant};
    return Set(hFile, IOCTL_SERIAL_SET_TIMEOUTS, t);
}

BOOL WINAPI GetCommMask(HANDLE hFile, LPDWORD lpEvtMask) {
    if (lpEvtMask == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    ULONG mask = 0;
    if (!Get(hFile, IOCTL_SERIAL_GET_WAIT_MASK, &mask)) return FALSE;
    *lpEvtMask = mask;
    return TRUE;
}

BOOL WINAPI SetCommMask(HANDLE hFile, DWORD dwEvtMask) {
    const ULONG mask = dwEvtMask;
    return Set(hFile, IOCTL_SERIAL_SET_WAIT_MASK, mask);
}

BOOL WINAPI WaitCommEvent(HANDLE hFile, LPDWORD lpEvtMask, LPOVERLAPPED lpOverlapped) {
    if (lpEvtMask == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    auto port = LookUpPort(hFile);
    if (port == nullptr) return FALSE;
    static_assert(sizeof(DWORD) == sizeof(ULONG), "the event mask is the request's output as it stands");
    DWORD transferred = 0;
    return Issue(port, emu::io::DeviceControlRequest(IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, lpEvtMask, sizeof(ULONG)),
                 lpOverlapped, &transferred);
}

BOOL WINAPI ClearCommError(HANDLE hFile, LPDWORD lpErrors, LPCOMSTAT lpStat) {
    SERIAL_STATUS status{};
    if (!Get(hFile, IOCTL_SERIAL_GET_COMMSTATUS, &status)) return FALSE;
    if (lpErrors != nullptr) {
        DWORD errors = 0;
        for (const ErrorBit& bit : kErrorBits) {
            if (status.Errors & bit.serial) errors |= bit.comm;
        }
        *lpErrors = errors;
    }
    if (lpStat != nullptr) {
        COMSTAT stat{};
        const ULONG hold = status.HoldReasons;
        stat.fCtsHold = (hold & SERIAL_TX_WAITING_FOR_CTS) != 0;
        stat.fDsrHold = (hold & SERIAL_TX_WAITING_FOR_DSR) != 0;
        stat.fRlsdHold = (hold & SERIAL_TX_WAITING_FOR_DCD) != 0;
        stat.fXoffHold = (hold & SERIAL_TX_WAITING_FOR_XON) != 0;
        stat.fXoffSent = (hold & SERIAL_TX_WAITING_XOFF_SENT) != 0;
        stat.fEof = status.EofReceived != FALSE;
        stat.fTxim = status.WaitForImmediate != FALSE;
        stat.cbInQue = status.AmountInInQueue;
        stat.cbOutQue = status.AmountInOutQueue;
        *lpStat = stat;
    }
    return TRUE;
}

BOOL WINAPI PurgeComm(HANDLE hFile, DWORD dwFlags) {
    const ULONG flags = dwFlags;
    return Set(hFile, IOCTL_SERIAL_PURGE, flags);
}

BOOL WINAPI EscapeCommFunction(HANDLE hFile, DWORD dwFunc) {
    static constexpr ULONG kEscapeRequests[] = {
        IOCTL_SERIAL_SET_XOFF, IOCTL_SERIAL_SET_XON,       IOCTL_SERIAL_SET_RTS,      IOCTL_SERIAL_CLR_RTS,
        IOCTL_SERIAL_SET_DTR,  IOCTL_SERIAL_CLR_DTR,       IOCTL_SERIAL_RESET_DEVICE, IOCTL_SERIAL_SET_BREAK_ON,
        IOCTL_SERIAL_SET_BREAK_OFF,
    };
    static_assert(sizeof kEscapeRequests / sizeof kEscapeRequests[0] == CLRBREAK - SETXOFF + 1, "SETXOFF to CLRBREAK");
    if (LookUpPort(hFile) == nullptr) return FALSE;
    if (dwFunc < SETXOFF || dwFunc > CLRBREAK) return Fail(ERROR_INVALID_PARAMETER);
    return Send(hFile, kEscapeRequests[dwFunc - SETXOFF]);
}

BOOL WINAPI SetCommBreak(HANDLE hFile) { return Send(hFile, IOCTL_SERIAL_SET_BREAK_ON); }

BOOL WINAPI ClearCommBreak(HANDLE hFile) { return Send(hFile, IOCTL_SERIAL_SET_BREAK_OFF); }

BOOL WINAPI GetCommModemStatus(HANDLE hFile, LPDWORD lpModemStat) {
    if (lpModemStat == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    ULONG status = 0;
    if (!Get(hFile, IOCTL_SERIAL_GET_MODEMSTATUS, &status)) return FALSE;
    *lpModemStat = status & kModemStatusBits;
    return TRUE;
}

BOOL WINAPI GetCommProperties(HANDLE hFile, LPCOMMPROP lpCommProp) {
    if (lpCommProp == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    SERIAL_COMMPROP p{};
    if (!Get(hFile, IOCTL_SERIAL_GET_PROPERTIES, &p)) return FALSE;
    COMMPROP c{};
    c.wPacketLength = p.PacketLength;
    c.wPacketVersion = p.PacketVersion;
    c.dwServiceMask = p.ServiceMask;
    c.dwReserved1 = p.Reserved1;
    c.dwMaxTxQueue = p.MaxTxQueue;
    c.dwMaxRxQueue = p.MaxRxQueue;
    c.dwMaxBaud = p.MaxBaud;
    c.dwProvSubType = p.ProvSubType;
    c.dwProvCapabilities = p.ProvCapabilities;
    c.dwSettableParams = p.SettableParams;
    c.dwSettableBaud = p.SettableBaud;
    c.wSettableData = p.SettableData;
    c.wSettableStopParity = p.SettableStopParity;
    c.dwCurrentTxQueue = p.CurrentTxQueue;
    c.dwCurrentRxQueue = p.CurrentRxQueue;
    c.dwProvSpec1 = p.ProvSpec1;
    c.dwProvSpec2 = p.ProvSpec2;
    c.wcProvChar[0] = p.ProvChar[0];
    *lpCommProp = c;
    return TRUE;
}

BOOL WINAPI TransmitCommChar(HANDLE hFile, char cChar) {
    const UCHAR c = static_cast<UCHAR>(cChar);
    return Set(hFile, IOCTL_SERIAL_IMMEDIATE_CHAR, c);
}

}
