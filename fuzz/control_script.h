// The script of the control fuzzer: what an application (and the handset at the other end) does
// with an open port, step by step. Every input decodes to a script and every mutation of one is
// another; EncodeControlScript gives the bytes of a script (for the seed corpus).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace fuzz {

inline constexpr size_t kControlStepsMax = 64;
inline constexpr size_t kControlBufferMax = 96;   // past every serial record, the 64-byte properties
inline constexpr size_t kTransferBytesMax = 4096; // a read's or write's length
inline constexpr uint8_t kSerialFunctions = 48;   // the 39 serial functions and some past them
inline constexpr uint8_t kInternalFunctions = 8;  // the 4 internal ones and some past them
inline constexpr int64_t kPassUnit = 40000;       // 4 ms, in the clock's 100-ns units

enum class Step : uint8_t {
    DeviceControl,    // serial function `function`, input `data`, `length` bytes of output
    InternalControl,  // the same as an internal device control
    Read,             // `length` bytes
    Write,            // `data`
    Purge,            // mask `value` (any, refused ones included)
    Cancel,           // the unfinished request `selector` picks
    CancelAll,        // every unfinished request
    Pass,             // `value` pass units of virtual time
    SerialState,      // the handset reports the line state `value`
    HostData,         // `data` from the handset on bulk IN
    HoldOut,          // the handset holds its bulk OUT endpoint (`on`) or lets it go
    Handshake,        // a handshake the port takes: handshake bits from `value`, limits from `length`
    Flush,
    Count,
};

struct ControlStep {
    Step step = Step::Pass;
    uint8_t function = 0;
    std::vector<uint8_t> data;
    uint16_t length = 0;
    uint16_t value = 0;
    uint8_t selector = 0;
    bool on = false;
};

std::vector<ControlStep> DecodeControlScript(const uint8_t* data, size_t size);
// The bytes DecodeControlScript reads back as `steps`, for steps within the limits above.
std::vector<uint8_t> EncodeControlScript(const std::vector<ControlStep>& steps);

}  // namespace fuzz
