// The application side: opening through the links, buffered requests and their copy-back,
// synchronous and asynchronous requests, cancellation, and the requests a closing handle sends.
#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "emu/io/application_io.h"
#include "tests/emu/io/io_test.h"

namespace {

using emu::io::File;
using emu::io::OpenParameters;

// METHOD_BUFFERED gives input and output one shared system buffer, which lets Transform work in
// place.
constexpr ULONG kIoctlTransform = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS);
// In the units KeSetTimer takes, so the same constant serves, negated, as the timer's due time
// and, as it is, for comparing uptimes.
constexpr int64_t kReadDelay = 20 * kMillisecond;

// Decides when Read completes its IRP: inside the dispatch routine, from the timer's DPC, or not
// until CancelRead runs.
enum class ReadMode { Immediate, AfterTimer, UntilCancelled };

// Lives in the device extension. The log records the order in which requests and the timed
// completion reach the driver, and the tests compare it as a whole.
struct TestDevice {
    ReadMode readMode;
    ULONG createOptions;
    std::vector<std::string> log;
    // The last IRP stored by an immediate or timed read. There is one slot and one timer, so a
    // second timed read would replace the first before its DPC ran.
    PIRP timed;
    KTIMER timer;
    KDPC dpc;
};

TestDevice* Of(PDEVICE_OBJECT device) { return static_cast<TestDevice*>(device->DeviceExtension); }

const char* MajorName(UCHAR major) {
    switch (major) {
        case IRP_MJ_CREATE: return "create";
        case IRP_MJ_CLEANUP: return "cleanup";
        case IRP_MJ_CLOSE: return "close";
        case IRP_MJ_READ: return "read";
        default: return "other";
    }
}

// Succeeds, except for an open of a directory, which a device is not.
NTSTATUS NTAPI Succeed(PDEVICE_OBJECT device, PIRP irp) {
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    Of(device)->log.push_back(MajorName(location->MajorFunction));
    NTSTATUS status = STATUS_SUCCESS;
    if (location->MajorFunction == IRP_MJ_CREATE) {
        // Stored before the directory check, so a refused open leaves its options behind for the
        // test as well.
        Of(device)->createOptions = location->Parameters.Create.Options;
        if ((location->Parameters.Create.Options & FILE_DIRECTORY_FILE) != 0) status = STATUS_NOT_A_DIRECTORY;
    }
    Complete(irp, status);
    return status;
}

