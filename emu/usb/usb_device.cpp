// The transfer engine of one device: URB submission, a queue per pipe served in order, the
// device model asked when a transfer can move, completion at the time the bus timing gives, and
// cancellation, abort, configuration changes and removal of the device on the way.
#include "emu/usb/usb_device.h"

#include <algorithm>
#include <cstring>

#include "emu/kernel/faults.h"
#include "emu/kernel/machine.h"
#include "emu/usb/transfer_state.h"
#include "emu/usb/urb_facts.h"
#include "emu/verifier/verifier.h"

namespace emu::usb {

UsbDevice::UsbDevice(std::shared_ptr<UsbFunction> function, Speed speed, uint8_t address,
                     std::vector<uint8_t> deviceDescriptor, std::vector<uint8_t> configurationDescriptor,
                     UsbpcapWriter* capture)
    : function_(std::move(function)),
      address_(address),
      deviceDescriptor_(std::move(deviceDescriptor)),
      configurationDescriptor_(std::move(configurationDescriptor)),
      configuration_(ParseConfiguration(configurationDescriptor_)),
      capture_(capture),
      timing_(speed) {
    control_ = std::make_shared<Pipe>();
    control_->endpoint.maxPacket = deviceDescriptor_.size() > 7 ? deviceDescriptor_[7] : 8;
    control_->maxTransfer = kMaxControlData;
}

UsbDevice::~UsbDevice() = default;

void UsbDevice::Connect() {
    std::weak_ptr<UsbDevice> self = weak_from_this();
    UsbFunction::Link link;
    link.endpointReady = [self](uint8_t endpoint) {
        if (auto device = self.lock()) device->EndpointReady(endpoint);
    };
    link.remoteWakeup = [self] {
        auto device = self.lock();
        return device != nullptr && device->WakeHost();
    };
    function_->Connect(std::move(link));
}

int64_t UsbDevice::Now() const { return Machine::Current().Uptime(); }

PVOID UsbDevice::NewHandle() { return reinterpret_cast<PVOID>(kHandleBase + ++nextHandle_); }

UsbDevice::PipePtr UsbDevice::FindPipe(PVOID handle) const {
    auto it = pipes_.find(handle);
    return it == pipes_.end() ? nullptr : it->second;
}

bool UsbDevice::RemoteWakeCapable() const { return (configuration_.attributes & USB_CONFIG_REMOTE_WAKEUP) != 0; }

bool UsbDevice::Gone() const {
    std::lock_guard<std::mutex> guard(lock_);
    return gone_;
}

bool UsbDevice::Suspended() const {
    std::lock_guard<std::mutex> guard(lock_);
    return suspended_;
}

std::vector<UrbRecord> UsbDevice::Requests() const {
    std::lock_guard<std::mutex> guard(lock_);
    return records_;
}

void UsbDevice::SetCancelLatency(int64_t delay) {
    std::lock_guard<std::mutex> guard(lock_);
    cancelLatency_ = delay;
}

void UsbDevice::SetAnswerOnCancel(bool answer) {
    std::lock_guard<std::mutex> guard(lock_);
    answerOnCancel_ = answer;
}

// ---------------------------------------------------------------------------------------------
// Submission

NTSTATUS UsbDevice::SubmitUrb(PIRP irp) {
    auto* urb = static_cast<PURB>(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1);
    if (urb == nullptr) {
        verifier::Report("MalformedUrb", "no URB", "IOCTL_INTERNAL_USB_SUBMIT_URB without Argument1");
        irp->IoStatus.Status = STATUS_INVALID_PARAMETER;
        IofCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_INVALID_PARAMETER;
    }
    std::unique_lock<std::mutex> held(lock_);
    const size_t record = records_.size();
    records_.push_back(UrbRecord{});
    records_.back().function = urb->UrbHeader.Function;
    records_.back().submitted = Now();
    bool gone = gone_;
    if (!gone) {
        held.unlock();
        // An injected failure is the bus driver's own refusal, before the device sees anything.
        if (faults::ShouldFail(faults::Kind::Urb)) return CompleteAtOnce(irp, urb, USBD_STATUS_INSUFFICIENT_RESOURCES, record);
        held.lock();
        // Pulled out meanwhile: the unplug has ended what the pipes held, and a transfer queued
        // now would never end.
        gone = gone_;
    }
    if (gone) {
        held.unlock();
        return CompleteAtOnce(irp, urb, USBD_STATUS_DEVICE_GONE, record);
    }
    PipePtr pipe;
    USBD_STATUS refusal = USBD_STATUS_SUCCESS;
    std::string problem = CheckUrb(urb, &pipe, &refusal);
    if (!problem.empty()) {
        held.unlock();
        verifier::Report("MalformedUrb", UrbText(urb), problem);
        return CompleteAtOnce(irp, urb, refusal, record);
    }
    if (refusal == USBD_STATUS_INAVLID_CONFIGURATION_DESCRIPTOR) {
        held.unlock();
        return CompleteAtOnce(irp, urb, refusal, record);
    }
    DescribeUrb(urb, pipe ? pipe->endpoint.address : 0, &records_[record]);
    CaptureSubmission(irp, urb, records_[record], pipe ? pipe->endpoint.attributes : 0);
    switch (urb->UrbHeader.Function) {
        case URB_FUNCTION_ABORT_PIPE:
            return Abort(held, irp, urb, pipe, record);
        case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
            return Queue(held, irp, urb, pipe, record);
        default:
            return Queue(held, irp, urb, control_, record);
    }
}

NTSTATUS UsbDevice::CompleteAtOnce(PIRP irp, PURB urb, USBD_STATUS status, size_t record) {
    auto transfer = std::make_shared<Transfer>();
    transfer->irp = irp;
    transfer->urb = urb;
    transfer->record = record;
    transfer->status = status;
    Finish(transfer);
    return NtStatusOf(status);
}

NTSTATUS UsbDevice::Queue(std::unique_lock<std::mutex>& held, PIRP irp, PURB urb, PipePtr pipe, size_t record) {
    auto transfer = std::make_shared<Transfer>();
    transfer->irp = irp;
    transfer->urb = urb;
    transfer->pipe = pipe;
    transfer->record = record;
    transfer->checked = true;
    pipe->queue.push_back(transfer);
    inFlight_[irp] = transfer;
    IoMarkIrpPending(irp);
    IoSetCancelRoutine(irp, CancelTransfer);
    if (__atomic_load_n(&irp->Cancel, __ATOMIC_ACQUIRE) && IoSetCancelRoutine(irp, nullptr) != nullptr) {
        transfer->status = USBD_STATUS_CANCELED;
        RemoveLocked(transfer);
        held.unlock();
        Finish(transfer);
        return STATUS_PENDING;
    }
    if (pipe->queue.front() == transfer) SchedulePumpLocked(pipe);
    return STATUS_PENDING;
}

// The pipe's transfers end at once with USBD_STATUS_CANCELED; the abort completes after them.
NTSTATUS UsbDevice::Abort(std::unique_lock<std::mutex>& held, PIRP irp, PURB urb, PipePtr pipe, size_t record) {
    std::vector<TransferPtr> ended;
    EndTransfersLocked(pipe, USBD_STATUS_CANCELED, &ended);
    auto abort = std::make_shared<Transfer>();
    abort->irp = irp;
    abort->urb = urb;
    abort->record = record;
    abort->checked = true;
    abort->status = USBD_STATUS_SUCCESS;
    IoMarkIrpPending(irp);
    std::shared_ptr<UsbDevice> self = shared_from_this();
    Machine::Current().Schedule(
        Now(),
        [self, pipe, abort, ended] {
            self->FinishAll(ended);
            self->Finish(abort);
            std::lock_guard<std::mutex> guard(self->lock_);
            self->SchedulePumpLocked(pipe);
        },
        "usb pipe abort");
    held.unlock();
    return STATUS_PENDING;
}

// ---------------------------------------------------------------------------------------------
// Serving a pipe

void UsbDevice::EndpointReady(uint8_t endpoint) {
    std::lock_guard<std::mutex> guard(lock_);
    for (const auto& [handle, pipe] : pipes_) {
        if (pipe->endpoint.address == endpoint) SchedulePumpLocked(pipe);
    }
}

void UsbDevice::SchedulePumpLocked(const PipePtr& pipe) {
    if (pipe->pumping) {
        pipe->pumpAgain = true;
        return;
    }
    if (pipe->pumpScheduled || pipe->queue.empty()) return;
    pipe->pumpScheduled = true;
    std::shared_ptr<UsbDevice> self = shared_from_this();
    Machine::Current().Schedule(Now(), [self, pipe] { self->Pump(pipe); }, "usb pipe service");
}

// Starts the pipe's first transfer once the device can take or give its data: the bus time it
// needs is reserved and its completion scheduled for the end of it.
void UsbDevice::Pump(const PipePtr& pipe) {
    std::unique_lock<std::mutex> held(lock_);
    pipe->pumpScheduled = false;
    if (pipe->pumping) {
        pipe->pumpAgain = true;
        return;
    }
    pipe->pumping = true;
    do {
        pipe->pumpAgain = false;
        if (gone_ || pipe->queue.empty()) break;
        TransferPtr transfer = pipe->queue.front();
        // An endpoint that did not answer is asked again when it says it can go on; a request on
        // the default pipe that was not answered stays so.
        if (transfer->state == TransferState::Held && pipe != control_) transfer->state = TransferState::Queued;
        if (transfer->state != TransferState::Queued) break;
        auto end = [&](USBD_STATUS status) {
            if (ClaimLocked(transfer, status, 0)) {
                held.unlock();
                Finish(transfer);
                held.lock();
            }
            pipe->pumpAgain = true;
        };
        if (pipe->halted) {
            end(USBD_STATUS_ENDPOINT_HALTED);
            continue;
        }
        const size_t wanted = TransferLength(transfer->urb);
        size_t ready = wanted;
        Handshake answer = Handshake::Ack;
        if (pipe != control_) {
            const uint8_t endpoint = pipe->endpoint.address;
            held.unlock();
            answer = USB_ENDPOINT_DIRECTION_IN(endpoint) ? function_->InReady(endpoint, wanted, &ready)
                                                         : function_->OutReady(endpoint, wanted);
            held.lock();
            if (pipe->queue.empty() || pipe->queue.front() != transfer || transfer->state != TransferState::Queued) {
                pipe->pumpAgain = true;
                continue;
            }
        }
        switch (answer) {
            case Handshake::Ack: {
                transfer->reserved = std::min(ready, wanted);
                transfer->state = TransferState::Carrying;
                std::shared_ptr<UsbDevice> self = shared_from_this();
                transfer->work = Machine::Current().Schedule(DueLocked(*pipe, wanted, transfer->reserved),
                                                             [self, transfer] { self->Carry(transfer); }, "usb transfer");
                break;
            }
            case Handshake::Nak:
                break;  // EndpointReady serves the pipe again
            case Handshake::Stall:
                pipe->halted = true;
                end(USBD_STATUS_STALL_PID);
                break;
            case Handshake::NoResponse:
                transfer->state = TransferState::Held;
                break;
        }
    } while (pipe->pumpAgain);
    pipe->pumping = false;
}

// When a transfer started now is carried: a control transfer's setup, data and status packets, a
// bulk transfer's data packets, or the next poll of an interrupt endpoint.
int64_t UsbDevice::DueLocked(const Pipe& pipe, size_t wanted, size_t ready) {
    if (&pipe == control_.get()) {
        uint32_t packets = 2;
        if (wanted > 0) packets += BusTiming::PacketsFor(wanted, pipe.endpoint.maxPacket);
        return timing_.Reserve(Now(), packets);
    }
    if ((pipe.endpoint.attributes & USB_ENDPOINT_TYPE_MASK) == USB_ENDPOINT_TYPE_INTERRUPT) {
        return timing_.NextPoll(Now(), pipe.endpoint.interval);
    }
    return timing_.Reserve(Now(), BusTiming::PacketsFor(ready, pipe.endpoint.maxPacket));
}

// The transfer's bus time is over: the data moves between the device and the host buffer.
void UsbDevice::Carry(const TransferPtr& transfer) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (transfer->state != TransferState::Carrying) return;
        transfer->state = TransferState::Completing;
        transfer->work = 0;
    }
    ULONG length = 0;
    std::vector<TransferPtr> ended;
    const Handshake answer = Exchange(transfer, &length, &ended);
    bool finishNow = false;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (answer == Handshake::NoResponse && !transfer->cancelRoutineRan) {
            transfer->state = TransferState::Held;
        } else {
            USBD_STATUS status = USBD_STATUS_SUCCESS;
            if (answer == Handshake::NoResponse) {
                status = USBD_STATUS_CANCELED;  // its cancellation came while the device was asked
            } else if (gone_) {
                status = USBD_STATUS_DEVICE_GONE;
            } else if (answer != Handshake::Ack) {
                status = USBD_STATUS_STALL_PID;
                if (transfer->pipe != control_) transfer->pipe->halted = true;
            }
            finishNow = ClaimLocked(transfer, status, status == USBD_STATUS_SUCCESS ? length : 0);
            SchedulePumpLocked(transfer->pipe);
        }
    }
    FinishAll(ended);
    if (finishNow) Finish(transfer);
}

