// The read engine's growth of the receive buffer, asked for by IOCTL_SERIAL_SET_QUEUE_SIZE: the
// request waits its turn among the reads, keeps the held characters in order across the end of
// the old buffer, and gives the limits of the new size.
#include <gtest/gtest.h>

#include <deque>

#include "serial/admission.h"
#include "serial/queue_discipline.h"
#include "serial/read.h"
#include "tests/serial/com_port_test.h"

namespace {

// The device-control dispatch's part for IOCTL_SERIAL_SET_QUEUE_SIZE: a larger buffer travels
// the read queue with the request; a size the buffer has already is answered at once.
NTSTATUS NTAPI QueueSizeControl(PDEVICE_OBJECT device, PIRP irp) {
    auto* port = static_cast<PortExtension*>(device->DeviceExtension);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status = EnterRequest(irp, port);
    if (status != STATUS_SUCCESS) {
        IofCompleteRequest(irp, IO_NO_INCREMENT);
        LeaveRequest(port);
        return status;
    }
    const ULONG size = static_cast<const SERIAL_QUEUE_SIZE*>(irp->AssociatedIrp.SystemBuffer)->InSize;
    irp->IoStatus.Information = 0;
    if (size <= port->RxBufferSize) {
        irp->IoStatus.Status = STATUS_SUCCESS;
        IofCompleteRequest(irp, IO_NO_INCREMENT);
        LeaveRequest(port);
        return STATUS_SUCCESS;
    }
    stack->Parameters.DeviceIoControl.Type3InputBuffer = ExAllocatePoolWithTag(NonPagedPool, size, COMX_POOL_TAG);
    return RunOrQueue(port, irp, &port->ReadQueue, &port->ActiveRead, StartRead);
}

class QueueSize : public ComPortTest {
protected:
    void SetUp() override {
        ComPortTest::SetUp();
        com->Device()->DriverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = QueueSizeControl;
        PassReaderStart();
        SetTimeouts(MAXULONG, 0, 0);
    }

    std::shared_ptr<emu::io::Request> StartResize(ULONG size) {
        sizes.push_back(SERIAL_QUEUE_SIZE{size, 0});
        return File().Start(
            emu::io::DeviceControlRequest(IOCTL_SERIAL_SET_QUEUE_SIZE, &sizes.back(), sizeof(SERIAL_QUEUE_SIZE), nullptr, 0));
    }

    // Lets `bytes` arrive and stay in the port buffer.
    void Receive(const std::string& bytes) {
        com->Handset().SendToHost(bytes);
        PassVirtualTime(100 * kMs);
    }

    std::string ReadAll(ULONG length) {
        PendingRead read = StartRead(length);
        EXPECT_EQ(read.request->Wait(), STATUS_SUCCESS);
        EXPECT_EQ(read.request->Result().Status, STATUS_SUCCESS);
        return read.Bytes();
    }

    std::deque<SERIAL_QUEUE_SIZE> sizes;
};

TEST_F(QueueSize, ALargerBufferKeepsTheHeldCharactersInOrderAcrossTheOldEnd) {
    // Bring the oldest held character near the end of the 64 KiB buffer, then wrap.
    const std::string filler(50000, '.');
    Receive(filler);
    ASSERT_TRUE(ReadAll(50000) == filler);
    std::string held;
    for (int i = 0; i < 20000; ++i) held.push_back(static_cast<char>('a' + i % 26));
    Receive(held);
    ASSERT_EQ(Port()->RxBufferCount, held.size());
    ASSERT_LT(Port()->RxStorePtr, Port()->RxReadPtr) << "the held characters straddle the end";

    auto resize = StartResize(0x20000);
    ASSERT_EQ(resize->Wait(), STATUS_SUCCESS);
    EXPECT_EQ(resize->Result().Status, STATUS_SUCCESS);
    EXPECT_EQ(Port()->RxBufferSize, 0x20000u);
    EXPECT_EQ(Port()->Handflow.XoffLimit, 0x20000 / 8);
    EXPECT_EQ(Port()->Handflow.XonLimit, 0x20000 / 2);
    EXPECT_EQ(Port()->RxNearFullCount, 0x20000u / 4 * 3 + 0x20000u / 16);
    EXPECT_TRUE(ReadAll(static_cast<ULONG>(held.size())) == held);
    Receive("after");
    EXPECT_EQ(ReadAll(5), "after");
}

TEST_F(QueueSize, AResizeOvertakenByALargerOneFreesItsBuffer) {
    SetTimeouts(0, 0, 0);
    // The reads queued first keep both resizes waiting until the port has their bytes.
    PendingRead read = StartRead(3);
    auto larger = StartResize(0x40000);
    auto smaller = StartResize(0x20000);
    EXPECT_FALSE(larger->Done());
    Receive("abc");
    ASSERT_EQ(smaller->Wait(), STATUS_SUCCESS);
    EXPECT_EQ(read.Bytes(), "abc");
    EXPECT_EQ(larger->Result().Status, STATUS_SUCCESS);
    EXPECT_EQ(smaller->Result().Status, STATUS_SUCCESS);
    EXPECT_EQ(Port()->RxBufferSize, 0x40000u);
}

}  // namespace
