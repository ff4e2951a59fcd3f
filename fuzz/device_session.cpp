#include "fuzz/device_session.h"

#include <algorithm>
#include <cstdio>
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
#include "fuzz/findings.h"
#include "tests/driver/driver_harness.h"
#include "tests/support/open_port.h"
#include "tests/usb/virtual_time.h"
#include "usb/transfer_pumps.h"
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
constexpr ULONG kPortBufferSize = 0x10000;
// The longest a cancelled transfer may take to come back (the script's cancel latency), and more.
constexpr int64_t kReaderEndLimit = 0xFFFF * kDelayUnit + 10000000;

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

// What the handset gave the port's bulk IN pipe: its notifications too when a faulty descriptor
// set gives the bulk and interrupt endpoints one address.
std::vector<uint8_t> SentOnBulkIn(const Handset& handset, const UartBridge& bridge) {
    return handset.SentOn(bridge.BulkInPipe.EndpointAddress);
}

// The bytes still in the receive ring, oldest first.
std::vector<uint8_t> HeldByRing(const UartBridge& bridge) {
    const ByteRing& ring = bridge.RxRing;
    std::vector<uint8_t> held;
    const UCHAR* at = ring.ReadPtr;
    for (ULONG i = 0; i < ring.Count; ++i) {
        held.push_back(*at);
        if (++at == ring.Base + ring.Size) at = ring.Base;
    }
    return held;
}

// The open port's stage, as an application's open and close would run it: the notification reader
// started as the device's start starts it, the bridge's threads and readers running while the
// script plays out, then the stop. What reached the port buffer, followed by what the stop left
// in the receive ring, must have come from the handset. `buffer`, the port buffer, outlives the
// port.
void RunOpenPort(PortExtension* port, std::vector<UCHAR>& buffer, const Handset& handset, int64_t until) {
    if (port->Bridge->NotifyPipe.PipeHandle != nullptr) StartNotifyReader(port);
    if (OpenUsbSide(port, buffer.data(), static_cast<ULONG>(buffer.size())) != STATUS_SUCCESS) Finding("the bridge did not start");
    PassUntil(until);
    const bool closed = CloseUsbSide(port);
    // A host controller that takes its time to give back a cancelled transfer delays the
    // notification reader's end; one that never ends is a finding.
    if (!closed) PassUntil(emu::Machine::Current().Uptime() + kReaderEndLimit);
    if (port->PendingCount != 1) Finding("the notification reader kept its reference after the close");
    const std::string taken = TakePortBuffer(port);
    std::vector<uint8_t> held(taken.begin(), taken.end());
    const std::vector<uint8_t> inRing = HeldByRing(*port->Bridge);
    held.insert(held.end(), inRing.begin(), inRing.end());
    CheckSentBytes(held, SentOnBulkIn(handset, *port->Bridge), "the port buffer and the receive ring");
    port->IsOpen = FALSE;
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
    const NTSTATUS configured = ConfigureDevice(port);
    CheckConfiguration(configured, bridge);
    const int64_t settled = plugged + script.End() + kSettleAfterScript;
    std::vector<UCHAR> portBuffer(kPortBufferSize);
    if (NT_SUCCESS(configured)) {
        RunOpenPort(static_cast<PortExtension*>(port->DeviceExtension), portBuffer, *handset, settled);
    } else {
        PassUntil(settled);
        CheckSentBytes(HeldByRing(bridge), SentOnBulkIn(*handset, bridge), "the receive ring");
    }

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
