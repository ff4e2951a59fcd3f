// One run of the comx tool on the emulated machine: the machine booted on the chosen clock, the
// registry fresh or from a hive file, the USB bus with its capture, the driver loaded, handsets
// plugged in (each arriving as Plug and Play makes it) and unplugged, and at the end the driver
// unloaded, the verifier asked and the hive saved. Every step is one line with the machine's
// uptime.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "emu/handset/handset.h"
#include "emu/kernel/machine.h"
#include "emu/usb/usb_bus.h"
#include "platform/kernel.h"

// What a plugged handset does with its data.
enum class HandsetKind { Modem, Loopback, Sink };

// "modem", "loopback" or "sink", as the command line names them.
const char* HandsetKindName(HandsetKind kind);

struct SessionOptions {
    emu::ClockMode clock = emu::ClockMode::Real;
    std::string hiveFile;        // loaded when it exists, saved at the end
    std::string windowsVersion;  // "CurrentVersion" of a fresh registry
    std::string captureFile;     // every URB in USBPcap format
    bool quiet = false;          // no step lines (a program on the pty owns the terminal)
};

struct PluggedHandset {
    HandsetKind kind = HandsetKind::Modem;
    std::shared_ptr<emu::handset::Handset> handset;
    std::shared_ptr<emu::handset::HandsetBehaviour> behaviour;
    std::shared_ptr<emu::usb::UsbDevice> device;
    PDEVICE_OBJECT port = nullptr;  // the driver's device on the handset's stack
    std::u16string instanceId;
    std::u16string comName;     // "COM3"
    std::u16string deviceName;  // "\Device\VUV_Avaroz0"
};

class Session {
public:
    explicit Session(SessionOptions options);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // The registry, the capture and DriverEntry; false (said on stderr) when one fails.
    bool Start();
    // Plugs a handset and lets it arrive; null (said on stderr) when its port does not start.
    PluggedHandset* Plug(HandsetKind kind, emu::usb::Speed speed);
    // Shows the port of a plugged handset: device name, COM name, device map entry, interface.
    void ShowPort(const PluggedHandset& plugged);
    // The handset leaves the bus; its port goes once no handle is open on it.
    void Unplug(PluggedHandset& plugged);
    // Unplugs what is left, unloads the driver, reports the verifier's findings and saves the
    // hive; true when all of it went clean.
    bool Finish();

    // One line: "[   1.234567] text" with the machine's uptime in seconds.
    void Step(const char* format, ...) __attribute__((format(printf, 2, 3)));
    double UptimeSeconds() const;
    emu::Machine& Machine() { return machine_; }
    std::vector<std::unique_ptr<PluggedHandset>>& Handsets() { return handsets_; }

private:
    SessionOptions options_;
    emu::Machine machine_;
    std::unique_ptr<emu::usb::UsbBus> bus_;
    PDRIVER_OBJECT driver_ = nullptr;
    std::vector<std::unique_ptr<PluggedHandset>> handsets_;
    bool saveHive_ = false;  // not when the hive file could not be read: it would be overwritten
    bool finished_ = false;
};

std::string Narrow(std::u16string_view text);
std::u16string Widen(std::string_view text);
