#include "tests/serial/control_port.h"

#include <algorithm>

#include "tests/support/open_port.h"
#include "usb/transfer_pumps.h"

namespace {

NTSTATUS NTAPI RecordCompletion(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* sent = static_cast<SentControl*>(context);
    EXPECT_FALSE(sent->done) << "completed twice";
    sent->status = irp->IoStatus.Status;
    sent->information = irp->IoStatus.Information;
    sent->done = true;
    KeSetEvent(&sent->completed, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace

std::vector<UCHAR> SentControl::Output() const {
    const size_t length = std::min<size_t>(information, outputLength);
    return std::vector<UCHAR>(systemBuffer.begin(), systemBuffer.begin() + static_cast<std::ptrdiff_t>(length));
}

void ControlPortTest::SetUp() {
    PumpPortTest::SetUp();
    Plug();
    GiveStartedPortDeferredWork(Port());
    // The start runs the notification reader; the open runs the rest of the USB side.
    ASSERT_EQ(StartNotifyReader(Port()), STATUS_PENDING);
    OpenPort(kBufferSize);
}

void ControlPortTest::TearDown() {
    for (const auto& sent : sentRequests) {
        if (!sent->done) IoCancelIrp(sent->irp);
        EXPECT_TRUE(WaitFor(sent.get(), 10 * 10000000LL)) << "a request was never completed";
    }
    PumpPortTest::TearDown();
    for (const auto& sent : sentRequests) {
        if (sent->done) IoFreeIrp(sent->irp);
    }
}

SentControl* ControlPortTest::Start(ULONG code, const std::vector<UCHAR>& input, ULONG outputLength, UCHAR major) {
    auto sent = std::make_unique<SentControl>();
    KeInitializeEvent(&sent->completed, NotificationEvent, FALSE);
    sent->outputLength = outputLength;
    sent->systemBuffer.assign(std::max<size_t>({input.size(), outputLength, 1}), 0);
    std::copy(input.begin(), input.end(), sent->systemBuffer.begin());

    PIRP irp = IoAllocateIrp(port->StackSize, FALSE);
    sent->irp = irp;
    irp->AssociatedIrp.SystemBuffer = sent->systemBuffer.data();
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = major;
    stack->Parameters.DeviceIoControl.IoControlCode = code;
    stack->Parameters.DeviceIoControl.InputBufferLength = static_cast<ULONG>(input.size());
    stack->Parameters.DeviceIoControl.OutputBufferLength = outputLength;
    IoSetCompletionRoutine(irp, RecordCompletion, sent.get(), TRUE, TRUE, TRUE);

    SentControl* raw = sent.get();
    sentRequests.push_back(std::move(sent));
    raw->returned = IofCallDriver(port, irp);
    return raw;
}

SentControl* ControlPortTest::Call(ULONG code, const std::vector<UCHAR>& input, ULONG outputLength, UCHAR major) {
    SentControl* sent = Start(code, input, outputLength, major);
    EXPECT_TRUE(WaitFor(sent)) << "request " << std::hex << code << " not completed";
    return sent;
}

bool ControlPortTest::WaitFor(SentControl* sent, int64_t timeout) {
    LARGE_INTEGER due;
    due.QuadPart = -timeout;
    KeWaitForSingleObject(&sent->completed, Executive, KernelMode, FALSE, &due);
    machine.Settle();
    return sent->done;
}

SentControl* ControlPortTest::CallInformation(UCHAR major, FILE_INFORMATION_CLASS informationClass, ULONG length) {
    auto sent = std::make_unique<SentControl>();
    KeInitializeEvent(&sent->completed, NotificationEvent, FALSE);
    sent->outputLength = length;
    // Filled, so that what the port writes shows.
    sent->systemBuffer.assign(length, 0xEE);

    PIRP irp = IoAllocateIrp(port->StackSize, FALSE);
    sent->irp = irp;
    irp->AssociatedIrp.SystemBuffer = sent->systemBuffer.data();
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = major;
    if (major == IRP_MJ_QUERY_INFORMATION) {
        stack->Parameters.QueryFile.Length = length;
        stack->Parameters.QueryFile.FileInformationClass = informationClass;
    } else {
        stack->Parameters.SetFile.Length = length;
        stack->Parameters.SetFile.FileInformationClass = informationClass;
    }
    IoSetCompletionRoutine(irp, RecordCompletion, sent.get(), TRUE, TRUE, TRUE);
    SentControl* raw = sent.get();
    sentRequests.push_back(std::move(sent));
    raw->returned = IofCallDriver(port, irp);
    EXPECT_TRUE(WaitFor(raw));
    return raw;
}
