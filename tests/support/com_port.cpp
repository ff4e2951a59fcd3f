#include "tests/support/com_port.h"

#include "driver/driver_state.h"
#include "emu/handset/loopback.h"
#include "emu/io/device_objects.h"
#include "emu/io/driver_loader.h"
#include "emu/kernel/machine.h"
#include "emu/pnp/device_arrival.h"
#include "tests/driver/driver_harness.h"
#include "tests/support/port_start_steps.h"
#include "usb/transfer_pumps.h"

namespace {

constexpr int64_t kReaderReturnMs = 100;

void PassOneMs() {
    LARGE_INTEGER interval;
    interval.QuadPart = -10000;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
    emu::Machine::Current().Settle();
}

}  // namespace

HandsetComPort::HandsetComPort(const ComPortOptions& options) { error_ = Start(options); }

std::string HandsetComPort::Start(const ComPortOptions& options) {
    if (emu::io::LoadDriver(DriverEntry, ServiceKey, &driver_) != STATUS_SUCCESS) return "driver load";
    handset_ = std::make_shared<emu::handset::Handset>(options.handset);
    handset_->SetBehaviour(options.behaviour != nullptr ? options.behaviour
                                                        : std::make_shared<emu::handset::Loopback>());
    usb_ = bus_.Plug(handset_, options.handset.speed);
    if (usb_ == nullptr) return "enumeration";
    if (emu::pnp::AddDevice(driver_, usb_->Pdo()) != STATUS_SUCCESS) return "AddDevice";
    device_ = emu::io::TopOfStack(usb_->Pdo());
    if (device_ == usb_->Pdo()) {
        device_ = nullptr;
        return "no port device";
    }
    if (StartPortWithStartSteps(device_) != STATUS_SUCCESS) return "start";
    return "";
}

HandsetComPort::~HandsetComPort() {
    file.reset();
    if (device_ != nullptr) {
        PortExtension* port = Port();
        if ((port->LifecycleFlags & PortStarted) != 0) StopNotifyReader(port);
        // The notification reader gives its reference back once its aborted transfer is home.
        for (int64_t i = 0; i < kReaderReturnMs && port->PendingCount != 1; ++i) PassOneMs();
        emu::Machine::Current().Settle();
        DeletePort(device_);
    }
    if (driver_ != nullptr) emu::io::UnloadDriver(driver_);
}

std::u16string HandsetComPort::DosName() const {
    const UNICODE_STRING& name = Port()->ComName;
    return u"\\\\.\\" + std::u16string(reinterpret_cast<const char16_t*>(name.Buffer), name.Length / sizeof(WCHAR));
}

NTSTATUS HandsetComPort::Open(std::unique_ptr<emu::io::File>* opened, const emu::io::OpenParameters& parameters) {
    return emu::io::File::Open(DosName(), parameters, opened);
}