// Answers with input + 1 per byte, filling the rest of the system buffer with 0xEE, and reports
// only the transformed bytes.
NTSTATUS NTAPI Transform(PDEVICE_OBJECT, PIRP irp) {
    auto& parameters = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl;
    auto* buffer = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
    // The smaller length bounds the loop and the fill: with 3 bytes in and room for 8, bytes 0 to
    // 2 are incremented and bytes 3 to 7 become 0xEE.
    ULONG count = parameters.InputBufferLength < parameters.OutputBufferLength ? parameters.InputBufferLength
                                                                                 : parameters.OutputBufferLength;
    for (ULONG i = 0; i < count; ++i) buffer[i] = static_cast<UCHAR>(buffer[i] + 1);
    std::memset(buffer + count, 0xEE, parameters.OutputBufferLength - count);
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = count;
    IofCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

VOID NTAPI CancelRead(PDEVICE_OBJECT, PIRP irp) {
    // A cancel routine is entered with the cancel spin lock held. It has to be released, at the
    // IRQL saved in the IRP, before the completion, which must not run under a spin lock.
    IoReleaseCancelSpinLock(irp->CancelIrql);
    Complete(irp, STATUS_CANCELLED);
}

VOID NTAPI CompleteTimedRead(PKDPC, PVOID context, PVOID, PVOID) {
    auto* device = static_cast<TestDevice*>(context);
    // Logged before the completion, because completing the last request is what lets a waiting
    // close go ahead; logged later, the entry could land after "close".
    device->log.push_back("read done");
    PIRP irp = device->timed;
    irp->IoStatus.Status = STATUS_SUCCESS;
    // One byte fits the smallest buffer a timed read is given here, which is a single byte.
    irp->IoStatus.Information = 1;
    IofCompleteRequest(irp, IO_SERIAL_INCREMENT);
}

// Fills the system buffer with 0x11 and reports half of it as read.
NTSTATUS NTAPI Read(PDEVICE_OBJECT device, PIRP irp) {
    TestDevice* test = Of(device);
    test->log.push_back("read");
    ULONG length = IoGetCurrentIrpStackLocation(irp)->Parameters.Read.Length;
    std::memset(irp->AssociatedIrp.SystemBuffer, 0x11, length);
    switch (test->readMode) {
        case ReadMode::Immediate:
            test->timed = irp;  // a faulty driver may complete it again later
            irp->IoStatus.Status = STATUS_SUCCESS;
            irp->IoStatus.Information = length / 2;
            IofCompleteRequest(irp, IO_NO_INCREMENT);
            return STATUS_SUCCESS;
        case ReadMode::AfterTimer: {
            // The IRP is marked pending and stored before the timer is set, since from then on the
            // DPC may run and complete it. After KeSetTimer this routine no longer touches the
            // IRP.
            IoMarkIrpPending(irp);
            test->timed = irp;
            LARGE_INTEGER due;
            // A negative due time is relative to now; a positive one would be an absolute system
            // time.
            due.QuadPart = -kReadDelay;
            KeSetTimer(&test->timer, due, &test->dpc);
            return STATUS_PENDING;
        }
        case ReadMode::UntilCancelled: {
            KIRQL irql;
            // Holding the cancel lock keeps a cancellation from slipping in between marking the
            // IRP pending and giving it a cancel routine. The lock is dropped before returning,
            // and CancelRead may complete the IRP from that moment.
            IoAcquireCancelSpinLock(&irql);
            IoMarkIrpPending(irp);
            IoSetCancelRoutine(irp, CancelRead);
            IoReleaseCancelSpinLock(irql);
            return STATUS_PENDING;
        }
    }
    // Reached only if readMode holds none of the three enumerators.
    return STATUS_UNSUCCESSFUL;
}

class ApplicationIo : public IoTest {
protected:
    ApplicationIo() {
        PDRIVER_OBJECT driver = upper.Driver();
        for (UCHAR major : {IRP_MJ_CREATE, IRP_MJ_CLEANUP, IRP_MJ_CLOSE}) driver->MajorFunction[major] = Succeed;
        driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = Transform;
        driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = Transform;
        driver->MajorFunction[IRP_MJ_READ] = Read;
        UNICODE_STRING name, link;
        RtlInitUnicodeString(&name, u"\\Device\\IoTest0");
        RtlInitUnicodeString(&link, u"\\DosDevices\\IOTEST0");
        EXPECT_EQ(IoCreateDevice(driver, sizeof(TestDevice), &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &device),
                  STATUS_SUCCESS);
        // The extension arrives as raw zeroed memory, but TestDevice holds a vector and strings,
        // so it is constructed in place before anything uses it. Value initialisation also makes
        // Immediate the default read mode.
        new (device->DeviceExtension) TestDevice{};
        KeInitializeTimer(&Of(device)->timer);
        // The TestDevice is passed as the DPC's context, which is how CompleteTimedRead finds the
        // log and the IRP.
        KeInitializeDpc(&Of(device)->dpc, CompleteTimedRead, Of(device));
        // DO_BUFFERED_IO gives reads the system buffer that Read fills. Clearing
        // DO_DEVICE_INITIALIZING is what allows the device to be opened by name.
        device->Flags = (device->Flags | DO_BUFFERED_IO) & ~DO_DEVICE_INITIALIZING;
        EXPECT_EQ(IoCreateSymbolicLink(&link, &name), STATUS_SUCCESS);
    }

    // The link goes first, so the name no longer leads to the device. TestDevice is then destroyed
    // by hand, because IoDeleteDevice gives back the memory without running C++ destructors.
    ~ApplicationIo() override {
        UNICODE_STRING link;
        RtlInitUnicodeString(&link, u"\\DosDevices\\IOTEST0");
        IoDeleteSymbolicLink(&link);
        Of(device)->~TestDevice();
        IoDeleteDevice(device);
    }

    std::unique_ptr<File> Open(OpenParameters parameters = {}) {
        std::unique_ptr<File> file;
        EXPECT_EQ(File::Open(u"\\DosDevices\\IOTEST0", parameters, &file), STATUS_SUCCESS);
        return file;
    }

    PDEVICE_OBJECT device = nullptr;
};

TEST_F(ApplicationIo, OpensThroughEveryNameOfTheDevice) {
    // The names differ in case and in prefix, and the last one is the device's own name without a
    // link. Each leads to the same device with nothing left over for FileName.
    for (std::u16string_view name : {u"\\DosDevices\\IOTEST0", u"\\??\\iotest0", u"\\GLOBAL??\\IoTest0",
                                     u"\\device\\iotest0"}) {
        std::unique_ptr<File> file;
        ASSERT_EQ(File::Open(name, {}, &file), STATUS_SUCCESS);
        EXPECT_EQ(file->Object()->DeviceObject, device);
        EXPECT_EQ(file->Object()->FileName.Length, 0);
    }
    std::unique_ptr<File> file;
    ASSERT_EQ(File::Open(u"\\??\\IOTEST0\\inner", {}, &file), STATUS_SUCCESS);
    // What follows the link's name is passed on as the file name. Length counts bytes, so the 12
    // bytes here make the 6 characters of \inner.
    EXPECT_EQ(std::u16string(file->Object()->FileName.Buffer, file->Object()->FileName.Length / 2), u"\\inner");
}

TEST_F(ApplicationIo, CreateCarriesTheOpenOptionsAndAFailedOneLeavesNoHandle) {
    std::unique_ptr<File> file;
    EXPECT_EQ(File::Open(u"\\DosDevices\\IOTEST0", OpenParameters{.createOptions = FILE_DIRECTORY_FILE}, &file),
              STATUS_NOT_A_DIRECTORY);
    EXPECT_EQ(file, nullptr);
    // The top eight bits of Options carry the disposition and the low 24 the create options, so
    // the value here is 0x01000001.
    EXPECT_EQ(Of(device)->createOptions, (1u << 24) | FILE_DIRECTORY_FILE);  // disposition FILE_OPEN
    // A failed create is not followed by cleanup or close, and the reference count below is back
    // at 0.
    EXPECT_EQ(Of(device)->log, std::vector<std::string>{"create"});
    EXPECT_EQ(device->ReferenceCount, 0);
}

// The driver fills more of the system buffer than it reports; only what it reports comes back.
TEST_F(ApplicationIo, BufferedRequestsCopyBackOnlyTheInformationBytes) {
    std::unique_ptr<File> file = Open();
    const UCHAR input[3] = {1, 2, 3};
    UCHAR output[8];
    struct Case {
        const char* what;
        emu::io::RequestSpec description;
        ULONG_PTR information;
        std::array<UCHAR, 8> expected;
    };
    // The control cases turn 1, 2, 3 into 2, 3, 4 and report 3 bytes; the read of 8 bytes reports
    // 8 / 2 = 4.
    for (const Case& c :
         {Case{"device control", emu::io::DeviceControlRequest(kIoctlTransform, input, sizeof input, output, 8), 3,
               {2, 3, 4, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A}},
          Case{"internal device control",
               emu::io::InternalDeviceControlRequest(kIoctlTransform, input, sizeof input, output, 8), 3,
               {2, 3, 4, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A}},
          Case{"read", emu::io::ReadRequest(output, 8), 4, {0x11, 0x11, 0x11, 0x11, 0x5A, 0x5A, 0x5A, 0x5A}}}) {
        // 0x5A marks bytes the request did not write. Copying too much would replace it with the
        // driver's 0xEE or with further 0x11 bytes.
        std::memset(output, 0x5A, sizeof output);
        IO_STATUS_BLOCK result = file->Call(c.description);
        EXPECT_EQ(result.Status, STATUS_SUCCESS) << c.what;
        EXPECT_EQ(result.Information, c.information) << c.what;
        EXPECT_EQ(std::memcmp(output, c.expected.data(), sizeof output), 0) << c.what;
    }
}

TEST_F(ApplicationIo, CompletingADoneRequestAgainIsReportedNotWrittenToFreedMemory) {
    std::unique_ptr<File> file = Open();
    UCHAR buffer[2];
    file->Call(emu::io::ReadRequest(buffer, sizeof buffer));
    emu::verifier::Capture capture;
    // The read finished inside Call, and timed still holds its old IRP pointer. The capture is
    // already in place, so the report of this second completion can be looked up in it.
    Complete(Of(device)->timed, STATUS_SUCCESS);
    EXPECT_TRUE(capture.Saw("IrpCompletedTwice"));
}

TEST_F(ApplicationIo, SynchronousRequestWaitsForCompletionFromADpc) {
    Of(device)->readMode = ReadMode::AfterTimer;
    std::unique_ptr<File> file = Open();
    UCHAR buffer[2];
    int64_t start = machine.Uptime();
    // Read returns STATUS_PENDING here, so Call has to wait until the timer's DPC completes the
    // IRP. The elapsed time must therefore equal the delay exactly.
    IO_STATUS_BLOCK result = file->Call(emu::io::ReadRequest(buffer, sizeof buffer));
    EXPECT_EQ(result.Status, STATUS_SUCCESS);
    EXPECT_EQ(result.Information, 1u);
    EXPECT_EQ(machine.Uptime() - start, kReadDelay);
}

TEST_F(ApplicationIo, CancelsOneRequestOrAllOfAHandle) {
    Of(device)->readMode = ReadMode::UntilCancelled;
    std::unique_ptr<File> file = Open();
    // Three reads are outstanding at once, so each has its own one-byte buffer.
    UCHAR buffer[3][1];
    auto first = file->Start(emu::io::ReadRequest(buffer[0], 1));
    auto second = file->Start(emu::io::ReadRequest(buffer[1], 1));
    auto third = file->Start(emu::io::ReadRequest(buffer[2], 1));
    EXPECT_FALSE(first->Done());
    // CancelRead completes the IRP within this call, so the request is done as soon as it returns.
    // Cancelling it again finds nothing to cancel and gives FALSE.
    EXPECT_TRUE(first->Cancel());
    EXPECT_TRUE(first->Done());
    EXPECT_EQ(first->Result().Status, STATUS_CANCELLED);
    EXPECT_FALSE(first->Cancel());
    EXPECT_FALSE(second->Done());
    file->CancelAll();
    // Wait reports how the waiting went, not how the request ended: it succeeds even though the
    // result is STATUS_CANCELLED.
    EXPECT_EQ(second->Wait(), STATUS_SUCCESS);
    EXPECT_EQ(third->Wait(), STATUS_SUCCESS);
    EXPECT_EQ(second->Result().Status, STATUS_CANCELLED);
    EXPECT_EQ(third->Result().Status, STATUS_CANCELLED);
}

TEST_F(ApplicationIo, CloseFollowsCleanupOnceTheLastRequestHasCompleted) {
    Of(device)->readMode = ReadMode::AfterTimer;
    std::unique_ptr<File> file = Open();
    UCHAR buffer[1];
    auto read = file->Start(emu::io::ReadRequest(buffer, 1));
    // Cleanup is sent while the read is still pending, but close is held back until the DPC has
    // completed it. Close returns after all of that, so the read is done on the next line.
    file->Close();
    EXPECT_TRUE(read->Done());
    EXPECT_EQ(Of(device)->log, (std::vector<std::string>{"create", "read", "cleanup", "read done", "close"}));
}

TEST_F(ApplicationIo, RequestsNeedTheHandlesAccessRights) {
    std::unique_ptr<File> file = Open(OpenParameters{.desiredAccess = GENERIC_WRITE});
    UCHAR buffer[1];
    EXPECT_EQ(file->Call(emu::io::ReadRequest(buffer, 1)).Status, STATUS_ACCESS_DENIED);
    // The read was refused before reaching the driver, so the log shows the create alone.
    EXPECT_EQ(Of(device)->log, std::vector<std::string>{"create"});
}

// Drivers fill a class's record without looking at the length, as Windows never sends them less.
TEST_F(ApplicationIo, FileInformationShortOfTheClasssRecordNeverReachesTheDriver) {
    std::unique_ptr<File> file = Open();
    UCHAR buffer[sizeof(FILE_STANDARD_INFORMATION) - 1];
    EXPECT_EQ(file->Call(emu::io::QueryInformationRequest(FileStandardInformation, buffer, sizeof buffer)).Status,
              STATUS_INFO_LENGTH_MISMATCH);
    EXPECT_EQ(file->Call(emu::io::QueryInformationRequest(FilePositionInformation, buffer, 4)).Status,
              STATUS_INFO_LENGTH_MISMATCH);
    EXPECT_EQ(file->Call(emu::io::SetInformationRequest(FileEndOfFileInformation, buffer, 4)).Status,
              STATUS_INFO_LENGTH_MISMATCH);
    EXPECT_EQ(Of(device)->log, std::vector<std::string>{"create"});
}

TEST_F(ApplicationIo, MajorFunctionTheDriverDidNotSetIsAnInvalidDeviceRequest) {
    std::unique_ptr<File> file = Open();
    FILE_STANDARD_INFORMATION information;
    IO_STATUS_BLOCK result =
        file->Call(emu::io::QueryInformationRequest(FileStandardInformation, &information, sizeof information));
    EXPECT_EQ(result.Status, STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(result.Information, 0u);
}

}  // namespace
