// libFuzzer target: the device side of the driver against a handset scripted by the input.
#include <cstddef>
#include <cstdint>

#include "fuzz/device_script.h"
#include "fuzz/device_session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::RunDeviceScript(fuzz::DecodeScript(data, size));
    return 0;
}
