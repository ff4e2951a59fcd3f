#include "emu/handset/handset.h"

#include <algorithm>

#include "emu/usb/device_configuration.h"
#include "platform/usb.h"

namespace emu::handset {
namespace {

using usb::Handshake;

constexpr uint8_t kRequestTypeMask = 0x60;
constexpr uint8_t kStandardRequest = 0x00;
constexpr uint8_t kClassRequest = 0x20;
constexpr uint8_t kRecipientMask = 0x1F;
constexpr uint8_t kRecipientInterface = 0x01;
constexpr uint8_t kRecipientEndpoint = 0x02;
constexpr uint8_t kDeviceToHost = 0x80;
constexpr uint8_t kCommunicationClass = 0x02;
constexpr uint8_t kSerialStateNotification = 0x20;
constexpr uint16_t kEnglishUs = 0x0409;
// 115200 bits per second, 1 stop bit, no parity, 8 data bits: what the handset starts with.
const std::vector<uint8_t> kInitialLineCoding = {0x00, 0xC2, 0x01, 0x00, 0x00, 0x00, 0x08};

void Answer(std::vector<uint8_t>* in, const std::vector<uint8_t>& data, size_t limit) {
    in->assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(std::min(data.size(), limit)));
}

}  // namespace

Handset::Handset(const HandsetOptions& options) : Handset(BuildHandsetDescriptors(options)) {}

Handset::Handset(HandsetDescriptors descriptors) : descriptors_(std::move(descriptors)), lineCoding_(kInitialLineCoding) {
    const usb::DeviceConfiguration config = usb::ParseConfiguration(descriptors_.configuration);
    for (const usb::InterfaceSetting& setting : config.settings) {
        if (setting.interfaceClass == kCommunicationClass) communicationInterfaces_.insert(setting.number);
        for (const usb::EndpointInfo& endpoint : setting.endpoints) {
            const uint8_t type = endpoint.attributes & USB_ENDPOINT_TYPE_MASK;
            if (type == USB_ENDPOINT_TYPE_INTERRUPT && USB_ENDPOINT_DIRECTION_IN(endpoint.address)) {
                notifyEndpoints_.insert(endpoint.address);
            }
            if (type == USB_ENDPOINT_TYPE_BULK && USB_ENDPOINT_DIRECTION_IN(endpoint.address)) {
                bulkInEndpoints_.insert(endpoint.address);
            }
        }
    }
}

void Handset::SetBehaviour(std::shared_ptr<HandsetBehaviour> behaviour) {
    std::lock_guard<std::mutex> guard(lock_);
    behaviour_ = std::move(behaviour);
}

std::shared_ptr<HandsetBehaviour> Handset::Behaviour() const {
    std::lock_guard<std::mutex> guard(lock_);
    return behaviour_;
}

std::vector<uint8_t> Handset::LineCoding() const {
    std::lock_guard<std::mutex> guard(lock_);
    return lineCoding_;
}

bool Handset::Dtr() const {
    std::lock_guard<std::mutex> guard(lock_);
    return (controlLines_ & 0x01) != 0;
}

bool Handset::Rts() const {
    std::lock_guard<std::mutex> guard(lock_);
    return (controlLines_ & 0x02) != 0;
}

uint8_t Handset::Configuration() const {
    std::lock_guard<std::mutex> guard(lock_);
    return configuration_;
}

uint8_t Handset::AlternateSetting(uint8_t interface) const {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = alternates_.find(interface);
    return it == alternates_.end() ? 0 : it->second;
}

std::vector<ClassRequest> Handset::ClassRequests() const {
    std::lock_guard<std::mutex> guard(lock_);
    return classRequests_;
}

std::vector<uint8_t> Handset::Received() const {
    std::lock_guard<std::mutex> guard(lock_);
    return received_;
}

std::vector<uint8_t> Handset::SentToHost() const {
    std::lock_guard<std::mutex> guard(lock_);
    return sentToHost_;
}

std::vector<uint8_t> Handset::SentOn(uint8_t endpoint) const {
    std::lock_guard<std::mutex> guard(lock_);
    const auto sent = sentOn_.find(endpoint);
    return sent != sentOn_.end() ? sent->second : std::vector<uint8_t>{};
}

