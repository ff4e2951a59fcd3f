// Writes the device fuzzer's seed corpus: the handset layouts the driver must serve (with and
// without a notification pipe, a data interface that switches settings, a set longer than the
// first fetch, high speed, no interfaces at all) and a script of line state, data and faults at
// the points that matter. Run it again when the script format changes:
//   comx_device_fuzzer_seeds fuzz/corpus/device
#include <cstdio>
#include <string>
#include <vector>

#include "emu/handset/descriptor_set.h"
#include "emu/handset/handset.h"
#include "fuzz/device_script.h"
#include "fuzz/seed_file.h"

namespace {

using fuzz::Action;
using fuzz::DeviceScript;
using fuzz::ScriptAction;

constexpr int64_t kMillisecond = 10000;
constexpr uint8_t kGetDescriptor = 0x06;
constexpr uint8_t kSetConfiguration = 0x09;

ScriptAction At(int64_t milliseconds, Action action) {
    ScriptAction step;
    step.action = action;
    step.at = milliseconds * kMillisecond;
    return step;
}

ScriptAction Data(int64_t milliseconds, Action action, std::vector<uint8_t> data) {
    ScriptAction step = At(milliseconds, action);
    step.data = std::move(data);
    return step;
}

ScriptAction Value(int64_t milliseconds, Action action, uint16_t value) {
    ScriptAction step = At(milliseconds, action);
    step.value = value;
    return step;
}

ScriptAction Pick(int64_t milliseconds, Action action, uint8_t selector, bool on = false, int times = 0) {
    ScriptAction step = At(milliseconds, action);
    step.selector = selector;
    step.on = on;
    step.times = times;
    return step;
}

// A conversation once the port is open and reading (bulk IN reading starts 100 ms after the open,
// which follows the configuration): line state, a notification cut short and one too long, data in
// several sizes, a zero-length packet, a stall of each endpoint, then the unplug.
std::vector<ScriptAction> Conversation() {
    constexpr int64_t kTalk = 200;
    std::vector<uint8_t> block(4100);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 7);
    return {
        Value(kTalk, Action::SerialState, emu::handset::kRxCarrier | emu::handset::kTxCarrier),
        Data(kTalk + 5, Action::BulkIn, {'A', 'T', '\r', '\n', 'O', 'K', '\r', '\n'}),
        Data(kTalk + 10, Action::Notify, {0xA1, 0x20, 0, 0, 0, 0, 2, 0}),
        Data(kTalk + 15, Action::Notify, {0xA1, 0x20, 0, 0, 0, 0, 2, 0, 0x48, 0, 0xFF, 0xFF}),
        Data(kTalk + 20, Action::BulkIn, {}),
        Data(kTalk + 25, Action::BulkIn, block),
        Value(kTalk + 30, Action::SerialState, emu::handset::kRingSignal | emu::handset::kOverRun),
        Pick(kTalk + 35, Action::Stall, 0),
        Pick(kTalk + 40, Action::Stall, 1),
        Pick(kTalk + 45, Action::Stall, 2),
        Pick(kTalk + 50, Action::Hold, 1, true),
        Data(kTalk + 55, Action::BulkIn, {0x11, 0x13, 0x00}),
        Pick(kTalk + 60, Action::Hold, 1, false),
        At(kTalk + 80, Action::Unplug),
    };
}

DeviceScript ForHandset(const emu::handset::HandsetOptions& options, std::vector<ScriptAction> actions) {
    DeviceScript script;
    script.highSpeed = options.speed == emu::usb::Speed::High;
    script.configuration = emu::handset::BuildHandsetDescriptors(options).configuration;
    script.actions = std::move(actions);
    return script;
}


}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
        return 2;
    }
    emu::handset::HandsetOptions plain;
    emu::handset::HandsetOptions noNotifyPipe;
    noNotifyPipe.interruptEndpoint = false;
    emu::handset::HandsetOptions switching;
    switching.dataSettingSwitch = true;
    switching.vendorInterfaces = 2;
    emu::handset::HandsetOptions longSet;
    longSet.minimumConfigurationLength = 700;
    longSet.speed = emu::usb::Speed::High;
    longSet.remoteWakeup = true;

    // The communication interface's interrupt endpoint points OUT: no notification pipe.
    DeviceScript interruptOut;
    interruptOut.configuration = emu::handset::DescriptorSet()
                                     .Interface(0, 0, 0x02, 0x02, 0x01)
                                     .Endpoint(0x01, 0x03, 16, 16)
                                     .Interface(1, 0, 0x0A, 0, 0)
                                     .Endpoint(0x82, 0x02, 64)
                                     .Endpoint(0x02, 0x02, 64)
                                     .Build();
    interruptOut.actions = Conversation();

    DeviceScript noInterfaces;
    noInterfaces.configuration = emu::handset::DescriptorSet().Build(0x80, 50, 0, 9);

    const struct {
        const char* name;
        DeviceScript script;
    } seeds[] = {
        {"plain", ForHandset(plain, Conversation())},
        {"no-notify-pipe", ForHandset(noNotifyPipe, Conversation())},
        {"data-setting-switch", ForHandset(switching, Conversation())},
        {"long-set-high-speed", ForHandset(longSet, Conversation())},
        {"no-interfaces", noInterfaces},
        {"regression-interrupt-out-endpoint-taken-for-notifications", interruptOut},
        {"descriptor-cut-short", ForHandset(plain, {Value(0, Action::TruncateConfiguration, 40)})},
        {"descriptor-stalls-once", ForHandset(plain, {Pick(0, Action::FailRequest, kGetDescriptor, false, 1)})},
        {"configuration-never-answered",
         ForHandset(plain, {Value(0, Action::CancelLatency, 50), Pick(0, Action::FailRequest, kSetConfiguration, true, 1)})},
        {"unplugged-while-configuring", ForHandset(plain, {At(1, Action::Unplug)})},
    };
    for (const auto& seed : seeds) {
        const std::string path = std::string(argv[1]) + "/" + seed.name;
        if (!fuzz::WriteSeedFile(path, fuzz::EncodeScript(seed.script))) {
            std::fprintf(stderr, "%s: cannot write %s\n", argv[0], path.c_str());
            return 1;
        }
    }
    return 0;
}
