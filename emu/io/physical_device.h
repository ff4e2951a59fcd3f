// Physical device objects as a bus driver makes them, for function drivers to attach to.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/kernel.h"

namespace emu::io {

// A physical device object of `busDriver`: named automatically, initialised, and known as
// physical with its device instance path ("USB\VID_1234&PID_5678\1").
NTSTATUS CreatePhysicalDevice(PDRIVER_OBJECT busDriver, ULONG extensionSize, std::u16string_view instanceId,
                              PDEVICE_OBJECT* device);

// A bus driver of a test's own: its major functions answer STATUS_INVALID_DEVICE_REQUEST until
// the test sets Driver()->MajorFunction[...] to routines of its own.
class TestBusDriver {
public:
    TestBusDriver();
    // Deletes the devices it made that are still there and removes its driver object.
    ~TestBusDriver();
    TestBusDriver(const TestBusDriver&) = delete;
    TestBusDriver& operator=(const TestBusDriver&) = delete;

    PDRIVER_OBJECT Driver() const { return driver_; }
    // A new physical device with a zero-filled extension of `extensionSize` bytes.
    PDEVICE_OBJECT AddDevice(ULONG extensionSize = 0);
    // Deletes one of its devices now (IoDeleteDevice).
    void RemoveDevice(PDEVICE_OBJECT device);

private:
    PDRIVER_OBJECT driver_ = nullptr;
    std::vector<PDEVICE_OBJECT> devices_;
    unsigned made_ = 0;
};

}  // namespace emu::io
