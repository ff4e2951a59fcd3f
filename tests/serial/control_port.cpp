#include "tests/serial/control_port.h"

#include <algorithm>
#include <atomic>
#include <cstddef>

namespace {

std::atomic<int> completions{0};

NTSTATUS NTAPI RecordCompletion(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* sent = static_cast<SentControl*>(context);
    EXPECT_FALSE(sent->done) << "completed twice";
    sent->order = ++completions;
    sent->status = irp->IoStatus.Status;
    sent->information = irp->IoStatus.Information;
    sent->done = true;
    KeSetEvent(&sent->completed, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Takes what the host sends and reports only the line state a test gives it, so that the lines a
// test sees are its own.
class QuietHandset : public emu::handset::HandsetBehaviour {
public:
    void Received(emu::handset::Handset&, const std::vector<uint8_t>&) override {}
};

}  // namespace

std::vector<UCHAR> SentControl::Output() const {
    const size_t length = std::min<size_t>(information, outputLength);
    return std::vector<UCHAR>(systemBuffer.begin(), systemBuffer.begin() + static_cast<std::ptrdiff_t>(length));
}

void ControlPortTest::SetUp() {
    ComPortOptions options;
    options.behaviour = std::make_shared<QuietHandset>();
    com = std::make_unique<HandsetComPort>(options);
    ASSERT_EQ(com->Error(), "");
    ASSERT_EQ(com->Open(), STATUS_SUCCESS);
    port = com->Device();
    handset = &com->Handset();
    bufferSize = Port()->RxBufferSize;
}

void ControlPortTest::TearDown() {
    if (com != nullptr && com->file != nullptr) com->file->Close();
    for (const auto& sent : sentRequests) {
        EXPECT_TRUE(WaitFor(sent.get(), 10 * 10000000LL)) << "a request was never completed";
    }
    com.reset();
    for (const auto& sent : sentRequests) {
        if (sent->done) IoFreeIrp(sent->irp);
    }
    MachineTest::TearDown();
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

SentControl* ControlPortTest::StartRead(ULONG length) {
    // Parameters.Read.Length lies where a device control keeps its output length.
    static_assert(offsetof(IO_STACK_LOCATION, Parameters.Read.Length) ==
                  offsetof(IO_STACK_LOCATION, Parameters.DeviceIoControl.OutputBufferLength));
    return Start(0, {}, length, IRP_MJ_READ);
}

SentControl* ControlPortTest::StartWrite(const std::string& bytes) {
    static_assert(offsetof(IO_STACK_LOCATION, Parameters.Write.Length) ==
                  offsetof(IO_STACK_LOCATION, Parameters.DeviceIoControl.OutputBufferLength));
    return Start(0, std::vector<UCHAR>(bytes.begin(), bytes.end()), static_cast<ULONG>(bytes.size()), IRP_MJ_WRITE);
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
