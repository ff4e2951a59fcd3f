#include "usb/byte_ring.h"

namespace {

PUCHAR NextSlot(const ByteRing* Ring, PUCHAR Slot) {
    return Slot == Ring->Base + Ring->Size - 1 ? Ring->Base : Slot + 1;
}

}  // namespace

ULONG RingPut(ByteRing* Ring, const UCHAR* Data, ULONG Length) {
    const bool wasEmpty = Ring->Count == 0;
    ULONG stored = 0;
    while (stored < Length) {
        PUCHAR slot = Ring->WritePtr;
        if (!(wasEmpty && stored == 0)) {
            slot = NextSlot(Ring, Ring->WritePtr);
            if (slot == Ring->ReadPtr) break;
        }
        *slot = Data[stored];
        Ring->WritePtr = slot;
        Ring->Count++;
        stored++;
    }
    return stored;
}

ULONG RingGet(ByteRing* Ring, PUCHAR Buffer, ULONG Maximum) {
    ULONG taken = 0;
    while (Ring->Count != 0 && taken < Maximum) {
        Buffer[taken++] = *Ring->ReadPtr;
        Ring->Count--;
        // After the last byte held, ReadPtr stays: it is where the next byte will go.
        if (Ring->Count != 0) Ring->ReadPtr = NextSlot(Ring, Ring->ReadPtr);
    }
    return taken;
}

void RingReset(ByteRing* Ring, PUCHAR Storage, ULONG Size) {
    Ring->Base = Storage;
    Ring->Size = Size;
    Ring->ReadPtr = Storage;
    Ring->WritePtr = Storage;
    Ring->Count = 0;
}
