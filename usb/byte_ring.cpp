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

// Copies Length bytes into the storage from Slot on, wrapping at its end; the slot of the last.
PUCHAR CopyIn(ByteRing* Ring, PUCHAR Slot, const UCHAR* Data, ULONG Length) {
    const ULONG offset = static_cast<ULONG>(Slot - Ring->Base);
    const ULONG run = Length < Ring->Size - offset ? Length : Ring->Size - offset;
    RtlCopyMemory(Slot, Data, run);
    RtlCopyMemory(Ring->Base, Data + run, Length - run);
    return Ring->Base + (offset + Length - 1) % Ring->Size;
}

// Copies Length bytes out of the storage from Slot on, wrapping at its end; the slot after the last.
PUCHAR CopyOut(const ByteRing* Ring, PUCHAR Slot, PUCHAR Buffer, ULONG Length) {
    const ULONG offset = static_cast<ULONG>(Slot - Ring->Base);
    const ULONG run = Length < Ring->Size - offset ? Length : Ring->Size - offset;
    RtlCopyMemory(Buffer, Slot, run);
    RtlCopyMemory(Buffer + run, Ring->Base, Length - run);
    return Ring->Base + (offset + Length) % Ring->Size;
}

}  // namespace

ULONG RingPut(ByteRing* Ring, const UCHAR* Data, ULONG Length) {
    NT_ASSERT(CountMatchesPointers(Ring));
    const ULONG room = Ring->Size - Ring->Count;
    const ULONG stored = Length < room ? Length : room;
    if (stored != 0) {
        // Into an empty ring the first byte goes where both pointers rest.
        PUCHAR first = Ring->Count == 0 ? Ring->WritePtr : NextSlot(Ring, Ring->WritePtr);
        Ring->WritePtr = CopyIn(Ring, first, Data, stored);
        Ring->Count += stored;
    }
    NT_ASSERT(CountMatchesPointers(Ring));
    return stored;
}

ULONG RingGet(ByteRing* Ring, PUCHAR Buffer, ULONG Maximum) {
    NT_ASSERT(CountMatchesPointers(Ring));
    const ULONG taken = Ring->Count < Maximum ? Ring->Count : Maximum;
    if (taken != 0) {
        PUCHAR next = CopyOut(Ring, Ring->ReadPtr, Buffer, taken);
        Ring->Count -= taken;
        // After the last byte held, ReadPtr stays on it (with WritePtr): the next byte goes there.
        Ring->ReadPtr = Ring->Count != 0 ? next : Ring->WritePtr;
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
