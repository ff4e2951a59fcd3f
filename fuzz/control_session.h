// One run of the control fuzzer: a fresh machine, the driver loaded, a loopback handset plugged in
// and its port opened, the script played as an application would play it (each request sent from
// its own thread, as overlapped I/O from several threads would be), then everything purged,
// cancelled and closed, the port removed and the driver unloaded.
#pragma once

#include "fuzz/control_script.h"

namespace fuzz {

// Runs the steps once. A finding ends the process with abort() after saying on stderr what was
// found, so that libFuzzer keeps the input: any verifier report, a dispatch routine that has not
// returned or a request not completed 10 virtual seconds after the port was purged, cancelled and
// closed, a count left raised. Crashes and sanitizer reports end it by themselves. Every wait is
// bounded in virtual time, so a request that never ends is a finding, never a hang.
void RunControlScript(const std::vector<ControlStep>& steps);

}  // namespace fuzz