void Handset::SendToHost(const std::vector<uint8_t>& data) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        toHost_.insert(toHost_.end(), data.begin(), data.end());
    }
    BulkInReady();
}

void Handset::SendToHost(std::string_view text) { SendToHost(std::vector<uint8_t>(text.begin(), text.end())); }

void Handset::SendZeroLengthToHost() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        ++zeroLengthPackets_;
    }
    BulkInReady();
}

size_t Handset::WaitingForHost() const {
    std::lock_guard<std::mutex> guard(lock_);
    return toHost_.size();
}

void Handset::BulkInReady() {
    for (uint8_t endpoint : bulkInEndpoints_) EndpointReady(endpoint);
}

void Handset::NotifyReady() {
    for (uint8_t endpoint : notifyEndpoints_) EndpointReady(endpoint);
}

void Handset::SetSerialState(uint16_t state) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        serialState_ = state;
        if (notifyEndpoints_.empty()) return;
        const uint8_t interface = communicationInterfaces_.empty() ? 0 : *communicationInterfaces_.begin();
        notifications_.push_back({0xA1, kSerialStateNotification, 0, 0, interface, 0, 2, 0, static_cast<uint8_t>(state),
                                  static_cast<uint8_t>(state >> 8)});
    }
    NotifyReady();
}

void Handset::Notify(std::vector<uint8_t> notification) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (notifyEndpoints_.empty()) return;
        notifications_.push_back(std::move(notification));
    }
    NotifyReady();
}

uint16_t Handset::SerialState() const {
    std::lock_guard<std::mutex> guard(lock_);
    return serialState_;
}

void Handset::Ring() {
    SetSerialState(static_cast<uint16_t>(SerialState() | kRingSignal));
    if (IsSuspended()) RemoteWakeup();
}

bool Handset::IsSuspended() const {
    std::lock_guard<std::mutex> guard(lock_);
    return suspended_;
}

void Handset::OutRoom() {
    std::set<uint8_t> outEndpoints;
    for (const usb::InterfaceSetting& setting : usb::ParseConfiguration(descriptors_.configuration).settings) {
        for (const usb::EndpointInfo& endpoint : setting.endpoints) {
            if (USB_ENDPOINT_DIRECTION_OUT(endpoint.address)) outEndpoints.insert(endpoint.address);
        }
    }
    for (uint8_t endpoint : outEndpoints) EndpointReady(endpoint);
}

void Handset::FailRequest(uint8_t request, Handshake answer, int times) {
    std::lock_guard<std::mutex> guard(lock_);
    requestFaults_[request] = RequestFault{answer, times};
}

void Handset::HoldEndpoint(uint8_t endpoint, bool hold) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (hold) {
            heldEndpoints_.insert(endpoint);
        } else {
            heldEndpoints_.erase(endpoint);
        }
    }
    if (!hold) EndpointReady(endpoint);
}

void Handset::StallEndpoint(uint8_t endpoint) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        stallNext_.insert(endpoint);
    }
    EndpointReady(endpoint);
}

void Handset::TruncateConfiguration(size_t bytes) {
    std::lock_guard<std::mutex> guard(lock_);
    configurationLimit_ = bytes;
}

// ---------------------------------------------------------------------------------------------
// The default pipe

Handshake Handset::Control(const usb::SetupPacket& setup, const std::vector<uint8_t>& out, std::vector<uint8_t>* in) {
    bool linesChanged = false;
    bool dtr = false;
    bool rts = false;
    Handshake answer;
    {
        std::lock_guard<std::mutex> guard(lock_);
        auto fault = requestFaults_.find(setup.bRequest);
        if (fault != requestFaults_.end() && fault->second.remaining != 0) {
            if (fault->second.remaining > 0) --fault->second.remaining;
            return fault->second.answer;
        }
        switch (setup.bmRequestType & kRequestTypeMask) {
            case kStandardRequest:
                answer = Standard(setup, in);
                break;
            case kClassRequest:
                answer = Class(setup, out, in, &linesChanged);
                break;
            default:
                answer = Handshake::Stall;
                break;
        }
        dtr = (controlLines_ & 0x01) != 0;
        rts = (controlLines_ & 0x02) != 0;
    }
    if (linesChanged) {
        if (auto behaviour = Behaviour()) behaviour->LinesChanged(*this, dtr, rts);
    }
    return answer;
}

