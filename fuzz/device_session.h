// One run of the device-side fuzzer: a fresh machine, the driver loaded, the scripted handset
// plugged in, the port made as Plug and Play makes it and configured while the script plays on
// the machine's clock; a configured port is opened (its readers and threads run) and closed
// again; then the port is removed and the driver unloaded.
#pragma once

#include "fuzz/device_script.h"

namespace fuzz {

// Runs `script` once. A finding ends the process with abort() after saying on stderr what was
// found, so that libFuzzer keeps the input: any verifier report (a malformed URB among them), a
// byte in the port buffer or the receive ring the handset did not send, a failed configuration
// that left a pipe behind, a notification reader that outlives the close. Crashes, sanitizer
// reports and the machine's deadlock report end it by themselves.
void RunDeviceScript(const DeviceScript& script);

}  // namespace fuzz