Handshake UsbDevice::Exchange(const TransferPtr& transfer, ULONG* length, std::vector<TransferPtr>* ended) {
    PURB urb = transfer->urb;
    const uint16_t function = urb->UrbHeader.Function;
    if (function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER) {
        auto& request = urb->UrbBulkOrInterruptTransfer;
        auto* buffer = static_cast<uint8_t*>(request.TransferBuffer);
        const uint8_t endpoint = transfer->pipe->endpoint.address;
        if (USB_ENDPOINT_DIRECTION_IN(endpoint)) {
            std::vector<uint8_t> data = function_->TakeIn(endpoint, transfer->reserved);
            *length = static_cast<ULONG>(std::min<size_t>(data.size(), request.TransferBufferLength));
            if (*length > 0) std::memcpy(buffer, data.data(), *length);
        } else {
            *length = request.TransferBufferLength;
            function_->TakeOut(endpoint, std::vector<uint8_t>(buffer, buffer + *length));
        }
        return Handshake::Ack;
    }

    uint8_t endpoint;
    {
        std::lock_guard<std::mutex> guard(lock_);
        endpoint = records_[transfer->record].endpoint;
    }
    const SetupPacket setup = SetupOf(urb, configuration_.value, endpoint);
    std::vector<uint8_t> out = OutDataOf(urb);
    std::vector<uint8_t> in;
    Handshake answer = function_->Control(setup, out, &in);
    if (answer != Handshake::Ack) return answer;
    switch (function) {
        case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
        case URB_FUNCTION_CLASS_INTERFACE:
            *length = StoreInData(urb, in);
            break;
        case URB_FUNCTION_SELECT_CONFIGURATION: {
            // Interfaces chosen in another setting than 0 are switched to it after the configuration.
            const auto* config = urb->UrbSelectConfiguration.ConfigurationDescriptor;
            for (const USBD_INTERFACE_INFORMATION* info : InterfacesOf(urb)) {
                if (config == nullptr || info->AlternateSetting == 0) continue;
                SetupPacket select{0x01, kSetInterface, info->AlternateSetting, info->InterfaceNumber, 0};
                answer = function_->Control(select, {}, &in);
                if (answer != Handshake::Ack) return answer;
            }
            std::lock_guard<std::mutex> guard(lock_);
            ApplyConfiguration(urb, ended);
            break;
        }
        case URB_FUNCTION_SELECT_INTERFACE: {
            std::lock_guard<std::mutex> guard(lock_);
            ApplyInterface(urb, ended);
            break;
        }
        case URB_FUNCTION_SYNC_RESET_PIPE: {
            std::lock_guard<std::mutex> guard(lock_);
            if (PipePtr pipe = FindPipe(urb->UrbPipeRequest.PipeHandle)) {
                pipe->halted = false;
                SchedulePumpLocked(pipe);
            }
            break;
        }
    }
    return answer;
}

