// The application side of the I/O manager: a device opened by name through the symbolic links,
// the requests a program sends on the handle (read, write, device control, file information,
// flush) with buffered I/O, each synchronous or asynchronous, their cancellation, and the
// cleanup and close requests when the handle goes. Waiting goes through the machine's own
// waits, so the virtual clock knows the caller is blocked.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "platform/kernel.h"

namespace emu::io {

struct OpenParameters {
    ACCESS_MASK desiredAccess = GENERIC_READ | GENERIC_WRITE;
    ULONG createOptions = 0;  // FILE_NON_DIRECTORY_FILE, FILE_DIRECTORY_FILE ...
    USHORT shareAccess = 0;
};

// One request as the application describes it; the functions below build them. The buffers
// are the caller's and must live until the request is done.
struct RequestSpec {
    UCHAR major = IRP_MJ_FLUSH_BUFFERS;
    ULONG ioControlCode = 0;
    FILE_INFORMATION_CLASS informationClass = FileStandardInformation;
    const void* input = nullptr;
    ULONG inputLength = 0;
    void* output = nullptr;
    ULONG outputLength = 0;
};

RequestSpec ReadRequest(void* buffer, ULONG length);
RequestSpec WriteRequest(const void* data, ULONG length);
RequestSpec DeviceControlRequest(ULONG ioControlCode, const void* input, ULONG inputLength, void* output,
                                 ULONG outputLength);
// What a kernel-mode client of the device (a serial enumerator, the power code) sends on its
// open of it; built like a METHOD_BUFFERED device control.
RequestSpec InternalDeviceControlRequest(ULONG ioControlCode, const void* input, ULONG inputLength, void* output,
                                         ULONG outputLength);
RequestSpec QueryInformationRequest(FILE_INFORMATION_CLASS informationClass, void* buffer, ULONG length);
RequestSpec SetInformationRequest(FILE_INFORMATION_CLASS informationClass, const void* data, ULONG length);
RequestSpec FlushRequest();

struct FileState;

// A request sent on a file; done once the driver has completed it and the I/O manager has
// copied the result back.
class Request {
public:
    ~Request();
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

    bool Done() const { return done_.load(std::memory_order_acquire); }
    // Waits until done, or until `timeout` (a kernel due time) passes: STATUS_SUCCESS or STATUS_TIMEOUT.
    NTSTATUS Wait(PLARGE_INTEGER timeout = nullptr);
    // The final status and Information, once done.
    IO_STATUS_BLOCK Result() const { return result_; }
    // Signalled when done, for a wait on several requests.
    PKEVENT Event() { return &event_; }
    // IoCancelIrp on the request's IRP: FALSE when it is done or the driver set no cancel routine.
    bool Cancel();

private:
    friend class File;
    Request(FileState* file, const RequestSpec& description);
    void Finish(PIRP irp);
    void Refuse(NTSTATUS status);

    FileState* file_;
    RequestSpec description_;
    PIRP irp_ = nullptr;
    KEVENT event_{};
    IO_STATUS_BLOCK result_{};
    std::atomic<bool> done_{false};
};

// An open handle on a device.
class File {
public:
    // Opens `name` ("\\.\COM6" as a program names it, "\DosDevices\COM6", "\Device\VUV_Avaroz0")
    // through the symbolic links and sends IRP_MJ_CREATE to the top of the device's stack; its status is the open's.
    static NTSTATUS Open(std::u16string_view name, const OpenParameters& parameters, std::unique_ptr<File>* file);
    // Closes the handle if it is still open.
    ~File();
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // IRP_MJ_CLEANUP; then, once the requests still in the driver have completed, IRP_MJ_CLOSE,
    // whose status is returned. STATUS_INVALID_HANDLE when the handle is closed already.
    NTSTATUS Close();
    // Sends a request and returns at once.
    std::shared_ptr<Request> Start(const RequestSpec& description);
    // Sends a request and waits until it is done.
    IO_STATUS_BLOCK Call(const RequestSpec& description);
    // Cancels every request of this handle still in the driver.
    void CancelAll();
    PFILE_OBJECT Object() const;

private:
    explicit File(std::unique_ptr<FileState> state);
    void Release();

    std::unique_ptr<FileState> state_;
    bool open_ = true;
};

}  // namespace emu::io
