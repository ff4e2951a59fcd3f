#include "host/comx/session.h"

#include <cstdarg>
#include <cstdio>
#include <filesystem>

#include "driver/dispatch.h"
#include "driver/driver_state.h"
#include "emu/handset/at_modem.h"
#include "emu/handset/loopback.h"
#include "emu/handset/source_sink.h"
#include "driver/port_extension.h"
#include "emu/io/device_objects.h"
#include "emu/io/driver_loader.h"
#include "emu/pnp/com_port_listing.h"
#include "emu/pnp/device_arrival.h"
#include "emu/registry/hive.h"
#include "emu/registry/hive_file.h"
#include "emu/verifier/verifier.h"

namespace {

constexpr char16_t kServiceKey[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\comx";
constexpr char16_t kDeviceMapKey[] = u"\\Registry\\Machine\\HARDWARE\\DEVICEMAP\\SERIALCOMM";
constexpr double kUnitsPerSecond = 1e7;

std::shared_ptr<emu::handset::HandsetBehaviour> MakeBehaviour(HandsetKind kind) {
    switch (kind) {
        case HandsetKind::Modem: return std::make_shared<emu::handset::AtModem>();
        case HandsetKind::Loopback: return std::make_shared<emu::handset::Loopback>();
        case HandsetKind::Sink: return std::make_shared<emu::handset::SourceSink>(0, 0, 0);
    }
    return nullptr;
}

std::u16string Text(const UNICODE_STRING& text) {
    return text.Buffer == nullptr ? std::u16string() : std::u16string(text.Buffer, text.Length / sizeof(WCHAR));
}

}  // namespace

std::string Narrow(std::u16string_view text) {
    std::string out;
    for (char16_t c : text) out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}

std::u16string Widen(std::string_view text) { return std::u16string(text.begin(), text.end()); }

const char* HandsetKindName(HandsetKind kind) {
    switch (kind) {
        case HandsetKind::Modem: return "modem";
        case HandsetKind::Loopback: return "loopback";
        case HandsetKind::Sink: return "sink";
    }
    return "?";
}

Session::Session(SessionOptions options)
    : options_(std::move(options)), machine_(emu::MachineOptions{.clock = options_.clock}) {}

Session::~Session() {
    if (!finished_) Finish();
}

double Session::UptimeSeconds() const { return static_cast<double>(machine_.Uptime()) / kUnitsPerSecond; }

void Session::Step(const char* format, ...) {
    if (options_.quiet) return;
    char text[512];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    std::printf("[%11.6f] %s\n", UptimeSeconds(), text);
    std::fflush(stdout);
}

bool Session::Start() {
    Step("machine booted: %u processors, %s clock", machine_.Options().processors,
         options_.clock == emu::ClockMode::Virtual ? "virtual" : "real");
    if (!options_.windowsVersion.empty()) emu::registry::Reset({u"comx", Widen(options_.windowsVersion)});
    if (!options_.hiveFile.empty() && std::filesystem::exists(options_.hiveFile)) {
        std::string error;
        if (!emu::registry::LoadHive(options_.hiveFile, &error)) {
            std::fprintf(stderr, "comx: %s\n", error.c_str());
            return false;
        }
        Step("registry loaded from %s", options_.hiveFile.c_str());
    }
    // From here on the hive is the file's (or a fresh one): saving it back loses nothing.
    saveHive_ = !options_.hiveFile.empty();
    bus_ = std::make_unique<emu::usb::UsbBus>();
    if (!options_.captureFile.empty()) {
        if (!bus_->StartCapture(options_.captureFile)) {
            std::fprintf(stderr, "comx: cannot write the capture file %s\n", options_.captureFile.c_str());
            return false;
        }
        Step("capturing USB traffic to %s", options_.captureFile.c_str());
    }
    const NTSTATUS status = emu::io::LoadDriver(DriverEntry, kServiceKey, &driver_);
    if (!NT_SUCCESS(status)) {
        std::fprintf(stderr, "comx: DriverEntry failed with status 0x%08X\n", static_cast<unsigned>(status));
        driver_ = nullptr;
        return false;
    }
    Step("driver loaded: DriverEntry returned STATUS_SUCCESS");
    Step("driver parameters: ForceFifoEnable %u, RxFIFO %u, TxFIFO %u, PermitShare %u, LogFifo %u; system code 0x%02X",
         DriverSettings.ForceFifoEnable, DriverSettings.RxFifo, DriverSettings.TxFifo, DriverSettings.PermitShare,
         DriverSettings.LogFifo, OsVersionCode);
    return true;
}

PluggedHandset* Session::Plug(HandsetKind kind, emu::usb::Speed speed) {
    auto plugged = std::make_unique<PluggedHandset>();
    plugged->kind = kind;
    emu::handset::HandsetOptions handsetOptions;
    handsetOptions.speed = speed;
    plugged->handset = std::make_shared<emu::handset::Handset>(handsetOptions);
    plugged->behaviour = MakeBehaviour(kind);
    plugged->handset->SetBehaviour(plugged->behaviour);
    plugged->device = bus_->Plug(plugged->handset, speed);
    if (plugged->device == nullptr) {
        std::fprintf(stderr, "comx: the %s handset did not enumerate\n", HandsetKindName(kind));
        return nullptr;
    }
    PDEVICE_OBJECT pdo = plugged->device->Pdo();
    emu::io::PhysicalInstanceId(pdo, &plugged->instanceId);
    Step("%s handset plugged in (%s speed): %s", HandsetKindName(kind),
         speed == emu::usb::Speed::High ? "high" : "full", Narrow(plugged->instanceId).c_str());

    const NTSTATUS status = emu::pnp::ArriveDevice(driver_, pdo);
    PDEVICE_OBJECT top = emu::io::TopOfStack(pdo);
    if (!NT_SUCCESS(status) || top == pdo) {
        std::fprintf(stderr, "comx: the port did not start (status 0x%08X)\n", static_cast<unsigned>(status));
        handsets_.push_back(std::move(plugged));
        return nullptr;
    }
    plugged->port = top;
    const auto* extension = static_cast<const PortExtension*>(top->DeviceExtension);
    plugged->comName = Text(extension->ComName);
    plugged->deviceName = Text(extension->DeviceName);
    handsets_.push_back(std::move(plugged));
    return handsets_.back().get();
}

void Session::ShowPort(const PluggedHandset& plugged) {
    const std::u16string& deviceName = plugged.deviceName;
    Step("port started: %s, %s", Narrow(deviceName).c_str(), Narrow(plugged.comName).c_str());
    if (auto mapped = emu::registry::GetString(kDeviceMapKey, deviceName)) {
        Step("device map: SERIALCOMM \"%s\" = \"%s\"", Narrow(deviceName).c_str(), Narrow(*mapped).c_str());
    } else {
        Step("device map: no SERIALCOMM entry for %s", Narrow(deviceName).c_str());
    }
    for (const emu::pnp::ComPortInterface& interface : emu::pnp::EnabledComPorts()) {
        if (interface.instanceId == plugged.instanceId) {
            Step("interface: %s (PortName \"%s\")", Narrow(interface.symbolicLink).c_str(),
                 Narrow(interface.portName).c_str());
        }
    }
}

void Session::Unplug(PluggedHandset& plugged) {
    if (plugged.device == nullptr || plugged.device->Gone()) return;
    bus_->Unplug(plugged.device);
    if (emu::pnp::AwaitsRemoval(plugged.device->Pdo())) {
        Step("%s unplugged: surprise removal; the removal waits for the last handle", Narrow(plugged.comName).c_str());
        return;
    }
    bool published = emu::registry::GetString(kDeviceMapKey, plugged.deviceName).has_value();
    for (const emu::pnp::ComPortInterface& interface : emu::pnp::EnabledComPorts()) {
        published = published || interface.instanceId == plugged.instanceId;
    }
    Step("%s unplugged: surprise removal and removal, %s", Narrow(plugged.comName).c_str(),
         published ? "but the port is still published" : "the device map entry and the interface gone");
}

bool Session::Finish() {
    finished_ = true;
    for (auto& plugged : handsets_) Unplug(*plugged);
    handsets_.clear();
    const bool loaded = driver_ != nullptr;
    if (loaded) emu::io::UnloadDriver(driver_);
    driver_ = nullptr;
    bus_.reset();
    bool clean = true;
    for (const auto& v : emu::verifier::TakeUncaptured()) {
        std::fprintf(stderr, "verifier: %s: %s at %s\n", v.rule.c_str(), v.object.c_str(), v.where.c_str());
        clean = false;
    }
    if (loaded) Step("driver unloaded%s", clean ? ": nothing left behind" : " with verifier reports");
    if (saveHive_) {
        std::string error;
        if (!emu::registry::SaveHive(options_.hiveFile, &error)) {
            std::fprintf(stderr, "comx: %s\n", error.c_str());
            return false;
        }
        Step("registry saved to %s", options_.hiveFile.c_str());
    }
    return clean;
}
