// The verifier's end of the checked list routines of wdm.h.
#include "emu/kernel/describe.h"
#include "emu/verifier/verifier.h"
#include "platform/kernel.h"

extern "C" VOID NTAPI EmuReportCorruptList(PLIST_ENTRY Entry) {
    emu::verifier::Report("CorruptList", "list entry " + emu::kernel::Hex(Entry) + ": its neighbours do not point back at it",
                          emu::kernel::CalledFrom("a list routine", __builtin_return_address(0)));
}
