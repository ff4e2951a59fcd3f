// The CDC-ACM line coding, 7 bytes in wire order, and its mapping to and from the line control
// register of the emulated 16550.
#pragma once

#include "platform/kernel.h"

// Byte offsets: dwDTERate (little-endian bits per second), bCharFormat (0 = 1 stop bit, 1 = 1.5,
// 2 = 2), bParityType (0 none, 1 odd, 2 even, 3 mark, 4 space), bDataBits (5 to 8).
constexpr ULONG LineCodingRateOffset = 0;
constexpr ULONG LineCodingCharFormatOffset = 4;
constexpr ULONG LineCodingParityOffset = 5;
constexpr ULONG LineCodingDataBitsOffset = 6;

void SetLineCodingRate(PUCHAR LineCoding, ULONG BitsPerSecond);
// Word length, stop bits and parity of Lcr into LineCoding; the rate stays. The three LCR parity
// patterns without a 16550 meaning (0x10, 0x20, 0x30) leave the parity as it was.
void LcrToLineCoding(UCHAR Lcr, PUCHAR LineCoding);
// The LCR bits 0-5 that LineCoding describes.
UCHAR LineCodingToLcr(const UCHAR* LineCoding);
