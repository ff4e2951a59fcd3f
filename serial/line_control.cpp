#include "serial/line_control.h"

#include "serial/irql_spin_lock.h"
#include "usb/uart_registers.h"

namespace {

constexpr UCHAR WordLengthMin = 5;
constexpr UCHAR WordLengthMax = 8;

// The LCR parity patterns of NO_PARITY to SPACE_PARITY, in that order.
constexpr UCHAR ParityBits[] = {0x00, 0x08, 0x18, 0x28, 0x38};
static_assert(sizeof(ParityBits) == SPACE_PARITY + 1, "one pattern for each published parity");

}  // namespace

BOOLEAN EncodeLineControl(const SERIAL_LINE_CONTROL& LineControl, UCHAR* LcrBits, UCHAR* DataBitsMask) {
    const UCHAR length = LineControl.WordLength;
    if (length < WordLengthMin || length > WordLengthMax) return FALSE;
    if (LineControl.Parity >= sizeof(ParityBits)) return FALSE;

    UCHAR stop = 0;
    switch (LineControl.StopBits) {
    case STOP_BIT_1:
        break;
    case STOP_BITS_1_5:
        if (length != WordLengthMin) return FALSE;
        stop = LcrExtraStopBits;
        break;
    case STOP_BITS_2:
        if (length == WordLengthMin) return FALSE;
        stop = LcrExtraStopBits;
        break;
    default:
        return FALSE;
    }

    const UCHAR dataBits = static_cast<UCHAR>(length - WordLengthMin);
    *LcrBits = static_cast<UCHAR>(stop | ParityBits[LineControl.Parity] | dataBits);
    *DataBitsMask = static_cast<UCHAR>(0xFF >> (WordLengthMax - length));
    NT_ASSERT((*LcrBits & ~(LcrWordLengthMask | LcrExtraStopBits | LcrParityMask)) == 0);
    return TRUE;
}

SERIAL_LINE_CONTROL DecodeLineControl(UCHAR Lcr) {
    SERIAL_LINE_CONTROL lineControl{};
    lineControl.WordLength = static_cast<UCHAR>(WordLengthMin + (Lcr & LcrWordLengthMask));
    // 0x10, 0x20 and 0x30 have no 16550 meaning; the device's line coding never gives them.
    lineControl.Parity = NO_PARITY;
    for (UCHAR parity = 0; parity < sizeof(ParityBits); ++parity) {
        if ((Lcr & LcrParityMask) == ParityBits[parity]) lineControl.Parity = parity;
    }
    lineControl.StopBits = STOP_BIT_1;
    if (Lcr & LcrExtraStopBits) lineControl.StopBits = lineControl.WordLength == WordLengthMin ? STOP_BITS_1_5 : STOP_BITS_2;
    return lineControl;
}

NTSTATUS SetLineControl(PortExtension* Port, const SERIAL_LINE_CONTROL& LineControl) {
    NT_ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
    UCHAR bits;
    UCHAR dataBitsMask;
    if (!EncodeLineControl(LineControl, &bits, &dataBitsMask)) return STATUS_INVALID_PARAMETER;

    // The service routine masks received bytes with DataBitsMask.
    const KIRQL irql = AcquireSpinLockForIrql(&Port->ServiceLock);
    Port->LineSettings = static_cast<UCHAR>((Port->LineSettings & LcrBreak) | bits);
    Port->DataBitsMask = dataBitsMask;
    const UCHAR lcr = Port->LineSettings;
    ReleaseSpinLockForIrql(&Port->ServiceLock, irql);
    // The write may send SET_LINE_CODING and wait for it, which the lock does not allow.
    WriteLcr(Port, lcr);
    return STATUS_SUCCESS;
}

SERIAL_LINE_CONTROL GetLineControl(PortExtension* Port) {
    NT_ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
    // Taking the line coding back is a request to the device, made before the lock is taken.
    const UCHAR lcr = ReadLcr(Port);
    const KIRQL irql = AcquireSpinLockForIrql(&Port->ServiceLock);
    Port->LineSettings = lcr;
    ReleaseSpinLockForIrql(&Port->ServiceLock, irql);
    return DecodeLineControl(lcr);
}
