// The verifier's end of NT_ASSERT: a failed assertion is reported with its expression and the
// file and line it stands on.
#include <string>

#include "emu/verifier/verifier.h"
#include "platform/kernel.h"

extern "C" VOID NTAPI EmuReportAssertionFailure(PCSTR Expression, PCSTR File, ULONG Line) {
    emu::verifier::Report("AssertionFailed", Expression, std::string(File) + ":" + std::to_string(Line));
}
