// A simulated handset: the USB device model of a mobile phone's CDC-ACM function. It answers the
// standard requests from its descriptors, keeps the line coding and control lines the host
// sets, sends SERIAL_STATE notifications on its interrupt endpoint, carries data on its bulk
// endpoints through a data behaviour, and lets a test inject faults.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <vector>

#include "emu/handset/handset_descriptors.h"
#include "emu/usb/usb_function.h"

namespace emu::handset {

// SERIAL_STATE bits.
inline constexpr uint16_t kRxCarrier = 0x01;  // DCD
inline constexpr uint16_t kTxCarrier = 0x02;  // DSR
inline constexpr uint16_t kBreak = 0x04;
inline constexpr uint16_t kRingSignal = 0x08;
inline constexpr uint16_t kFraming = 0x10;
inline constexpr uint16_t kParity = 0x20;
inline constexpr uint16_t kOverRun = 0x40;

// CDC-ACM class requests.
inline constexpr uint8_t kSetLineCoding = 0x20;
inline constexpr uint8_t kGetLineCoding = 0x21;
inline constexpr uint8_t kSetControlLineState = 0x22;
inline constexpr uint8_t kSendBreak = 0x23;

inline constexpr size_t kLineCodingLength = 7;
inline constexpr size_t kSerialStateLength = 10;

struct ClassRequest {
    uint8_t request = 0;
    uint16_t value = 0;
    uint16_t index = 0;
    std::vector<uint8_t> data;  // either direction's data stage
};

class Handset;

// What the handset does with the data the host sends, and where the data it sends comes from.
// Called without the handset's lock, from any emulated processor.
class HandsetBehaviour {
public:
    virtual ~HandsetBehaviour() = default;
    // Bytes the host sent on a bulk OUT pipe.
    virtual void Received(Handset& handset, const std::vector<uint8_t>& data) = 0;
    // The host changed DTR or RTS.
    virtual void LinesChanged(Handset& handset, bool dtr, bool rts) {
        (void)handset;
        (void)dtr;
        (void)rts;
    }
    // Whether `length` more bytes from the host are taken now; a behaviour that says no calls
    // Handset::OutRoom when it has room again.
    virtual bool Accepts(Handset& handset, size_t length) {
        (void)handset;
        (void)length;
        return true;
    }
    // The host asks for data and none is waiting: the behaviour may send some now or later.
    virtual void HostWantsData(Handset& handset) { (void)handset; }
};

class Handset : public usb::UsbFunction, public std::enable_shared_from_this<Handset> {
public:
    explicit Handset(const HandsetOptions& options = {});
    explicit Handset(HandsetDescriptors descriptors);

    void SetBehaviour(std::shared_ptr<HandsetBehaviour> behaviour);

    // What the host set.
    std::vector<uint8_t> LineCoding() const;
    bool Dtr() const;
    bool Rts() const;
    uint8_t Configuration() const;
    uint8_t AlternateSetting(uint8_t interface) const;
    std::vector<ClassRequest> ClassRequests() const;
    // Every byte the host sent, in order.
    std::vector<uint8_t> Received() const;
    // Every byte the host took on a bulk IN pipe, in order.
    std::vector<uint8_t> SentToHost() const;
    // Every byte the host took on this IN endpoint, in order: bulk data, or notifications, or
    // both where a faulty descriptor set gives the two kinds one address.
    std::vector<uint8_t> SentOn(uint8_t endpoint) const;

    // The device side: bytes for the host on the bulk IN pipe, and the line state it reports.
    void SendToHost(const std::vector<uint8_t>& data);
    void SendToHost(std::string_view text);
    // The next bulk IN transfer that finds no data waiting completes with none (a zero-length
    // packet).
    void SendZeroLengthToHost();
    size_t WaitingForHost() const;
    // A SERIAL_STATE notification with these bits; nothing goes without an interrupt endpoint.
    void SetSerialState(uint16_t state);
    uint16_t SerialState() const;
    // A notification of any bytes and length on the interrupt endpoint, as a faulty handset
    // might send it; nothing goes without an interrupt endpoint.
    void Notify(std::vector<uint8_t> notification);
    // Raises the ring indicator; a suspended handset also wakes the host.
    void Ring();
    bool IsSuspended() const;
    // A behaviour that refused data from the host has room again.
    void OutRoom();

    // Faults. A request with this bRequest is answered `answer` (Stall, or NoResponse: never)
    // the next `times` times (-1: always).
    void FailRequest(uint8_t request, usb::Handshake answer, int times = -1);
    // Transfers on the endpoint never complete while held.
    void HoldEndpoint(uint8_t endpoint, bool hold);
    // The endpoint's next transfer stalls; it stays halted until the host clears the halt.
    void StallEndpoint(uint8_t endpoint);
    // The configuration descriptor is answered with at most this many bytes.
    void TruncateConfiguration(size_t bytes);

    // usb::UsbFunction
    usb::Handshake Control(const usb::SetupPacket& setup, const std::vector<uint8_t>& out,
                           std::vector<uint8_t>* in) override;
    usb::Handshake InReady(uint8_t endpoint, size_t maximum, size_t* bytes) override;
    std::vector<uint8_t> TakeIn(uint8_t endpoint, size_t maximum) override;
    usb::Handshake OutReady(uint8_t endpoint, size_t length) override;
    void TakeOut(uint8_t endpoint, std::vector<uint8_t> data) override;
    void Suspended(bool suspended) override;

private:
    struct RequestFault {
        usb::Handshake answer;
        int remaining;
    };

    usb::Handshake Standard(const usb::SetupPacket& setup, std::vector<uint8_t>* in);
    usb::Handshake Class(const usb::SetupPacket& setup, const std::vector<uint8_t>& out, std::vector<uint8_t>* in,
                         bool* linesChanged);
    std::vector<uint8_t> StringDescriptor(uint8_t index) const;
    // A fault of the endpoint that answers before its data does, if any.
    bool EndpointFault(uint8_t endpoint, usb::Handshake* answer);
    std::shared_ptr<HandsetBehaviour> Behaviour() const;
    void BulkInReady();
    void NotifyReady();

    const HandsetDescriptors descriptors_;
    std::set<uint8_t> communicationInterfaces_;
    std::set<uint8_t> bulkInEndpoints_;
    std::set<uint8_t> notifyEndpoints_;  // every interrupt IN endpoint of the descriptors

    mutable std::mutex lock_;
    std::shared_ptr<HandsetBehaviour> behaviour_;
    std::vector<uint8_t> lineCoding_;
    uint16_t controlLines_ = 0;
    uint8_t configuration_ = 0;
    std::map<uint8_t, uint8_t> alternates_;
    std::vector<ClassRequest> classRequests_;
    std::vector<uint8_t> received_;
    std::vector<uint8_t> toHost_;
    std::vector<uint8_t> sentToHost_;
    std::map<uint8_t, std::vector<uint8_t>> sentOn_;
    size_t zeroLengthPackets_ = 0;
    std::vector<std::vector<uint8_t>> notifications_;
    uint16_t serialState_ = 0;
    bool suspended_ = false;
    std::map<uint8_t, RequestFault> requestFaults_;
    std::set<uint8_t> heldEndpoints_;
    std::set<uint8_t> stallNext_;
    std::set<uint8_t> halted_;
    size_t configurationLimit_ = SIZE_MAX;
};

}  // namespace emu::handset
