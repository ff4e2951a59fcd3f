// Completion of a current request by whichever of its holders lets go of it last. Each holder
// owns one bit of the request's reference word, the fourth parameter word of its current stack
// location; the kind's starter clears the word before it sets any bit.
#pragma once

#include "driver/port_extension.h"
#include "serial/queue_discipline.h"

constexpr ULONG_PTR RefInterruptSide = 0x01;
constexpr ULONG_PTR RefCancelRoutine = 0x02;
constexpr ULONG_PTR RefTotalTimer = 0x04;
constexpr ULONG_PTR RefIntervalTimer = 0x08;
constexpr ULONG_PTR RefWriteStarted = 0x10;
constexpr ULONG_PTR RefBitsAll =
    RefInterruptSide | RefCancelRoutine | RefTotalTimer | RefIntervalTimer | RefWriteStarted;

// Withdraws the current request from the interrupt side, if that side still has it, and clears
// RefInterruptSide then. Runs under the cancel spin lock and takes the ServiceLock itself.
typedef VOID (*TakeBackRoutine)(PortExtension* Port);

inline ULONG_PTR RefBits(PIRP Irp) {
    return reinterpret_cast<ULONG_PTR>(IoGetCurrentIrpStackLocation(Irp)->Parameters.Others.Argument4);
}

inline VOID SetRefBits(PIRP Irp, ULONG_PTR Bits) {
    NT_ASSERT((Bits & ~RefBitsAll) == 0);
    IoGetCurrentIrpStackLocation(Irp)->Parameters.Others.Argument4 = reinterpret_cast<PVOID>(Bits);
}

inline VOID AddRefBits(PIRP Irp, ULONG_PTR Bits) { SetRefBits(Irp, RefBits(Irp) | Bits); }
inline VOID ClearRefBits(PIRP Irp, ULONG_PTR Bits) { SetRefBits(Irp, RefBits(Irp) & ~Bits); }

// Entered holding the cancel spin lock acquired at CancelIrql; always releases it. Drops
// RefBitsToDrop, takes the request back from the interrupt side (TakeBack), removes its cancel
// routine and stops its timers; when no holder is left, completes it with Status (0 bytes for
// STATUS_CANCELLED) and, with Advance, starts the next request of the queue. TakeBack,
// IntervalTimer, TotalTimer, Queue, Starter and Advance may each be NULL.
VOID SettleCurrent(PortExtension* Port, TakeBackRoutine TakeBack, KIRQL CancelIrql, NTSTATUS Status, PIRP* CurrentSlot,
                   PLIST_ENTRY Queue, PKTIMER IntervalTimer, PKTIMER TotalTimer, RequestStarter Starter,
                   QueueAdvanceRoutine Advance, ULONG_PTR RefBitsToDrop);
// Removes the cancel routine and cancels the timers of the current request, clearing the bit of
// each holder removed. A timer whose DPC is queued already keeps its bit: the DPC settles.
VOID DropCurrentRefs(PIRP* CurrentSlot, PKTIMER IntervalTimer, PKTIMER TotalTimer, PortExtension* Port);
