/*
 * Relays a device's signals to whatever bus is linked at the moment. The callbacks run with
 * linkLock_ held, so Disconnect waits for a running one, and none may re-enter these methods.
 */
#include "emu/usb/usb_function.h"

namespace emu::usb {

void UsbFunction::EndpointReady(uint8_t endpoint) {
    std::lock_guard<std::mutex> guard(linkLock_);
    if (link_.endpointReady) link_.endpointReady(endpoint);
}

bool UsbFunction::RemoteWakeup() {
    std::lock_guard<std::mutex> guard(linkLock_);
    return link_.remoteWakeup && link_.remoteWakeup();
}

void UsbFunction::Connect(Link link) {
    std::lock_guard<std::mutex> guard(linkLock_);
    link_ = std::move(link);
}

void UsbFunction::Disconnect() {
    std::lock_guard<std::mutex> guard(linkLock_);
    link_ = Link{};
}

}  // namespace emu::usb
