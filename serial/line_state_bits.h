// The bit meanings shared by the service routine, the status services and flow control: why
// transmission or reception is held, and the line status bits the interrupt side looks at.
#pragma once

#include "platform/kernel.h"
#include "platform/serial.h"

// TxHoldReasons
constexpr ULONG TxHoldCts = 0x01;    // CTS low with SERIAL_CTS_HANDSHAKE
constexpr ULONG TxHoldDsr = 0x02;    // DSR low with SERIAL_DSR_HANDSHAKE
constexpr ULONG TxHoldDcd = 0x04;    // DCD low with SERIAL_DCD_HANDSHAKE
constexpr ULONG TxHoldXoff = 0x08;   // an XOFF received or sent, or IOCTL_SERIAL_SET_XOFF
constexpr ULONG TxHoldBreak = 0x10;  // a break in progress
constexpr ULONG TxHoldModemLines = TxHoldCts | TxHoldDsr | TxHoldDcd;

// RxHoldReasons
constexpr ULONG RxHoldDtr = 0x01;      // DTR lowered for SERIAL_DTR_HANDSHAKE
constexpr ULONG RxHoldXoffSent = 0x02; // XOFF sent for SERIAL_AUTO_RECEIVE
constexpr ULONG RxHoldRts = 0x04;      // RTS lowered for receive flow control
constexpr ULONG RxHoldDsr = 0x08;      // DSR low while SERIAL_DSR_SENSITIVITY is set

constexpr UCHAR LsrThre = 0x20;
// Every line status bit but data ready and the two transmitter-empty bits.
constexpr UCHAR LsrErrorMask = 0x9E;
// The errors reported as SERIAL_EV_ERR: overrun, parity and framing.
constexpr UCHAR LsrCharacterErrors = 0x0E;

inline BOOLEAN TransmitToggling(const SERIAL_HANDFLOW& Handflow) {
    return (Handflow.FlowReplace & SERIAL_RTS_MASK) == SERIAL_TRANSMIT_TOGGLE;
}
