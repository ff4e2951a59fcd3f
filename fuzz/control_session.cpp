#include "fuzz/control_session.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "driver/port_extension.h"
#include "emu/handset/handset.h"
#include "emu/handset/handset_descriptors.h"
#include "emu/kernel/machine.h"
#include "emu/verifier/verifier.h"
#include "tests/support/com_port.h"
#include "tests/usb/virtual_time.h"

namespace fuzz {
namespace {

using emu::handset::Handset;

constexpr int64_t kSecond = 10000000;
// A dispatch routine that has not returned by then is left to its thread, as a blocked
// application thread would be; the script goes on.
constexpr int64_t kDispatchWait = kSecond;
// After the final purge, cancel and close, every request must be done within this.
constexpr int64_t kEndWait = 10 * kSecond;
constexpr ULONG kHandshakeLimitUnit = 16;  // the limits of a Handshake step, in bytes

constexpr ULONG FunctionOf(ULONG code) { return (code >> 2) & 0xFFF; }

[[noreturn]] void Finding(const std::string& what) {
    std::fprintf(stderr, "FINDING: %s\n", what.c_str());
    std::abort();
}

void CheckVerifier(const char* during) {
    const std::vector<emu::verifier::Violation> reports = emu::verifier::TakeUncaptured();
    if (reports.empty()) return;
    for (const emu::verifier::Violation& v : reports) {
        std::fprintf(stderr, "verifier: %s: %s at %s\n", v.rule.c_str(), v.object.c_str(), v.where.c_str());
    }
    Finding(std::to_string(reports.size()) + " verifier report(s) " + during);
}

// One request of the application, sent from its own system thread.
struct Sent {
    std::string what;
    PDEVICE_OBJECT device = nullptr;
    PIRP irp = nullptr;
    std::vector<UCHAR> buffer;
    KEVENT returned{};
    KEVENT completed{};
    std::atomic<bool> hasReturned{false};
    std::atomic<bool> done{false};
};

NTSTATUS NTAPI RecordCompletion(PDEVICE_OBJECT, PIRP, PVOID context) {
    auto* sent = static_cast<Sent*>(context);
    if (sent->done.exchange(true)) Finding(sent->what + " completed twice");
    KeSetEvent(&sent->completed, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

VOID NTAPI DispatchThread(PVOID context) {
    auto* sent = static_cast<Sent*>(context);
    IofCallDriver(sent->device, sent->irp);
    sent->hasReturned = true;
    KeSetEvent(&sent->returned, IO_NO_INCREMENT, FALSE);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

bool WaitUntil(PKEVENT event, int64_t timeout) {
    LARGE_INTEGER due;
    due.QuadPart = -timeout;
    return KeWaitForSingleObject(event, Executive, KernelMode, FALSE, &due) == STATUS_SUCCESS;
}

class Session {
public:
    explicit Session(HandsetComPort& com)
        : com_(com), port_(com.Device()), handset_(&com.Handset()), restingPending_(Pending()) {}

    ~Session() {
        for (const auto& sent : sent_) {
            if (sent->done) IoFreeIrp(sent->irp);
        }
    }

    PortExtension* Port() const { return static_cast<PortExtension*>(port_->DeviceExtension); }
    LONG Pending() const { return InterlockedCompareExchange(&Port()->PendingCount, 0, 0); }

    void Perform(const ControlStep& step) {
        switch (step.step) {
            case Step::DeviceControl:
                Control(IRP_MJ_DEVICE_CONTROL, step.function % kSerialFunctions, step.data, step.length);
                break;
            case Step::InternalControl:
                Control(IRP_MJ_INTERNAL_DEVICE_CONTROL, step.function % kInternalFunctions, step.data, step.length);
                break;
            case Step::Read:
                Transfer(IRP_MJ_READ, std::vector<uint8_t>(step.length), "read");
                break;
            case Step::Write:
                Transfer(IRP_MJ_WRITE, step.data, "write");
                break;
            case Step::Purge:
                Purge(step.value);
                break;
            case Step::Cancel:
                if (!sent_.empty()) IoCancelIrp(sent_[step.selector % sent_.size()]->irp);
                break;
            case Step::CancelAll:
                CancelAll();
                break;
            case Step::Pass:
                PassVirtualTime(step.value * kPassUnit);
                break;
            case Step::SerialState:
                handset_->SetSerialState(step.value);
                break;
            case Step::HostData:
                handset_->SendToHost(step.data);
                break;
            case Step::HoldOut:
                handset_->HoldEndpoint(emu::handset::kBulkOutEndpoint, step.on);
                break;
            case Step::Handshake:
                Handshake(step.value, step.length);
                break;
            case Step::Flush:
                Send(IRP_MJ_FLUSH_BUFFERS, {}, "flush", [](PIO_STACK_LOCATION) {});
                break;
            case Step::Count:
                break;
        }
    }

    // Whatever the script left: held transfers go, every request is purged or cancelled, the
    // port closes; then nothing may be left unfinished.
    void End() {
        handset_->HoldEndpoint(emu::handset::kBulkOutEndpoint, false);
        Purge(SERIAL_PURGE_TXABORT | SERIAL_PURGE_RXABORT | SERIAL_PURGE_TXCLEAR | SERIAL_PURGE_RXCLEAR);
        CancelAll();
        Close();
        for (const auto& sent : sent_) {
            if (!sent->hasReturned && !WaitUntil(&sent->returned, kEndWait)) {
                Finding("the dispatch routine of " + sent->what + " has not returned after the close");
            }
            if (!sent->done && !WaitUntil(&sent->completed, kEndWait)) {
                Finding(sent->what + " was not completed after the purge, cancel and close");
            }
        }
        emu::Machine::Current().Settle();
        PortExtension* port = Port();
        const LONG pending = Pending();
        if (pending != restingPending_) {
            Finding("PendingCount " + std::to_string(pending) + " after the close, " +
                    std::to_string(restingPending_) + " before the first request");
        }
        if (port->QueuedCharCount != 0) {
            Finding("QueuedCharCount " + std::to_string(port->QueuedCharCount) + " with no write left");
        }
    }

private:
    template <typename Prepare>
    Sent* Send(UCHAR major, std::vector<UCHAR> buffer, std::string what, Prepare prepare) {
        auto sent = std::make_unique<Sent>();
        sent->what = std::move(what) + " (request " + std::to_string(sent_.size()) + ")";
        sent->device = port_;
        sent->buffer = std::move(buffer);
        KeInitializeEvent(&sent->returned, NotificationEvent, FALSE);
        KeInitializeEvent(&sent->completed, NotificationEvent, FALSE);
        PIRP irp = IoAllocateIrp(port_->StackSize, FALSE);
        if (irp == nullptr) Finding("no IRP for " + sent->what);
        sent->irp = irp;
        irp->AssociatedIrp.SystemBuffer = sent->buffer.empty() ? nullptr : sent->buffer.data();
        PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
        stack->MajorFunction = major;
        prepare(stack);
        IoSetCompletionRoutine(irp, RecordCompletion, sent.get(), TRUE, TRUE, TRUE);

        Sent* raw = sent.get();
        sent_.push_back(std::move(sent));
        HANDLE thread;
        if (PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, DispatchThread, raw) !=
            STATUS_SUCCESS) {
            Finding("no thread for " + raw->what);
        }
        ZwClose(thread);
        WaitUntil(&raw->returned, kDispatchWait);
        return raw;
    }

    void Control(UCHAR major, ULONG function, const std::vector<uint8_t>& input, ULONG outputLength) {
        const ULONG code = CTL_CODE(FILE_DEVICE_SERIAL_PORT, function, METHOD_BUFFERED, FILE_ANY_ACCESS);
        std::vector<UCHAR> buffer(std::max<size_t>(input.size(), outputLength));
        std::copy(input.begin(), input.end(), buffer.begin());
        const ULONG inputLength = static_cast<ULONG>(input.size());
        char what[64];
        std::snprintf(what, sizeof what, "%s 0x%06X", major == IRP_MJ_DEVICE_CONTROL ? "control" : "internal control",
                      code);
        Send(major, std::move(buffer), what, [&](PIO_STACK_LOCATION stack) {
            stack->Parameters.DeviceIoControl.IoControlCode = code;
            stack->Parameters.DeviceIoControl.InputBufferLength = inputLength;
            stack->Parameters.DeviceIoControl.OutputBufferLength = outputLength;
        });
    }

    void Transfer(UCHAR major, std::vector<uint8_t> buffer, const char* what) {
        const ULONG length = static_cast<ULONG>(buffer.size());
        Send(major, std::move(buffer), what, [&](PIO_STACK_LOCATION stack) {
            if (major == IRP_MJ_READ) stack->Parameters.Read.Length = length;
            if (major == IRP_MJ_WRITE) stack->Parameters.Write.Length = length;
        });
    }

    void Purge(ULONG mask) {
        std::vector<uint8_t> input(sizeof(ULONG));
        std::copy_n(reinterpret_cast<const uint8_t*>(&mask), sizeof(mask), input.begin());
        Control(IRP_MJ_DEVICE_CONTROL, FunctionOf(IOCTL_SERIAL_PURGE), input, 0);
    }

    // A handshake that passes the request's checks, so that holds and flow control come into play.
    void Handshake(uint16_t bits, uint16_t limits) {
        SERIAL_HANDFLOW handflow{};
        const ULONG dtrMode = bits & SERIAL_DTR_MASK;
        handflow.ControlHandShake = (dtrMode == SERIAL_DTR_MASK ? SERIAL_DTR_CONTROL : dtrMode) |
                                    (bits & (SERIAL_OUT_HANDSHAKEMASK | SERIAL_DSR_SENSITIVITY)) |
                                    ((bits & 0x80) ? SERIAL_ERROR_ABORT : 0);
        handflow.FlowReplace = ((bits >> 8) & ~0x20u & 0xFF) | ((bits & 0x2000) ? SERIAL_XOFF_CONTINUE : 0);
        handflow.XonLimit = static_cast<LONG>((limits & 0xFF) * kHandshakeLimitUnit);
        handflow.XoffLimit = static_cast<LONG>((limits >> 8) * kHandshakeLimitUnit);
        std::vector<uint8_t> input(sizeof(handflow));
        std::copy_n(reinterpret_cast<const uint8_t*>(&handflow), sizeof(handflow), input.begin());
        Control(IRP_MJ_DEVICE_CONTROL, FunctionOf(IOCTL_SERIAL_SET_HANDFLOW), input, 0);
    }

    void CancelAll() {
        for (const auto& sent : sent_) {
            if (!sent->done) IoCancelIrp(sent->irp);
        }
    }

    // The handle goes: its cleanup cancels what is left, then the close.
    void Close() {
        const NTSTATUS status = com_.file->Close();
        if (status != STATUS_SUCCESS) Finding("the close failed: " + std::to_string(status));
    }

    HandsetComPort& com_;
    PDEVICE_OBJECT port_;
    Handset* handset_;
    const LONG restingPending_;
    std::vector<std::unique_ptr<Sent>> sent_;
};

void RunPort(const std::vector<ControlStep>& steps) {
    HandsetComPort com;
    if (!com.Error().empty()) Finding("the port did not start: " + com.Error());
    if (com.Open() != STATUS_SUCCESS) Finding("the open failed");
    {
        Session session(com);
        for (const ControlStep& step : steps) session.Perform(step);
        session.End();
        CheckVerifier("while the port ran");
    }
}

}  // namespace

void RunControlScript(const std::vector<ControlStep>& steps) {
    {
        emu::Machine machine;
        RunPort(steps);
        CheckVerifier("at the port's removal and the driver's unload");
    }
    CheckVerifier("at the machine's shutdown");
}

}  // namespace fuzz
