#include "fuzz/device_session.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "driver/driver_state.h"
#include "driver/port_extension.h"
#include "emu/handset/handset.h"
#include "emu/io/device_objects.h"
#include "emu/io/driver_loader.h"
#include "emu/kernel/machine.h"
#include "emu/pnp/device_arrival.h"
#include "emu/usb/usb_bus.h"
#include "emu/verifier/verifier.h"
#include "tests/driver/driver_harness.h"
#include "tests/usb/virtual_time.h"
#include "usb/uart_bridge.h"
#include "usb/usb_configuration.h"

namespace fuzz {
namespace {

using emu::handset::Handset;
using emu::usb::UsbDevice;

constexpr uint16_t kVendorId = 0x22B8;
constexpr uint16_t kProductId = 0x2D91;
// After the script's last action: long enough for what it set off (a request's 1 s limit, a
// cancelled transfer's return, a reader's 3 ms restart) to run out.
constexpr int64_t kSettleAfterScript = 20000000;  // 2 s

[[noreturn]] void Finding(const std::string& what) {
    std::fprintf(stderr, "FINDING: %s\n", what.c_str());
    std::abort();
}

void CheckVerifier(const char* during) {
    const std::vector<emu::verifier::Violation> reports = emu::verifier::TakeUncaptured();
    if (reports.empty()) return;
    for (const emu::verifier::Violation& v : reports) {
        std::fprintf(stderr, "verifier: %s: %s at %s\n", v.rule.c_str(), v.object.c_str(), v.where.c_str());
    }
    Finding(std::to_string(reports.size()) + " verifier report(s) " + during);
}

// Every endpoint address of the set as the bus reads it, in order of first appearance: what
// a stall or a hold of the script picks from.
std::vector<uint8_t> Endpoints(const std::vector<uint8_t>& configuration) {
    std::vector<uint8_t> endpoints;
    for (const emu::usb::InterfaceSetting& setting : emu::usb::ParseConfiguration(configuration).settings) {
        for (const emu::usb::EndpointInfo& endpoint : setting.endpoints) {
            if (std::find(endpoints.begin(), endpoints.end(), endpoint.address) == endpoints.end()) {
                endpoints.push_back(endpoint.address);
            }
        }
    }
    return endpoints;
}

void Perform(const ScriptAction& action, Handset& handset, UsbDevice& device, const std::vector<uint8_t>& endpoints) {
    const bool anyEndpoint = !endpoints.empty();
    const uint8_t endpoint = anyEndpoint ? endpoints[action.selector % endpoints.size()] : 0;
    switch (action.action) {
        case Action::Notify:
            handset.Notify(action.data);
            break;
        case Action::SerialState:
            handset.SetSerialState(action.value);
            break;
        case Action::BulkIn:
            if (action.data.empty()) {
                handset.SendZeroLengthToHost();
            } else {
                handset.SendToHost(action.data);
            }
            break;
        case Action::Stall:
            if (anyEndpoint) handset.StallEndpoint(endpoint);
            break;
        case Action::Hold:
            if (anyEndpoint) handset.HoldEndpoint(endpoint, action.on);
            break;
        case Action::FailRequest:
            handset.FailRequest(action.selector, action.on ? emu::usb::Handshake::NoResponse : emu::usb::Handshake::Stall,
                                action.times);
            break;
        case Action::Unplug:
            device.Unplug();
            break;
        case Action::TruncateConfiguration:
            handset.TruncateConfiguration(action.value);
            break;
        case Action::CancelLatency:
            device.SetCancelLatency(action.value * kDelayUnit);
            break;
        case Action::AnswerOnCancel:
            device.SetAnswerOnCancel(action.on);
            break;
        case Action::Count:
            break;
    }
}

// Each action is device-side work on the machine's clock, as a real handset's doings would be.
void PlayScript(const DeviceScript& script, const std::shared_ptr<Handset>& handset,
                const std::shared_ptr<UsbDevice>& device, int64_t plugged) {
    auto endpoints = std::make_shared<const std::vector<uint8_t>>(Endpoints(script.configuration));
    for (const ScriptAction& action : script.actions) {
        emu::Machine::Current().Schedule(
            plugged + action.at, [action, handset, device, endpoints] { Perform(action, *handset, *device, *endpoints); },
            "scripted handset action");
    }
}

void PassUntil(int64_t uptime) {
    const int64_t remaining = uptime - emu::Machine::Current().Uptime();
    if (remaining > 0) {
        PassVirtualTime(remaining);
    } else {
        emu::Machine::Current().Settle();
    }
}

void CheckConfiguration(NTSTATUS status, const UartBridge& bridge) {
    if (NT_SUCCESS(status)) return;
    if (bridge.NotifyPipe.PipeHandle != nullptr || bridge.BulkInPipe.PipeHandle != nullptr ||
        bridge.BulkOutPipe.PipeHandle != nullptr) {
        char text[96];
        std::snprintf(text, sizeof text, "configuration failed (0x%08X) but left a pipe handle", static_cast<unsigned>(status));
        Finding(text);
    }
}

// The bytes the port holds for the application, oldest first.
std::vector<uint8_t> HeldByPort(const UartBridge& bridge) {
    const ByteRing& ring = bridge.RxRing;
    std::vector<uint8_t> held;
    const UCHAR* at = ring.ReadPtr;
    for (ULONG i = 0; i < ring.Count; ++i) {
        held.push_back(*at);
        if (++at == ring.Base + ring.Size) at = ring.Base;
    }
    return held;
}

// Bytes may be lost (a full ring drops the rest of a transfer) but never made up or reordered:
// what the port holds is a subsequence of what the handset sent.
void CheckReceived(const UartBridge& bridge, const Handset& handset) {
    const std::vector<uint8_t> held = HeldByPort(bridge);
    const std::vector<uint8_t> sent = handset.SentToHost();
    size_t matched = 0;
    for (size_t i = 0; i < sent.size() && matched < held.size(); ++i) {
        if (sent[i] == held[matched]) ++matched;
    }
    if (matched < held.size()) {
        Finding("byte " + std::to_string(matched) + " of the " + std::to_string(held.size()) +
                " the port holds was not sent by the handset (" + std::to_string(sent.size()) + " sent)");
    }
}

void RunPort(PDRIVER_OBJECT driver, const DeviceScript& script) {
    auto handset = std::make_shared<Handset>(emu::handset::HandsetDescriptors{
        emu::handset::DeviceDescriptor(kVendorId, kProductId), script.configuration, {}});
    const emu::usb::Speed speed = script.highSpeed ? emu::usb::Speed::High : emu::usb::Speed::Full;
    std::shared_ptr<UsbDevice> device = emu::usb::UsbBus::Current()->Plug(handset, speed);
    // A set too short for the hub to enumerate never reaches a driver.
    if (device == nullptr) return;
    if (emu::pnp::AddDevice(driver, device->Pdo()) != STATUS_SUCCESS) Finding("AddDevice failed");
    PDEVICE_OBJECT port = emu::io::TopOfStack(device->Pdo());
    const UartBridge& bridge = *static_cast<PortExtension*>(port->DeviceExtension)->Bridge;

    const int64_t plugged = emu::Machine::Current().Uptime();
    PlayScript(script, handset, device, plugged);
    CheckConfiguration(ConfigureDevice(port), bridge);
    PassUntil(plugged + script.End() + kSettleAfterScript);
    CheckReceived(bridge, *handset);

    emu::Machine::Current().Settle();
    DeletePort(port);
    CheckVerifier("while the port ran");
}

}  // namespace

void RunDeviceScript(const DeviceScript& script) {
    {
        emu::Machine machine;
        PDRIVER_OBJECT driver = nullptr;
        if (emu::io::LoadDriver(DriverEntry, ServiceKey, &driver) != STATUS_SUCCESS) Finding("the driver did not load");
        {
            emu::usb::UsbBus bus;
            RunPort(driver, script);
        }
        emu::io::UnloadDriver(driver);
        CheckVerifier("at the driver's unload");
    }
    CheckVerifier("at the machine's shutdown");
}

}  // namespace fuzz
