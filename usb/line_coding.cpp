/*
 * Translates between an LCR byte and the line coding with masks and one parity table that serves
 * both directions. The rate has no place in the LCR, so it is written separately. LCR bits 6 and 7
 * are ignored on the way in and zero on the way out; FetchLineCoding merges the old ones back.
 */
#include "usb/line_coding.h"

namespace {

constexpr UCHAR LcrWordLengthMask = 0x03;
constexpr UCHAR LcrExtraStopBits = 0x04;
constexpr UCHAR LcrParityMask = 0x38;
constexpr UCHAR LowestDataBits = 5;

// bParityType 0 to 4 as LCR parity bits.
constexpr UCHAR ParityLcrBits[] = {0x00, 0x08, 0x18, 0x28, 0x38};
constexpr UCHAR NoParityType = 0xFF;

UCHAR ParityTypeOfLcr(UCHAR Lcr) {
    for (UCHAR type = 0; type < sizeof(ParityLcrBits); ++type) {
        if ((Lcr & LcrParityMask) == ParityLcrBits[type]) return type;
    }
    return NoParityType;
}

}  // namespace

void SetLineCodingRate(PUCHAR LineCoding, ULONG BitsPerSecond) {
    for (ULONG i = 0; i < sizeof(ULONG); ++i) {
        // Lowest byte first: 115200 is 0x0001C200 and is stored as 00 C2 01 00.
        LineCoding[LineCodingRateOffset + i] = static_cast<UCHAR>(BitsPerSecond >> (8 * i));
    }
}

void LcrToLineCoding(UCHAR Lcr, PUCHAR LineCoding) {
    const UCHAR parity = ParityTypeOfLcr(Lcr);
    if (parity != NoParityType) LineCoding[LineCodingParityOffset] = parity;
    const UCHAR dataBits = static_cast<UCHAR>((Lcr & LcrWordLengthMask) + LowestDataBits);
    LineCoding[LineCodingDataBitsOffset] = dataBits;
    UCHAR charFormat = 0;
    // The same bit means 1.5 stop bits with 5 data bits and 2 otherwise: 0x04 gives format 1, 0x07
    // gives format 2.
    if (Lcr & LcrExtraStopBits) charFormat = dataBits == LowestDataBits ? 1 : 2;
    LineCoding[LineCodingCharFormatOffset] = charFormat;
}

UCHAR LineCodingToLcr(const UCHAR* LineCoding) {
    UCHAR lcr = 0;
    const UCHAR parity = LineCoding[LineCodingParityOffset];
    if (parity >= 1 && parity < sizeof(ParityLcrBits)) lcr |= ParityLcrBits[parity];
    const UCHAR charFormat = LineCoding[LineCodingCharFormatOffset];
    if (charFormat == 1 || charFormat == 2) lcr |= LcrExtraStopBits;
    const UCHAR dataBits = LineCoding[LineCodingDataBitsOffset];
    // 8 data bits give 3; 5 or an unsupported count such as 16 leaves 0, which is 5 bits.
    if (dataBits >= 6 && dataBits <= 8) lcr |= static_cast<UCHAR>(dataBits - LowestDataBits);
    return lcr;
}
