#include "fuzz/device_script.h"

#include <algorithm>

#include "fuzz/input_reader.h"

namespace fuzz {
namespace {

constexpr uint8_t kHighSpeedFlag = 0x01;
constexpr uint8_t kAlways = 0xFF;  // the `times` byte of a request that fails for good

void ReadArguments(InputReader& in, ScriptAction* action) {
    switch (action->action) {
        case Action::Notify:
            action->data = in.Bytes(in.Byte());
            break;
        case Action::BulkIn:
            action->data = in.Bytes(std::min<size_t>(in.Word(), kBulkInBytesMax));
            break;
        case Action::SerialState:
        case Action::TruncateConfiguration:
        case Action::CancelLatency:
            action->value = in.Word();
            break;
        case Action::Stall:
            action->selector = in.Byte();
            break;
        case Action::Hold:
            action->selector = in.Byte();
            action->on = (in.Byte() & 1) != 0;
            break;
        case Action::AnswerOnCancel:
            action->on = (in.Byte() & 1) != 0;
            break;
        case Action::FailRequest: {
            action->selector = in.Byte();
            action->on = (in.Byte() & 1) != 0;
            const uint8_t times = in.Byte();
            action->times = times == kAlways ? -1 : times;
            break;
        }
        case Action::Unplug:
        case Action::Count:
            break;
    }
}

void WriteWord(std::vector<uint8_t>& out, uint16_t value) {
    out.push_back(static_cast<uint8_t>(value));
    out.push_back(static_cast<uint8_t>(value >> 8));
}

void WriteArguments(const ScriptAction& action, std::vector<uint8_t>& out) {
    switch (action.action) {
        case Action::Notify:
            out.push_back(static_cast<uint8_t>(action.data.size()));
            out.insert(out.end(), action.data.begin(), action.data.end());
            break;
        case Action::BulkIn:
            WriteWord(out, static_cast<uint16_t>(action.data.size()));
            out.insert(out.end(), action.data.begin(), action.data.end());
            break;
        case Action::SerialState:
        case Action::TruncateConfiguration:
        case Action::CancelLatency:
            WriteWord(out, action.value);
            break;
        case Action::Stall:
            out.push_back(action.selector);
            break;
        case Action::Hold:
            out.push_back(action.selector);
            out.push_back(action.on ? 1 : 0);
            break;
        case Action::AnswerOnCancel:
            out.push_back(action.on ? 1 : 0);
            break;
        case Action::FailRequest:
            out.push_back(action.selector);
            out.push_back(action.on ? 1 : 0);
            out.push_back(action.times < 0 ? kAlways : static_cast<uint8_t>(action.times));
            break;
        case Action::Unplug:
        case Action::Count:
            break;
    }
}

}  // namespace

DeviceScript DecodeScript(const uint8_t* data, size_t size) {
    InputReader in(data, size);
    DeviceScript script;
    script.highSpeed = (in.Byte() & kHighSpeedFlag) != 0;
    script.configuration = in.Bytes(std::min<size_t>(in.Word(), kConfigurationBytesMax));
    int64_t at = 0;
    while (!in.Done() && script.actions.size() < kActionsMax) {
        ScriptAction action;
        action.action = static_cast<Action>(in.Byte() % static_cast<uint8_t>(Action::Count));
        at += in.Word() * kDelayUnit;
        if (at > kScriptSpanMax) break;
        action.at = at;
        ReadArguments(in, &action);
        script.actions.push_back(std::move(action));
    }
    return script;
}

std::vector<uint8_t> EncodeScript(const DeviceScript& script) {
    std::vector<uint8_t> out;
    out.push_back(script.highSpeed ? kHighSpeedFlag : 0);
    WriteWord(out, static_cast<uint16_t>(script.configuration.size()));
    out.insert(out.end(), script.configuration.begin(), script.configuration.end());
    int64_t at = 0;
    for (const ScriptAction& action : script.actions) {
        out.push_back(static_cast<uint8_t>(action.action));
        WriteWord(out, static_cast<uint16_t>((action.at - at) / kDelayUnit));
        at = action.at;
        WriteArguments(action, out);
    }
    return out;
}

}  // namespace fuzz