// ---------------------------------------------------------------------------------------------
// Configuration and interface settings

void UsbDevice::ApplyConfiguration(PURB urb, std::vector<TransferPtr>* ended) {
    for (const auto& [handle, pipe] : pipes_) ClosePipeLocked(pipe, ended);
    pipes_.clear();
    if (urb->UrbSelectConfiguration.ConfigurationDescriptor == nullptr) {
        configurationHandle_ = nullptr;
        return;
    }
    configurationHandle_ = NewHandle();
    urb->UrbSelectConfiguration.ConfigurationHandle = configurationHandle_;
    for (USBD_INTERFACE_INFORMATION* info : InterfacesOf(urb)) {
        OpenPipes(*configuration_.Find(info->InterfaceNumber, info->AlternateSetting), info);
    }
}

void UsbDevice::ApplyInterface(PURB urb, std::vector<TransferPtr>* ended) {
    PUSBD_INTERFACE_INFORMATION info = &urb->UrbSelectInterface.Interface;
    for (auto it = pipes_.begin(); it != pipes_.end();) {
        if (it->second->interfaceNumber == info->InterfaceNumber) {
            ClosePipeLocked(it->second, ended);
            it = pipes_.erase(it);
        } else {
            ++it;
        }
    }
    OpenPipes(*configuration_.Find(info->InterfaceNumber, info->AlternateSetting), info);
}

