#include "tests/support/com_port.h"

#include "driver/driver_state.h"
#include "emu/handset/loopback.h"
#include "emu/io/device_objects.h"
#include "emu/io/driver_loader.h"
#include "emu/kernel/machine.h"
#include "emu/pnp/device_arrival.h"
#include "tests/driver/driver_harness.h"

HandsetComPort::HandsetComPort(const ComPortOptions& options) { error_ = Start(options); }

std::string HandsetComPort::Start(const ComPortOptions& options) {
    if (emu::io::LoadDriver(DriverEntry, ServiceKey, &driver_) != STATUS_SUCCESS) return "driver load";
    handset_ = std::make_shared<emu::handset::Handset>(options.handset);
    handset_->SetBehaviour(options.behaviour != nullptr ? options.behaviour
                                                        : std::make_shared<emu::handset::Loopback>());
    usb_ = bus_.Plug(handset_, options.handset.speed);
    if (usb_ == nullptr) return "enumeration";
    if (emu::pnp::ArriveDevice(driver_, usb_->Pdo()) != STATUS_SUCCESS) return "arrival";
    device_ = emu::io::TopOfStack(usb_->Pdo());
    if (device_ == usb_->Pdo()) {
        device_ = nullptr;
        return "no port device";
    }
    return "";
}

HandsetComPort::~HandsetComPort() {
    file.reset();
    // The handset leaves: its surprise removal and removal take the port away.
    if (device_ != nullptr) bus_.Unplug(usb_);
    emu::Machine::Current().Settle();
    if (driver_ != nullptr) emu::io::UnloadDriver(driver_);
}

std::u16string HandsetComPort::DosName() const {
    const UNICODE_STRING& name = Port()->ComName;
    return u"\\\\.\\" + std::u16string(reinterpret_cast<const char16_t*>(name.Buffer), name.Length / sizeof(WCHAR));
}

NTSTATUS HandsetComPort::Open(std::unique_ptr<emu::io::File>* opened, const emu::io::OpenParameters& parameters) {
    return emu::io::File::Open(DosName(), parameters, opened);
}
