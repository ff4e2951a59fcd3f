#include "emu/usb/usb_bus.h"

#include <cstdio>

#include "emu/io/driver_loader.h"
#include "emu/io/physical_device.h"
#include "emu/kernel/core.h"
#include "emu/pnp/device_arrival.h"
#include "emu/usb/transfer_state.h"

namespace emu::usb {
namespace {

UsbBus* theBus = nullptr;

constexpr uint16_t kDeviceDescriptorLength = 18;

NTSTATUS NTAPI DispatchInternalDeviceControl(PDEVICE_OBJECT device, PIRP irp) {
    if (IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode != IOCTL_INTERNAL_USB_SUBMIT_URB) {
        irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
        IofCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    return DeviceOfPdo(device)->SubmitUrb(irp);
}

NTSTATUS NTAPI DispatchPnp(PDEVICE_OBJECT device, PIRP irp) { return DeviceOfPdo(device)->Pnp(irp); }

NTSTATUS NTAPI DispatchPower(PDEVICE_OBJECT device, PIRP irp) { return DeviceOfPdo(device)->Power(irp); }

NTSTATUS NTAPI BusDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = DispatchInternalDeviceControl;
    driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    driver->MajorFunction[IRP_MJ_POWER] = DispatchPower;
    return STATUS_SUCCESS;
}

// GET_DESCRIPTOR as the hub sends it while it enumerates a device; empty when the device refuses.
std::vector<uint8_t> ReadDescriptor(UsbFunction& function, uint8_t type, uint16_t length) {
    SetupPacket setup{0x80, kGetDescriptor, static_cast<uint16_t>(type << 8), 0, length};
    std::vector<uint8_t> in;
    if (function.Control(setup, {}, &in) != Handshake::Ack) return {};
    if (in.size() > length) in.resize(length);
    return in;
}

std::u16string InstanceId(const std::vector<uint8_t>& device, unsigned port) {
    char text[64];
    std::snprintf(text, sizeof text, "USB\\VID_%02X%02X&PID_%02X%02X\\%u", device[9], device[8], device[11], device[10], port);
    return std::u16string(text, text + std::char_traits<char>::length(text));
}

}  // namespace

UsbBus::UsbBus() {
    if (theBus != nullptr) kernel::Fatal("a second USB bus was made on one machine");
    NTSTATUS status =
        io::LoadDriver(BusDriverEntry, u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\usbhub", &driver_);
    if (!NT_SUCCESS(status)) kernel::Fatal("the USB bus driver could not be loaded");
    theBus = this;
}

UsbBus::~UsbBus() {
    for (const auto& device : devices_) {
        device->Function().Disconnect();
        if (device->Pdo() != nullptr) IoDeleteDevice(device->Pdo());
        device->AttachPdo(nullptr);
    }
    io::RemoveDriverObject(driver_);
    theBus = nullptr;
}

UsbBus* UsbBus::Current() { return theBus; }

std::shared_ptr<UsbDevice> UsbBus::Plug(std::shared_ptr<UsbFunction> function, Speed speed, unsigned hubPort) {
    std::vector<uint8_t> deviceDescriptor = ReadDescriptor(*function, USB_DEVICE_DESCRIPTOR_TYPE, kDeviceDescriptorLength);
    std::vector<uint8_t> header = ReadDescriptor(*function, USB_CONFIGURATION_DESCRIPTOR_TYPE, sizeof(USB_CONFIGURATION_DESCRIPTOR));
    if (deviceDescriptor.size() < kDeviceDescriptorLength || header.size() < sizeof(USB_CONFIGURATION_DESCRIPTOR)) return nullptr;
    const auto total = static_cast<uint16_t>(header[2] | header[3] << 8);
    std::vector<uint8_t> configuration = ReadDescriptor(*function, USB_CONFIGURATION_DESCRIPTOR_TYPE, total);

    std::lock_guard<std::mutex> guard(lock_);
    const uint8_t address = nextAddress_++;
    auto device = std::make_shared<UsbDevice>(function, speed, address, deviceDescriptor, configuration, &capture_);
    PDEVICE_OBJECT pdo;
    if (!NT_SUCCESS(io::CreatePhysicalDevice(driver_, sizeof(PdoExtension), InstanceId(deviceDescriptor, hubPort != 0 ? hubPort : address), &pdo))) {
        return nullptr;
    }
    static_cast<PdoExtension*>(pdo->DeviceExtension)->device = device.get();
    device->AttachPdo(pdo);
    device->Connect();
    devices_.push_back(device);
    return device;
}

void UsbBus::Unplug(const std::shared_ptr<UsbDevice>& device) {
    device->Unplug();
    if (PDEVICE_OBJECT pdo = device->Pdo()) pnp::DepartDevice(pdo, [device] { device->DeleteRemovedPdo(); });
}

bool UsbBus::StartCapture(const std::string& path) { return capture_.Open(path); }

void UsbBus::StopCapture() { capture_.Close(); }

}  // namespace emu::usb