void UsbDevice::OpenPipes(const InterfaceSetting& setting, PUSBD_INTERFACE_INFORMATION info) {
    info->Class = setting.interfaceClass;
    info->SubClass = setting.subClass;
    info->Protocol = setting.protocol;
    info->InterfaceHandle = NewHandle();
    info->NumberOfPipes = static_cast<ULONG>(setting.endpoints.size());
    PUSBD_PIPE_INFORMATION pipes = info->Pipes;
    for (size_t i = 0; i < setting.endpoints.size(); ++i) {
        const EndpointInfo& endpoint = setting.endpoints[i];
        PUSBD_PIPE_INFORMATION out = &pipes[i];
        out->MaximumPacketSize = endpoint.maxPacket;
        out->EndpointAddress = endpoint.address;
        out->Interval = endpoint.interval;
        out->PipeType = static_cast<USBD_PIPE_TYPE>(endpoint.attributes & USB_ENDPOINT_TYPE_MASK);
        out->PipeHandle = NewHandle();
        auto pipe = std::make_shared<Pipe>();
        pipe->handle = out->PipeHandle;
        pipe->endpoint = endpoint;
        pipe->interfaceNumber = setting.number;
        pipe->maxTransfer = out->MaximumTransferSize;
        pipes_[pipe->handle] = pipe;
    }
}

