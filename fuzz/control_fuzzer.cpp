// libFuzzer target: the control requests, reads, writes, purges and cancels of an application on
// an open port at a loopback handset.
#include <cstddef>
#include <cstdint>

#include "fuzz/control_script.h"
#include "fuzz/control_session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::RunControlScript(fuzz::DecodeControlScript(data, size));
    return 0;
}
