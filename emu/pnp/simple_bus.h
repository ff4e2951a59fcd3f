// A bus driver of the machine's own for devices that need nothing of their bus beyond Plug and
// Play: a test's device now, until the USB bus driver reports handsets. Its physical devices
// answer the Plug and Play requests as a bus driver must.
#pragma once

#include <mutex>
#include <string_view>
#include <vector>

#include "platform/kernel.h"

namespace emu::pnp {

// What the bus reports for a USB device: removable, surprise removal expected, D2 from S1 to S3
// with wake from S3, D3 in hibernation and shutdown.
DEVICE_CAPABILITIES UsbDeviceCapabilities();

class SimpleBus {
public:
    SimpleBus();
    // Deletes the physical devices still there and removes the bus driver.
    ~SimpleBus();
    SimpleBus(const SimpleBus&) = delete;
    SimpleBus& operator=(const SimpleBus&) = delete;

    PDRIVER_OBJECT Driver() const { return driver_; }

    // A new device with its instance path ("USB\VID_22B8&PID_2D91\0001") and the capabilities
    // its physical device reports.
    PDEVICE_OBJECT Plug(std::u16string_view instanceId, const DEVICE_CAPABILITIES& capabilities = UsbDeviceCapabilities());
    // The device has left the bus: the Plug and Play manager runs its departure, then the bus
    // deletes its physical device (after the removal, which waits for the last handle).
    void Unplug(PDEVICE_OBJECT device);
    // Whether `device` is a physical device of this bus that has not been deleted.
    bool Holds(PDEVICE_OBJECT device);

private:
    static NTSTATUS NTAPI DispatchPnp(PDEVICE_OBJECT device, PIRP irp);

    PDRIVER_OBJECT driver_ = nullptr;
    std::mutex lock_;
    std::vector<PDEVICE_OBJECT> devices_;
};

}  // namespace emu::pnp