Handshake Handset::Standard(const usb::SetupPacket& setup, std::vector<uint8_t>* in) {
    switch (setup.bRequest) {
        case usb::kGetDescriptor: {
            const uint8_t type = static_cast<uint8_t>(setup.wValue >> 8);
            const uint8_t index = static_cast<uint8_t>(setup.wValue);
            if (type == USB_DEVICE_DESCRIPTOR_TYPE) {
                Answer(in, descriptors_.device, setup.wLength);
            } else if (type == USB_CONFIGURATION_DESCRIPTOR_TYPE && index == 0) {
                Answer(in, descriptors_.configuration, std::min<size_t>(setup.wLength, configurationLimit_));
            } else if (type == USB_STRING_DESCRIPTOR_TYPE && index <= descriptors_.strings.size()) {
                Answer(in, StringDescriptor(index), setup.wLength);
            } else {
                return Handshake::Stall;
            }
            return Handshake::Ack;
        }
        case usb::kSetConfiguration:
            if (setup.wValue != 0 && setup.wValue != usb::ParseConfiguration(descriptors_.configuration).value) {
                return Handshake::Stall;
            }
            configuration_ = static_cast<uint8_t>(setup.wValue);
            alternates_.clear();
            halted_.clear();
            return Handshake::Ack;
        case usb::kSetInterface: {
            const usb::DeviceConfiguration config = usb::ParseConfiguration(descriptors_.configuration);
            const uint8_t interface = static_cast<uint8_t>(setup.wIndex);
            const uint8_t alternate = static_cast<uint8_t>(setup.wValue);
            if (configuration_ == 0 || config.Find(interface, alternate) == nullptr) return Handshake::Stall;
            alternates_[interface] = alternate;
            return Handshake::Ack;
        }
        case usb::kClearFeature:
            if ((setup.bmRequestType & kRecipientMask) == kRecipientEndpoint && setup.wValue == usb::kEndpointHalt) {
                halted_.erase(static_cast<uint8_t>(setup.wIndex));
            }
            return Handshake::Ack;
        case usb::kSetFeature:
            return Handshake::Ack;
        default:
            return Handshake::Stall;
    }
}

Handshake Handset::Class(const usb::SetupPacket& setup, const std::vector<uint8_t>& out, std::vector<uint8_t>* in,
                         bool* linesChanged) {
    if ((setup.bmRequestType & kRecipientMask) != kRecipientInterface) return Handshake::Stall;
    if (communicationInterfaces_.count(static_cast<uint8_t>(setup.wIndex)) == 0) return Handshake::Stall;
    // Only GET_LINE_CODING has a device-to-host data stage; a request in the wrong direction is
    // a protocol error the function answers with a stall.
    const bool toHost = (setup.bmRequestType & kDeviceToHost) != 0;
    if (toHost != (setup.bRequest == kGetLineCoding)) return Handshake::Stall;
    ClassRequest request{setup.bRequest, setup.wValue, setup.wIndex, out};
    switch (setup.bRequest) {
        case kSetLineCoding:
            if (setup.wLength != kLineCodingLength || out.size() != kLineCodingLength) return Handshake::Stall;
            lineCoding_ = out;
            break;
        case kGetLineCoding:
            Answer(in, lineCoding_, setup.wLength);
            request.data = *in;
            break;
        case kSetControlLineState:
            if (setup.wLength != 0) return Handshake::Stall;
            *linesChanged = controlLines_ != (setup.wValue & 0x03);
            controlLines_ = setup.wValue & 0x03;
            break;
        case kSendBreak:
            break;
        default:
            return Handshake::Stall;
    }
    classRequests_.push_back(std::move(request));
    return Handshake::Ack;
}

