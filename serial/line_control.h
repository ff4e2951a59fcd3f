// The serial line control (word length, parity, stop bits) and the line control byte of the
// emulated 16550 that carries it.
#pragma once

#include "driver/port_extension.h"

// LineSettings and the emulated LCR
constexpr UCHAR LcrWordLengthMask = 0x03;  // word length minus 5
constexpr UCHAR LcrExtraStopBits = 0x04;
constexpr UCHAR LcrParityMask = 0x38;
constexpr UCHAR LcrBreak = 0x40;

// The LCR bits of a line control and the mask of its data bits; FALSE for a word length, parity
// or stop-bit count the line cannot have (1.5 stop bits only with 5 data bits, 2 never with 5).
BOOLEAN EncodeLineControl(const SERIAL_LINE_CONTROL& LineControl, UCHAR* LcrBits, UCHAR* DataBitsMask);
// The line control an LCR byte describes.
SERIAL_LINE_CONTROL DecodeLineControl(UCHAR Lcr);

// Takes a valid line control into LineSettings and DataBitsMask, keeping a break in force, and
// writes the emulated LCR, which sends a changed line coding to the device. PASSIVE_LEVEL.
NTSTATUS SetLineControl(PortExtension* Port, const SERIAL_LINE_CONTROL& LineControl);
// The line control in force on the device: the line coding is taken back from it first, and
// LineSettings follows it. PASSIVE_LEVEL.
SERIAL_LINE_CONTROL GetLineControl(PortExtension* Port);
