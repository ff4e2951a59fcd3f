// The script of the device-side fuzzer's handset: its configuration descriptor set, then what it
// does and when, on the machine's clock from the moment it is plugged in. Every input decodes
// to a script and every mutation of one is another, so the fuzzer never wastes a run on input
// it cannot read; EncodeScript gives the bytes of a script (for the seed corpus).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace fuzz {

inline constexpr size_t kConfigurationBytesMax = 2048;  // covers the 521-byte first fetch and a second
inline constexpr size_t kNotificationBytesMax = 255;
inline constexpr size_t kBulkInBytesMax = 8192;         // two of the driver's largest transfers
inline constexpr size_t kActionsMax = 256;
inline constexpr int64_t kDelayUnit = 1000;              // 100 us, in the clock's 100-ns units
inline constexpr int64_t kScriptSpanMax = 30000000;     // 3 s: past the 1 s limit of a request

enum class Action : uint8_t {
    Notify,                 // `data` as one notification on the interrupt endpoint
    SerialState,            // a well-formed SERIAL_STATE notification with bits `value`
    BulkIn,                 // `data` for the host on bulk IN; none: a zero-length packet
    Stall,                  // the endpoint `selector` picks stalls its next transfer
    Hold,                   // the endpoint `selector` picks holds its transfers (`on`) or lets them go
    FailRequest,            // control request `selector` stalls (`on`: never answers) `times` times
    Unplug,                 // the handset is pulled out
    TruncateConfiguration,  // the configuration descriptor is answered with at most `value` bytes
    CancelLatency,          // the host controller takes `value` delay units to give back a cancelled transfer
    AnswerOnCancel,         // a transfer cancelled while the device is asked is answered (`on`)
    Count,
};

struct ScriptAction {
    Action action = Action::Unplug;
    int64_t at = 0;  // uptime, 100-ns units after the plug
    std::vector<uint8_t> data;
    uint16_t value = 0;
    uint8_t selector = 0;
    bool on = false;
    int times = 0;  // -1: always
};

struct DeviceScript {
    bool highSpeed = false;
    std::vector<uint8_t> configuration;
    std::vector<ScriptAction> actions;  // in order of `at`

    int64_t End() const { return actions.empty() ? 0 : actions.back().at; }
};

DeviceScript DecodeScript(const uint8_t* data, size_t size);
// The bytes DecodeScript reads back as `script`, for scripts within the limits above whose
// actions are at multiples of kDelayUnit.
std::vector<uint8_t> EncodeScript(const DeviceScript& script);

}  // namespace fuzz
