#include "emu/io/application_io.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "emu/io/device_objects.h"
#include "emu/io/io_checks.h"
#include "emu/io/irp_memory.h"
#include "emu/io/irp_tracking.h"
#include "emu/io/object_namespace.h"
#include "emu/kernel/core.h"
#include "emu/verifier/verifier.h"

namespace emu::io {

struct FileState {
    FILE_OBJECT object{};
    std::u16string fileName;
    OpenParameters parameters;
    std::mutex lock;
    std::vector<std::shared_ptr<Request>> inDriver;
    KEVENT idle{};  // signalled while no request is in the driver
};

namespace {

constexpr SHORT kIoTypeFile = 5;
constexpr ULONG kFileOpen = 1;  // create disposition: open an existing file
constexpr ACCESS_MASK kFileReadData = 0x0001;
constexpr ACCESS_MASK kFileWriteData = 0x0002;

bool NtError(NTSTATUS status) { return (static_cast<ULONG>(status) >> 30) == 3; }

bool MayRead(const OpenParameters& p) { return (p.desiredAccess & (GENERIC_READ | GENERIC_ALL | kFileReadData)) != 0; }

bool MayWrite(const OpenParameters& p) {
    return (p.desiredAccess & (GENERIC_WRITE | GENERIC_ALL | kFileWriteData)) != 0;
}

// The handle's access rights against what the request needs.
bool Permitted(const OpenParameters& p, const RequestSpec& description) {
    switch (description.major) {
        case IRP_MJ_READ: return MayRead(p);
        case IRP_MJ_WRITE:
        case IRP_MJ_FLUSH_BUFFERS: return MayWrite(p);
        case IRP_MJ_DEVICE_CONTROL: {
            ULONG required = (description.ioControlCode >> 14) & 3;
            return ((required & FILE_READ_ACCESS) == 0 || MayRead(p)) && ((required & FILE_WRITE_ACCESS) == 0 || MayWrite(p));
        }
        default: return true;
    }
}

// A system buffer of `length` bytes holding a copy of `input` (`copied` bytes of it).
void GiveSystemBuffer(PIRP irp, ULONG length, const void* input, ULONG copied, bool copyBack) {
    if (length == 0) return;
    auto* buffer = new UCHAR[length]();
    if (copied > 0) std::memcpy(buffer, input, copied);
    irp->AssociatedIrp.SystemBuffer = buffer;
    irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER | (copyBack ? IRP_INPUT_OPERATION : 0);
}

// Reads and writes follow the device's I/O method: buffered, or the caller's buffer itself.
NTSTATUS DescribeTransfer(PIRP irp, PDEVICE_OBJECT top, const RequestSpec& description, bool isRead) {
    if ((top->Flags & DO_DIRECT_IO) != 0) return STATUS_NOT_SUPPORTED;  // no memory descriptor lists here
    ULONG length = isRead ? description.outputLength : description.inputLength;
    if ((top->Flags & DO_BUFFERED_IO) != 0) {
        GiveSystemBuffer(irp, length, description.input, isRead ? 0 : length, isRead);
    }
    irp->UserBuffer = isRead ? description.output : const_cast<void*>(description.input);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    if (isRead) {
        next->Parameters.Read.Length = length;
    } else {
        next->Parameters.Write.Length = length;
    }
    return STATUS_SUCCESS;
}

NTSTATUS DescribeDeviceControl(PIRP irp, const RequestSpec& description) {
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->Parameters.DeviceIoControl.IoControlCode = description.ioControlCode;
    next->Parameters.DeviceIoControl.InputBufferLength = description.inputLength;
    next->Parameters.DeviceIoControl.OutputBufferLength = description.outputLength;
    irp->UserBuffer = description.output;
    switch (description.ioControlCode & 3) {
        case METHOD_BUFFERED:
            GiveSystemBuffer(irp, std::max(description.inputLength, description.outputLength), description.input, description.inputLength,
                             description.outputLength > 0);
            return STATUS_SUCCESS;
        case METHOD_NEITHER:
            next->Parameters.DeviceIoControl.Type3InputBuffer = const_cast<void*>(description.input);
            return STATUS_SUCCESS;
        default: return STATUS_NOT_SUPPORTED;  // direct I/O needs memory descriptor lists
    }
}

// The size of a file-information class's record, or 0 for a class the I/O manager does not size.
ULONG InformationRecordSize(FILE_INFORMATION_CLASS informationClass) {
    switch (informationClass) {
        case FileBasicInformation: return 40;
        case FileStandardInformation: return sizeof(FILE_STANDARD_INFORMATION);
        case FilePositionInformation:
        case FileAllocationInformation:
        case FileEndOfFileInformation: return sizeof(LARGE_INTEGER);
        default: return 0;
    }
}

// Fills the IRP's first stack location and buffers; a failure status refuses the request.
NTSTATUS Describe(PIRP irp, PDEVICE_OBJECT top, FileState& file, const RequestSpec& description) {
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = description.major;
    next->FileObject = &file.object;
    switch (description.major) {
        case IRP_MJ_CREATE:
            next->Parameters.Create.Options = (kFileOpen << 24) | file.parameters.createOptions;
            next->Parameters.Create.ShareAccess = file.parameters.shareAccess;
            return STATUS_SUCCESS;
        case IRP_MJ_READ: return DescribeTransfer(irp, top, description, true);
        case IRP_MJ_WRITE: return DescribeTransfer(irp, top, description, false);
        case IRP_MJ_DEVICE_CONTROL:
        case IRP_MJ_INTERNAL_DEVICE_CONTROL: return DescribeDeviceControl(irp, description);
        case IRP_MJ_QUERY_INFORMATION:
            // As NtQueryInformationFile, which sends no request with a buffer short of the
            // class's record: drivers fill the record without looking at the length.
            if (description.outputLength < InformationRecordSize(description.informationClass)) {
                return STATUS_INFO_LENGTH_MISMATCH;
            }
            next->Parameters.QueryFile.Length = description.outputLength;
            next->Parameters.QueryFile.FileInformationClass = description.informationClass;
            irp->UserBuffer = description.output;
            GiveSystemBuffer(irp, description.outputLength, nullptr, 0, true);
            return STATUS_SUCCESS;
        case IRP_MJ_SET_INFORMATION:
            if (description.inputLength < InformationRecordSize(description.informationClass)) {
                return STATUS_INFO_LENGTH_MISMATCH;
            }
            next->Parameters.SetFile.Length = description.inputLength;
            next->Parameters.SetFile.FileInformationClass = description.informationClass;
            GiveSystemBuffer(irp, description.inputLength, description.input, description.inputLength, false);
            return STATUS_SUCCESS;
        default: return STATUS_SUCCESS;
    }
}

}  // namespace

RequestSpec ReadRequest(void* buffer, ULONG length) {
    return RequestSpec{IRP_MJ_READ, 0, FileStandardInformation, nullptr, 0, buffer, length};
}

RequestSpec WriteRequest(const void* data, ULONG length) {
    return RequestSpec{IRP_MJ_WRITE, 0, FileStandardInformation, data, length, nullptr, 0};
}

RequestSpec DeviceControlRequest(ULONG ioControlCode, const void* input, ULONG inputLength, void* output,
                                 ULONG outputLength) {
    return RequestSpec{IRP_MJ_DEVICE_CONTROL, ioControlCode, FileStandardInformation, input, inputLength, output,
                       outputLength};
}

RequestSpec InternalDeviceControlRequest(ULONG ioControlCode, const void* input, ULONG inputLength, void* output,
                                         ULONG outputLength) {
    return RequestSpec{IRP_MJ_INTERNAL_DEVICE_CONTROL, ioControlCode, FileStandardInformation, input, inputLength, output,
                       outputLength};
}

RequestSpec QueryInformationRequest(FILE_INFORMATION_CLASS informationClass, void* buffer, ULONG length) {
    return RequestSpec{IRP_MJ_QUERY_INFORMATION, 0, informationClass, nullptr, 0, buffer, length};
}

RequestSpec SetInformationRequest(FILE_INFORMATION_CLASS informationClass, const void* data, ULONG length) {
    return RequestSpec{IRP_MJ_SET_INFORMATION, 0, informationClass, data, length, nullptr, 0};
}

RequestSpec FlushRequest() { return RequestSpec{}; }

Request::Request(FileState* file, const RequestSpec& description) : file_(file), description_(description) {
    KeInitializeEvent(&event_, NotificationEvent, FALSE);
}

Request::~Request() {
    if (irp_ != nullptr) ReleaseOwnIrp(irp_);
}

NTSTATUS Request::Wait(PLARGE_INTEGER timeout) {
    // Named for the deadlock report: a request the driver never completes.
    void* event = &event_;
    NTSTATUS status = kernel::WaitFor(1, &event, WaitAny, timeout, kernel::WaitLabel{"the completion of IRP", irp_},
                                      "Request::Wait", __builtin_return_address(0));
    return status == STATUS_TIMEOUT ? STATUS_TIMEOUT : STATUS_SUCCESS;
}

bool Request::Cancel() { return irp_ != nullptr && !Done() && IoCancelIrp(irp_); }

void Request::Refuse(NTSTATUS status) {
    result_.Status = status;
    done_.store(true, std::memory_order_release);
    KeSetEvent(&event_, IO_NO_INCREMENT, FALSE);
}

// The I/O manager's part of completion: the result copied back, the system buffer freed, the
// request taken off its file and the waiter woken.
void Request::Finish(PIRP irp) {
    IO_STATUS_BLOCK result = irp->IoStatus;
    auto* systemBuffer = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
    if ((irp->Flags & IRP_INPUT_OPERATION) != 0 && systemBuffer != nullptr && !NtError(result.Status)) {
        ULONG_PTR bytes = result.Information;
        if (bytes > description_.outputLength) {
            verifier::Report("InformationExceedsBuffer",
                             IrpText(irp) + ": Information " + std::to_string(bytes) + " for a buffer of " +
                                 std::to_string(description_.outputLength) + " bytes",
                             "IofCompleteRequest");
            bytes = description_.outputLength;
        }
        std::memcpy(description_.output, systemBuffer, bytes);
    }
    if ((irp->Flags & IRP_DEALLOCATE_BUFFER) != 0) delete[] systemBuffer;
    irp->AssociatedIrp.SystemBuffer = nullptr;
    result_ = result;
    // Done before the file can go idle: a closer woken by the idle event may look at it at once.
    done_.store(true, std::memory_order_release);
    std::shared_ptr<Request> self;  // keeps this request alive until the waiter has been woken
    {
        std::lock_guard<std::mutex> guard(file_->lock);
        auto it = std::find_if(file_->inDriver.begin(), file_->inDriver.end(),
                               [&](const std::shared_ptr<Request>& r) { return r.get() == this; });
        self = std::move(*it);
        file_->inDriver.erase(it);
        if (file_->inDriver.empty()) KeSetEvent(&file_->idle, IO_NO_INCREMENT, FALSE);
    }
    KeSetEvent(&event_, IO_NO_INCREMENT, FALSE);
}

File::File(std::unique_ptr<FileState> state) : state_(std::move(state)) {}

File::~File() { Close(); }

NTSTATUS File::Open(std::u16string_view name, const OpenParameters& parameters, std::unique_ptr<File>* file) {
    // A program's "\\.\COM6" is the object manager's "\??\COM6".
    constexpr std::u16string_view win32Device = u"\\\\.\\";
    std::u16string path(name);
    if (name.substr(0, win32Device.size()) == win32Device) path = u"\\??\\" + path.substr(win32Device.size());
    PDEVICE_OBJECT device;
    std::u16string remainder;
    NTSTATUS status = ReferenceDeviceByName(path, &device, &remainder);
    if (!NT_SUCCESS(status)) return status;
    status = OpenDeviceHandle(device);
    if (!NT_SUCCESS(status)) {
        ObfDereferenceObject(device);
        return status;
    }
    auto state = std::make_unique<FileState>();
    state->parameters = parameters;
    state->fileName = std::move(remainder);
    FILE_OBJECT& object = state->object;
    object.Type = kIoTypeFile;
    object.Size = sizeof(FILE_OBJECT);
    object.DeviceObject = device;
    object.ReadAccess = MayRead(parameters);
    object.WriteAccess = MayWrite(parameters);
    object.SharedRead = (parameters.shareAccess & 1) != 0;
    object.SharedWrite = (parameters.shareAccess & 2) != 0;
    object.FileName.Buffer = state->fileName.data();
    object.FileName.Length = static_cast<USHORT>(state->fileName.size() * sizeof(WCHAR));
    object.FileName.MaximumLength = object.FileName.Length;
    KeInitializeEvent(&state->idle, NotificationEvent, TRUE);
    std::unique_ptr<File> opened(new File(std::move(state)));
    RequestSpec create;
    create.major = IRP_MJ_CREATE;
    status = opened->Call(create).Status;
    if (!NT_SUCCESS(status)) {
        // A failed create leaves no handle: no cleanup or close follows.
        opened->Release();
        return status;
    }
    *file = std::move(opened);
    return status;
}

void File::Release() {
    open_ = false;
    PDEVICE_OBJECT device = state_->object.DeviceObject;
    CloseDeviceHandle(device);
    ObfDereferenceObject(device);
}

NTSTATUS File::Close() {
    if (!open_) return STATUS_INVALID_HANDLE;
    RequestSpec request;
    request.major = IRP_MJ_CLEANUP;
    Call(request);
    // Requests still in the driver hold the file object: IRP_MJ_CLOSE waits for the last of them.
    void* idle = &state_->idle;
    kernel::WaitFor(1, &idle, WaitAny, nullptr,
                    kernel::WaitLabel{"the requests still in the driver on file object", &state_->object},
                    "File::Close", __builtin_return_address(0));
    request.major = IRP_MJ_CLOSE;
    const NTSTATUS status = Call(request).Status;
    Release();
    return status;
}

std::shared_ptr<Request> File::Start(const RequestSpec& description) {
    std::shared_ptr<Request> request(new Request(state_.get(), description));
    if (!open_) {
        request->Refuse(STATUS_INVALID_HANDLE);
        return request;
    }
    if (!Permitted(state_->parameters, description)) {
        request->Refuse(STATUS_ACCESS_DENIED);
        return request;
    }
    PDEVICE_OBJECT top = TopOfStack(state_->object.DeviceObject);
    PIRP irp = AllocateOwnIrp(top->StackSize);
    request->irp_ = irp;
    irp->RequestorMode = description.major == IRP_MJ_INTERNAL_DEVICE_CONTROL ? KernelMode : UserMode;
    irp->Tail.Overlay.Thread = reinterpret_cast<PETHREAD>(KeGetCurrentThread());
    irp->Tail.Overlay.OriginalFileObject = &state_->object;
    irp->UserIosb = &request->result_;
    irp->UserEvent = &request->event_;
    NTSTATUS status = Describe(irp, top, *state_, description);
    if (!NT_SUCCESS(status)) {
        request->Refuse(status);
        return request;
    }
    irps::SetFinisher(irp, [r = request.get()](PIRP done) { r->Finish(done); });
    {
        std::lock_guard<std::mutex> guard(state_->lock);
        if (state_->inDriver.empty()) KeClearEvent(&state_->idle);
        state_->inDriver.push_back(request);
    }
    IofCallDriver(top, irp);
    return request;
}

IO_STATUS_BLOCK File::Call(const RequestSpec& description) {
    std::shared_ptr<Request> request = Start(description);
    request->Wait();
    return request->Result();
}

void File::CancelAll() {
    std::vector<std::shared_ptr<Request>> inDriver;
    {
        std::lock_guard<std::mutex> guard(state_->lock);
        inDriver = state_->inDriver;
    }
    for (const auto& request : inDriver) request->Cancel();
}

PFILE_OBJECT File::Object() const { return &state_->object; }

}  // namespace emu::io
