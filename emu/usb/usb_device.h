// One device on the emulated bus, as its bus driver knows it: the PDO, the address, the
// selected configuration with its pipe handles, a transfer queue per pipe, and the device model
// behind it. Transfers complete on an emulated processor at the time the bus timing gives them.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "emu/usb/bus_timing.h"
#include "emu/usb/device_configuration.h"
#include "emu/usb/usb_function.h"
#include "emu/usb/usbpcap_writer.h"
#include "platform/usb.h"

namespace emu::usb {

// One URB the device's PDO was given, for tests to see what went on the bus.
struct UrbRecord {
    uint16_t function = 0;
    uint8_t endpoint = 0;    // with the direction bit; 0 for the default pipe
    uint32_t length = 0;     // the transfer buffer length asked for
    SetupPacket setup;       // control transfers
    std::vector<uint8_t> out;  // host-to-device data as it was sent
    int64_t submitted = 0;   // uptime
    int64_t completed = -1;  // uptime; -1 while the bus holds it
    USBD_STATUS status = USBD_STATUS_PENDING;
    uint32_t transferred = 0;
};

class UsbDevice : public std::enable_shared_from_this<UsbDevice> {
public:
    UsbDevice(std::shared_ptr<UsbFunction> function, Speed speed, uint8_t address, std::vector<uint8_t> deviceDescriptor,
              std::vector<uint8_t> configurationDescriptor, UsbpcapWriter* capture);
    ~UsbDevice();
    UsbDevice(const UsbDevice&) = delete;
    UsbDevice& operator=(const UsbDevice&) = delete;

    PDEVICE_OBJECT Pdo() const { return pdo_; }
    uint8_t Address() const { return address_; }
    UsbFunction& Function() const { return *function_; }
    bool RemoteWakeCapable() const;

    // The device is pulled out: every transfer it holds ends with USBD_STATUS_DEVICE_GONE and
    // new ones fail at once with STATUS_DEVICE_NOT_CONNECTED. The PDO stays until the Plug and
    // Play manager's departure (emu::pnp::DepartDevice) removes it.
    void Unplug();
    // Pulls the device out at `uptime` (100-ns units since boot).
    void UnplugAt(int64_t uptime);
    bool Gone() const;
    // Whether the device is suspended (its PDO below D0).
    bool Suspended() const;

    // Every URB the PDO was given, in order of submission.
    std::vector<UrbRecord> Requests() const;
    // Fault: the host controller takes `delay` (100-ns units) to give back a cancelled transfer.
    void SetCancelLatency(int64_t delay);
    // Fault: the device answers a transfer at the very moment the host cancels it, so the
    // transfer is carried then and completes with the device's own result, as one that completed
    // just before the cancel would. A device that still gives no answer leaves it cancelled.
    void SetAnswerOnCancel(bool answer);
    // Fault: the next device set-power to D0 fails with `status` and the device stays suspended.
    void FailNextPowerUp(NTSTATUS status);

    // For the bus: the PDO made for the device, and its link to the device model.
    void AttachPdo(PDEVICE_OBJECT pdo) { pdo_ = pdo; }
    void Connect();
    // For the bus driver's dispatch routines.
    NTSTATUS SubmitUrb(PIRP irp);
    NTSTATUS Pnp(PIRP irp);
    NTSTATUS Power(PIRP irp);
    // After the departure's removal: deletes the PDO of a device that is gone, once nothing is
    // attached to it any more.
    void DeleteRemovedPdo();

private:
    struct Pipe;
    struct Transfer;
    using PipePtr = std::shared_ptr<Pipe>;
    using TransferPtr = std::shared_ptr<Transfer>;

    static VOID NTAPI CancelTransfer(PDEVICE_OBJECT device, PIRP irp);
    static VOID NTAPI CancelWaitWake(PDEVICE_OBJECT device, PIRP irp);

    int64_t Now() const;
    PVOID NewHandle();
    PipePtr FindPipe(PVOID handle) const;
    // What is wrong with an URB, with the status it is refused with; "" when nothing is.
    std::string CheckUrb(PURB urb, PipePtr* pipe, USBD_STATUS* refusal) const;
    NTSTATUS CompleteAtOnce(PIRP irp, PURB urb, USBD_STATUS status, size_t record);
    NTSTATUS Queue(std::unique_lock<std::mutex>& held, PIRP irp, PURB urb, PipePtr pipe, size_t record);
    NTSTATUS Abort(std::unique_lock<std::mutex>& held, PIRP irp, PURB urb, PipePtr pipe, size_t record);

    void SchedulePumpLocked(const PipePtr& pipe);
    void Pump(const PipePtr& pipe);
    int64_t DueLocked(const Pipe& pipe, size_t wanted, size_t ready);
    void Carry(const TransferPtr& transfer);
    Handshake Exchange(const TransferPtr& transfer, ULONG* length, std::vector<TransferPtr>* ended);
    void ApplyConfiguration(PURB urb, std::vector<TransferPtr>* ended);
    void ApplyInterface(PURB urb, std::vector<TransferPtr>* ended);
    void OpenPipes(const InterfaceSetting& setting, PUSBD_INTERFACE_INFORMATION info);
    void EndTransfersLocked(const PipePtr& pipe, USBD_STATUS status, std::vector<TransferPtr>* ended);
    void ClosePipeLocked(const PipePtr& pipe, std::vector<TransferPtr>* ended);
    bool ClaimLocked(const TransferPtr& transfer, USBD_STATUS status, ULONG length);
    void RemoveLocked(const TransferPtr& transfer);
    void Finish(const TransferPtr& transfer);
    void FinishAll(const std::vector<TransferPtr>& transfers);
    void CaptureSubmission(PIRP irp, PURB urb, const UrbRecord& record, uint8_t attributes);
    void EndpointReady(uint8_t endpoint);
    bool WakeHost();

    const std::shared_ptr<UsbFunction> function_;
    const uint8_t address_;
    const std::vector<uint8_t> deviceDescriptor_;
    const std::vector<uint8_t> configurationDescriptor_;
    const DeviceConfiguration configuration_;
    UsbpcapWriter* const capture_;
    PDEVICE_OBJECT pdo_ = nullptr;

    mutable std::mutex lock_;
    BusTiming timing_;
    PipePtr control_;
    std::map<PVOID, PipePtr> pipes_;  // of the selected configuration
    std::map<PIRP, TransferPtr> inFlight_;  // every transfer whose IRP the bus holds
    PVOID configurationHandle_ = nullptr;
    uintptr_t nextHandle_ = 0;
    bool gone_ = false;
    bool suspended_ = false;
    int64_t cancelLatency_ = 0;
    bool answerOnCancel_ = false;
    PIRP waitWake_ = nullptr;
    NTSTATUS powerUpFailure_ = STATUS_SUCCESS;
    std::vector<UrbRecord> records_;
};

}  // namespace emu::usb