// ---------------------------------------------------------------------------------------------
// Ending transfers

void UsbDevice::EndTransfersLocked(const PipePtr& pipe, USBD_STATUS status, std::vector<TransferPtr>* ended) {
    const std::list<TransferPtr> queue = pipe->queue;
    for (const TransferPtr& transfer : queue) {
        const TransferState state = transfer->state;
        if (state != TransferState::Queued && state != TransferState::Carrying && state != TransferState::Held) continue;
        if (ClaimLocked(transfer, status, 0)) ended->push_back(transfer);
    }
}

void UsbDevice::ClosePipeLocked(const PipePtr& pipe, std::vector<TransferPtr>* ended) {
    EndTransfersLocked(pipe, USBD_STATUS_CANCELED, ended);
}

// Takes the transfer out of its pipe with its result. When its cancel routine is about to run
// (IoCancelIrp took the routine first), that routine completes it: false then.
bool UsbDevice::ClaimLocked(const TransferPtr& transfer, USBD_STATUS status, ULONG length) {
    transfer->status = status;
    transfer->length = length;
    if (!transfer->cancelRoutineRan && IoSetCancelRoutine(transfer->irp, nullptr) == nullptr) {
        transfer->state = TransferState::Finishing;
        if (transfer->work != 0) Machine::Current().CancelScheduled(transfer->work);
        transfer->work = 0;
        if (transfer->pipe) transfer->pipe->queue.remove(transfer);
        return false;
    }
    RemoveLocked(transfer);
    return true;
}

void UsbDevice::RemoveLocked(const TransferPtr& transfer) {
    transfer->state = TransferState::Done;
    if (transfer->work != 0) Machine::Current().CancelScheduled(transfer->work);
    transfer->work = 0;
    if (transfer->pipe) transfer->pipe->queue.remove(transfer);
    inFlight_.erase(transfer->irp);
}

VOID NTAPI UsbDevice::CancelTransfer(PDEVICE_OBJECT device, PIRP irp) {
    IoReleaseCancelSpinLock(irp->CancelIrql);
    UsbDevice& self = *DeviceOfPdo(device);
    std::unique_lock<std::mutex> held(self.lock_);
    auto it = self.inFlight_.find(irp);
    if (it == self.inFlight_.end()) return;
    TransferPtr transfer = it->second;
    transfer->cancelRoutineRan = true;
    switch (transfer->state) {
        case TransferState::Finishing:
            self.RemoveLocked(transfer);
            held.unlock();
            self.Finish(transfer);
            return;
        case TransferState::Queued:
        case TransferState::Carrying:
        case TransferState::Held:
            break;
        default:
            return;  // being completed: that completion finishes it
    }
    if (self.answerOnCancel_) {
        if (transfer->work != 0) Machine::Current().CancelScheduled(transfer->work);
        transfer->work = 0;
        transfer->state = TransferState::Carrying;
        held.unlock();
        self.Carry(transfer);
        return;
    }
    if (self.cancelLatency_ > 0) {
        transfer->state = TransferState::Cancelling;
        if (transfer->work != 0) Machine::Current().CancelScheduled(transfer->work);
        transfer->work = 0;
        std::shared_ptr<UsbDevice> shared = self.shared_from_this();
        Machine::Current().Schedule(
            self.Now() + self.cancelLatency_,
            [shared, transfer] {
                {
                    std::lock_guard<std::mutex> guard(shared->lock_);
                    transfer->status = USBD_STATUS_CANCELED;
                    PipePtr pipe = transfer->pipe;
                    shared->RemoveLocked(transfer);
                    shared->SchedulePumpLocked(pipe);
                }
                shared->Finish(transfer);
            },
            "usb cancellation");
        return;
    }
    transfer->status = USBD_STATUS_CANCELED;
    transfer->length = 0;
    PipePtr pipe = transfer->pipe;
    self.RemoveLocked(transfer);
    self.SchedulePumpLocked(pipe);
    held.unlock();
    self.Finish(transfer);
}

