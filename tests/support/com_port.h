// A COM port as an application meets it: the driver loaded on the current machine, a simulated
// handset plugged in (the loopback one unless told otherwise) and arrived as the Plug and Play
// manager brings a device in, and opened by its DOS name "\\.\COMn" through the I/O manager.
// Without a test framework, so that benchmarks use it too.
#pragma once

#include <memory>
#include <string>

#include "driver/port_extension.h"
#include "emu/handset/handset.h"
#include "emu/io/application_io.h"
#include "emu/usb/usb_bus.h"

struct ComPortOptions {
    emu::handset::HandsetOptions handset = {};
    // The handset's data behaviour; null for the loopback.
    std::shared_ptr<emu::handset::HandsetBehaviour> behaviour = nullptr;
};

class HandsetComPort {
public:
    // Loads the driver, plugs the handset and starts its port; Error() tells what failed.
    explicit HandsetComPort(const ComPortOptions& options = {});
    // Closes what is open, unplugs the handset, whose departure removes the port, and unloads
    // the driver, leaving the machine as clean as the verifier's leak checks want it.
    ~HandsetComPort();
    HandsetComPort(const HandsetComPort&) = delete;
    HandsetComPort& operator=(const HandsetComPort&) = delete;

    // "" once the port is started, else the step that failed.
    const std::string& Error() const { return error_; }
    // "\\.\COMn", the name a program opens.
    std::u16string DosName() const;
    // Opens the port as a program does: read and write access, no sharing.
    NTSTATUS Open(std::unique_ptr<emu::io::File>* file, const emu::io::OpenParameters& parameters = {});
    // Open into `file`; the status.
    NTSTATUS Open() { return Open(&file); }

    PortExtension* Port() const { return static_cast<PortExtension*>(device_->DeviceExtension); }
    PDEVICE_OBJECT Device() const { return device_; }
    emu::handset::Handset& Handset() const { return *handset_; }
    emu::usb::UsbDevice& Usb() const { return *usb_; }

    // The handle Open() made; the destructor closes it if the test has not.
    std::unique_ptr<emu::io::File> file;

private:
    std::string Start(const ComPortOptions& options);

    emu::usb::UsbBus bus_;
    PDRIVER_OBJECT driver_ = nullptr;
    std::shared_ptr<emu::handset::Handset> handset_;
    std::shared_ptr<emu::usb::UsbDevice> usb_;
    PDEVICE_OBJECT device_ = nullptr;
    std::string error_;
};
