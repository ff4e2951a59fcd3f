// The current IRQL of each thread, raised and lowered with checks; lowering below DISPATCH_LEVEL
// runs the DPCs queued to the thread's processor.
#include "emu/kernel/core.h"
#include "emu/kernel/describe.h"
#include "emu/verifier/verifier.h"

using namespace emu::kernel;

extern "C" KIRQL NTAPI KeGetCurrentIrql(VOID) { return Self("KeGetCurrentIrql").irql.load(); }

extern "C" KIRQL FASTCALL KfRaiseIrql(KIRQL NewIrql) {
    EmuThread& self = Self("KfRaiseIrql");
    KIRQL old = self.irql.load();
    // Raising to the same level is accepted. After a report the level is still set as asked, if
    // Report returns.
    if (NewIrql < old) {
        emu::verifier::Report("IrqlRaisedToLower", "raise from " + IrqlName(old) + " to " + IrqlName(NewIrql),
                              CalledFrom("KfRaiseIrql", __builtin_return_address(0)));
    }
    SetIrql(self, NewIrql);
    // The caller hands this value back to KfLowerIrql to undo the raise.
    return old;
}

extern "C" VOID FASTCALL KfLowerIrql(KIRQL NewIrql) {
    EmuThread& self = Self("KfLowerIrql");
    KIRQL old = self.irql.load();
    if (NewIrql > old) {
        emu::verifier::Report("IrqlLoweredToHigher", "lower from " + IrqlName(old) + " to " + IrqlName(NewIrql),
                              CalledFrom("KfLowerIrql", __builtin_return_address(0)));
    }
    // The new level may let DPCs queued to this processor run, so they can finish before the
    // caller continues.
    SetIrql(self, NewIrql);
}

// The count belongs to the calling thread, so a test takes it before and after a call and
// compares.
uint64_t emu::RaisesToDispatchLevel() { return Self("RaisesToDispatchLevel").raisesToDispatch; }