void UsbDevice::Unplug() {
    std::vector<TransferPtr> ended;
    PIRP wake = nullptr;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (gone_) return;
        gone_ = true;
        EndTransfersLocked(control_, USBD_STATUS_DEVICE_GONE, &ended);
        for (const auto& [handle, pipe] : pipes_) EndTransfersLocked(pipe, USBD_STATUS_DEVICE_GONE, &ended);
        if (waitWake_ != nullptr && IoSetCancelRoutine(waitWake_, nullptr) != nullptr) wake = waitWake_;
        waitWake_ = nullptr;
    }
    function_->Disconnect();
    // The host controller ends them from its DPC, whoever pulled the device out.
    const KIRQL irql = KfRaiseIrql(DISPATCH_LEVEL);
    FinishAll(ended);
    if (wake != nullptr) {
        wake->IoStatus.Status = STATUS_NO_SUCH_DEVICE;
        PoStartNextPowerIrp(wake);
        IofCompleteRequest(wake, IO_NO_INCREMENT);
    }
    KfLowerIrql(irql);
}

void UsbDevice::UnplugAt(int64_t uptime) {
    std::shared_ptr<UsbDevice> self = shared_from_this();
    Machine::Current().Schedule(uptime, [self] { self->Unplug(); }, "usb device unplugged");
}

// ---------------------------------------------------------------------------------------------
// Completion

void UsbDevice::Finish(const TransferPtr& transfer) {
    PURB urb = transfer->urb;
    PIRP irp = transfer->irp;
    urb->UrbHeader.Status = transfer->status;
    if (transfer->checked) SetTransferredLength(urb, transfer->length);
    uint8_t endpoint = 0;
    {
        std::lock_guard<std::mutex> guard(lock_);
        UrbRecord& record = records_[transfer->record];
        endpoint = record.endpoint;
        record.completed = Now();
        record.status = transfer->status;
        record.transferred = transfer->length;
    }
    // The capture record copies the data: only made while capturing.
    if (capture_ != nullptr && capture_->IsOpen()) {
        CaptureRecord completion;
        if (transfer->checked) {
            const uint8_t attributes = transfer->pipe ? transfer->pipe->endpoint.attributes : 0;
            completion = CompletionRecord(urb, transfer->status, transfer->length, attributes);
        } else {
            completion.usbdStatus = transfer->status;
            completion.function = urb->UrbHeader.Function;
            completion.fromDevice = true;
        }
        completion.systemTime = Machine::Current().Now();
        completion.irpId = reinterpret_cast<uint64_t>(irp);
        completion.device = address_;
        completion.endpoint = endpoint;
        capture_->Write(completion);
    }
    irp->IoStatus.Status = NtStatusOf(transfer->status);
    irp->IoStatus.Information = 0;
    IofCompleteRequest(irp, IO_NO_INCREMENT);
}

void UsbDevice::FinishAll(const std::vector<TransferPtr>& transfers) {
    for (const TransferPtr& transfer : transfers) Finish(transfer);
}

void UsbDevice::CaptureSubmission(PIRP irp, PURB urb, const UrbRecord& record, uint8_t attributes) {
    if (capture_ == nullptr || !capture_->IsOpen()) return;
    for (CaptureRecord& packet : SubmissionRecords(urb, record, attributes)) {
        packet.systemTime = Machine::Current().Now();
        packet.irpId = reinterpret_cast<uint64_t>(irp);
        packet.device = address_;
        capture_->Write(packet);
    }
}

}  // namespace emu::usb
