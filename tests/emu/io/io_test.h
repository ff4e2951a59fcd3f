// A machine with a test bus to build device stacks on, and a second driver object of the test's
// own for the devices above it; both answer every major function with the I/O manager's default
// until a test sets its routines.
#pragma once

#include <vector>

#include "emu/io/driver_loader.h"
#include "emu/io/physical_device.h"
#include "tests/emu/kernel/kernel_test.h"
#include "tests/support/machine_test.h"

class IoTest : public MachineTest {
protected:
    ~IoTest() override {
        for (auto it = attached.rbegin(); it != attached.rend(); ++it) {
            IoDetachDevice(it->lower);
            IoDeleteDevice(it->device);
        }
    }

    // A device of the upper driver with an extension of `extensionSize` bytes, attached on top
    // of `lower`'s stack; detached and deleted when the test ends.
    PDEVICE_OBJECT Attach(PDEVICE_OBJECT lower, ULONG extensionSize = 0) {
        PDEVICE_OBJECT device = nullptr;
        EXPECT_EQ(IoCreateDevice(upper.Driver(), extensionSize, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device),
                  STATUS_SUCCESS);
        PDEVICE_OBJECT below = IoAttachDeviceToDeviceStack(device, lower);
        device->Flags &= ~DO_DEVICE_INITIALIZING;
        attached.push_back({device, below});
        return device;
    }

    emu::io::TestBusDriver bus;
    emu::io::TestBusDriver upper;

private:
    struct Attachment {
        PDEVICE_OBJECT device;
        PDEVICE_OBJECT lower;
    };
    std::vector<Attachment> attached;
};

// Completes `irp` with `status` and no information.
inline void Complete(PIRP irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IofCompleteRequest(irp, IO_NO_INCREMENT);
}
