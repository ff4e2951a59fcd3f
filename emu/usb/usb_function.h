// What a USB device model (a simulated handset) offers the bus: control requests on the default
// pipe, and endpoints that move data when the bus carries a transfer. The bus never holds a lock
// of its own while it calls a function; a function may be called from any emulated processor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace emu::usb {

struct SetupPacket {
    uint8_t bmRequestType = 0;
    uint8_t bRequest = 0;
    uint16_t wValue = 0;
    uint16_t wIndex = 0;
    uint16_t wLength = 0;
};

// Standard requests and feature selectors the bus itself sends.
inline constexpr uint8_t kGetDescriptor = 0x06;
inline constexpr uint8_t kSetConfiguration = 0x09;
inline constexpr uint8_t kSetInterface = 0x0B;
inline constexpr uint8_t kClearFeature = 0x01;
inline constexpr uint8_t kSetFeature = 0x03;
inline constexpr uint16_t kEndpointHalt = 0;
inline constexpr uint16_t kDeviceRemoteWakeup = 1;

// A device's answer to a request or a transfer.
enum class Handshake {
    Ack,         // done: the data moved
    Nak,         // not now; the device calls EndpointReady when the endpoint can go on
    Stall,       // refused: a bulk or interrupt endpoint halts until its pipe is reset
    NoResponse,  // never answered: the request stays with the bus until it is cancelled
};

class UsbFunction {
public:
    virtual ~UsbFunction() = default;

    // A request on the default pipe, the standard ones (GET_DESCRIPTOR, SET_CONFIGURATION ...)
    // included. `out` holds the data stage of a host-to-device request; a device-to-host request
    // puts at most wLength bytes into `in`.
    virtual Handshake Control(const SetupPacket& setup, const std::vector<uint8_t>& out, std::vector<uint8_t>* in) = 0;

    // Bulk and interrupt IN: with Ack, `bytes` (at most `maximum`) is how many bytes the endpoint
    // has for the host now; TakeIn hands them over when the transfer completes.
    virtual Handshake InReady(uint8_t endpoint, size_t maximum, size_t* bytes) = 0;
    virtual std::vector<uint8_t> TakeIn(uint8_t endpoint, size_t maximum) = 0;
    // Bulk OUT: whether the endpoint takes `length` bytes now; TakeOut delivers them.
    virtual Handshake OutReady(uint8_t endpoint, size_t length) = 0;
    virtual void TakeOut(uint8_t endpoint, std::vector<uint8_t> data) = 0;

    // The bus suspended or resumed the device.
    virtual void Suspended(bool suspended) { (void)suspended; }

    // Called by the device, on any thread, when an endpoint it answered Nak can go on.
    void EndpointReady(uint8_t endpoint);
    // Called by the device to wake a suspended host; false when nothing listens.
    bool RemoteWakeup();

    // The bus the device is plugged into; a disconnected device reaches nobody.
    struct Link {
        std::function<void(uint8_t)> endpointReady;
        std::function<bool()> remoteWakeup;
    };
    void Connect(Link link);
    void Disconnect();

private:
    std::mutex linkLock_;
    Link link_;
};

}  // namespace emu::usb
