// A circular byte buffer in which every slot can hold data: a full ring holds Size bytes.
// ReadPtr is the oldest byte held and WritePtr the newest; when empty both point at the slot the
// next byte will take. Used only under the port's ServiceLock.
#pragma once

#include "platform/kernel.h"

struct ByteRing {
    PUCHAR Base;
    ULONG Size;
    PUCHAR ReadPtr;
    PUCHAR WritePtr;
    ULONG Count;
};

// Stores bytes in order until the ring is full; returns how many were stored.
ULONG RingPut(ByteRing* Ring, const UCHAR* Data, ULONG Length);
// Takes up to Maximum bytes, oldest first; returns how many were taken.
ULONG RingGet(ByteRing* Ring, PUCHAR Buffer, ULONG Maximum);
// Empties the ring onto its storage (Storage may be the ring's own Base).
void RingReset(ByteRing* Ring, PUCHAR Storage, ULONG Size);