std::vector<uint8_t> Handset::StringDescriptor(uint8_t index) const {
    if (index == 0) return {4, USB_STRING_DESCRIPTOR_TYPE, static_cast<uint8_t>(kEnglishUs), kEnglishUs >> 8};
    const std::string& text = descriptors_.strings[index - 1];
    std::vector<uint8_t> descriptor = {static_cast<uint8_t>(2 + 2 * text.size()), USB_STRING_DESCRIPTOR_TYPE};
    for (char c : text) {
        descriptor.push_back(static_cast<uint8_t>(c));
        descriptor.push_back(0);
    }
    return descriptor;
}

// ---------------------------------------------------------------------------------------------
// Bulk and interrupt endpoints

bool Handset::EndpointFault(uint8_t endpoint, Handshake* answer) {
    if (heldEndpoints_.count(endpoint) != 0) {
        *answer = Handshake::NoResponse;
        return true;
    }
    if (stallNext_.erase(endpoint) != 0) halted_.insert(endpoint);
    if (halted_.count(endpoint) != 0) {
        *answer = Handshake::Stall;
        return true;
    }
    return false;
}

Handshake Handset::InReady(uint8_t endpoint, size_t maximum, size_t* bytes) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        Handshake fault;
        if (EndpointFault(endpoint, &fault)) return fault;
        if (notifyEndpoints_.count(endpoint) != 0) {
            if (notifications_.empty()) return Handshake::Nak;
            *bytes = std::min(maximum, notifications_.front().size());
            return Handshake::Ack;
        }
        if (!toHost_.empty()) {
            *bytes = std::min(maximum, toHost_.size());
            return Handshake::Ack;
        }
        if (zeroLengthPackets_ > 0) {
            *bytes = 0;
            return Handshake::Ack;
        }
    }
    if (auto behaviour = Behaviour()) behaviour->HostWantsData(*this);
    std::lock_guard<std::mutex> guard(lock_);
    if (toHost_.empty()) return Handshake::Nak;
    *bytes = std::min(maximum, toHost_.size());
    return Handshake::Ack;
}

std::vector<uint8_t> Handset::TakeIn(uint8_t endpoint, size_t maximum) {
    std::lock_guard<std::mutex> guard(lock_);
    if (notifyEndpoints_.count(endpoint) != 0) {
        if (notifications_.empty()) return {};
        std::vector<uint8_t> notification = std::move(notifications_.front());
        notifications_.erase(notifications_.begin());
        if (notification.size() > maximum) notification.resize(maximum);
        std::vector<uint8_t>& sent = sentOn_[endpoint];
        sent.insert(sent.end(), notification.begin(), notification.end());
        return notification;
    }
    // A transfer the handset answered with a zero-length packet takes it now.
    if (toHost_.empty() && zeroLengthPackets_ > 0) --zeroLengthPackets_;
    const size_t count = std::min(maximum, toHost_.size());
    std::vector<uint8_t> data(toHost_.begin(), toHost_.begin() + static_cast<std::ptrdiff_t>(count));
    toHost_.erase(toHost_.begin(), toHost_.begin() + static_cast<std::ptrdiff_t>(count));
    sentToHost_.insert(sentToHost_.end(), data.begin(), data.end());
    std::vector<uint8_t>& sent = sentOn_[endpoint];
    sent.insert(sent.end(), data.begin(), data.end());
    return data;
}

Handshake Handset::OutReady(uint8_t endpoint, size_t length) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        Handshake fault;
        if (EndpointFault(endpoint, &fault)) return fault;
    }
    auto behaviour = Behaviour();
    return behaviour == nullptr || behaviour->Accepts(*this, length) ? Handshake::Ack : Handshake::Nak;
}

void Handset::TakeOut(uint8_t, std::vector<uint8_t> data) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        received_.insert(received_.end(), data.begin(), data.end());
    }
    if (auto behaviour = Behaviour()) behaviour->Received(*this, data);
}

void Handset::Suspended(bool suspended) {
    std::lock_guard<std::mutex> guard(lock_);
    suspended_ = suspended;
}

}  // namespace emu::handset
