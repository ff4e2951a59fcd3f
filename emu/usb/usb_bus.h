// The machine's USB bus: the bus driver behind every USB device's PDO, device enumeration and
// addresses, and the capture of every URB in the USBPcap format. Whoever plugs devices in (a
// test, the Plug and Play manager, the comx tool) makes the bus, and lets it go before the
// machine does.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "emu/usb/usb_device.h"

namespace emu::usb {

class UsbBus {
public:
    UsbBus();
    // Deletes the PDOs still there and the bus driver object.
    ~UsbBus();
    UsbBus(const UsbBus&) = delete;
    UsbBus& operator=(const UsbBus&) = delete;

    // The bus of the running machine, or null.
    static UsbBus* Current();
    PDRIVER_OBJECT Driver() const { return driver_; }

    // Enumerates `function` on hub port `hubPort`: reads its device and configuration
    // descriptors, gives it the next address and makes its PDO (instance USB\VID_vvvv&PID_pppp\n,
    // n the hub port, so that a device plugged back into its port is the same device instance),
    // ready for a function driver to attach to. Hub port 0: a port of its own, numbered as its
    // address. Null when the device does not answer its descriptors.
    std::shared_ptr<UsbDevice> Plug(std::shared_ptr<UsbFunction> function, Speed speed = Speed::Full,
                                    unsigned hubPort = 0);
    // Pulls `device` out and runs its departure on the calling thread (attached to the machine,
    // at PASSIVE_LEVEL): the surprise removal now, the removal, which deletes the PDO, once no
    // handle is open on its stack.
    void Unplug(const std::shared_ptr<UsbDevice>& device);

    // From now on every URB and its completion go to `path` (truncated); false when it cannot
    // be written.
    bool StartCapture(const std::string& path);
    void StopCapture();

private:
    PDRIVER_OBJECT driver_ = nullptr;
    std::mutex lock_;
    std::vector<std::shared_ptr<UsbDevice>> devices_;
    uint8_t nextAddress_ = 1;
    UsbpcapWriter capture_;
};

}  // namespace emu::usb
