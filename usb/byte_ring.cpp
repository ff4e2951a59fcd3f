#include "usb/byte_ring.h"

namespace {

PUCHAR NextSlot(const ByteRing* Ring, PUCHAR Slot) {
    return Slot == Ring->Base + Ring->Size - 1 ? Ring->Base : Slot + 1;
}

BOOLEAN HoldsSlot(const ByteRing* Ring, PUCHAR Slot) { return Slot >= Ring->Base && Slot < Ring->Base + Ring->Size; }

// Count agrees with the pointers: an empty ring has both on one slot, otherwise the bytes held
// run from ReadPtr to WritePtr inclusive, wrapping at the end of the storage.
BOOLEAN CountMatchesPointers(const ByteRing* Ring) {
    if (Ring->Count > Ring->Size || !HoldsSlot(Ring, Ring->ReadPtr) || !HoldsSlot(Ring, Ring->WritePtr)) return FALSE;
    if (Ring->Count == 0) return Ring->ReadPtr == Ring->WritePtr;
    const ULONG span = static_cast<ULONG>((Ring->WritePtr - Ring->ReadPtr + Ring->Size) % Ring->Size);
    return span + 1 == Ring->Count;
}

}  // namespace

ULONG RingPut(ByteRing* Ring, const UCHAR* Data, ULONG Length) {
    NT_ASSERT(CountMatchesPointers(Ring));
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
    NT_ASSERT(CountMatchesPointers(Ring));
    return stored;
}

ULONG RingGet(ByteRing* Ring, PUCHAR Buffer, ULONG Maximum) {
    NT_ASSERT(CountMatchesPointers(Ring));
    ULONG taken = 0;
    while (Ring->Count != 0 && taken < Maximum) {
        Buffer[taken++] = *Ring->ReadPtr;
        Ring->Count--;
        // After the last byte held, ReadPtr stays: it is where the next byte will go.
        if (Ring->Count != 0) Ring->ReadPtr = NextSlot(Ring, Ring->ReadPtr);
    }
    NT_ASSERT(CountMatchesPointers(Ring));
    return taken;
}

void RingReset(ByteRing* Ring, PUCHAR Storage, ULONG Size) {
    NT_ASSERT(Storage != NULL && Size != 0);
    // Emptying onto the same storage leaves the storage fields unwritten: the transmit side reads
    // the ring's size without the lock.
    if (Ring->Base != Storage) Ring->Base = Storage;
    if (Ring->Size != Size) Ring->Size = Size;
    Ring->ReadPtr = Storage;
    Ring->WritePtr = Storage;
    Ring->Count = 0;
}
