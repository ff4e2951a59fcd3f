#include "tests/random/random_operations.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "driver/driver_state.h"
#include "driver/port_extension.h"
#include "emu/handset/at_modem.h"
#include "emu/handset/handset.h"
#include "emu/handset/loopback.h"
#include "emu/handset/source_sink.h"
#include "emu/io/application_io.h"
#include "emu/io/device_objects.h"
#include "emu/io/driver_loader.h"
#include "emu/kernel/faults.h"
#include "emu/kernel/machine.h"
#include "emu/pnp/device_arrival.h"
#include "emu/pnp/pnp_requests.h"
#include "emu/pnp/system_power.h"
#include "emu/usb/usb_bus.h"
#include "emu/verifier/verifier.h"
#include "serial/irql_spin_lock.h"
#include "tests/driver/driver_harness.h"

namespace {

using emu::io::File;
using emu::io::Request;

constexpr int64_t kMs = 10000;

enum class Kind { Read, Write, Flush };

// A request sent on a port, with what it needs to be checked once done.
struct Sent {
    Kind kind;
    std::shared_ptr<Request> request;
    std::vector<uint8_t> buffer;  // a read's landing place, a write's bytes
    // Reads of one segment follow each other in the device's stream without a gap, unless the
    // receive buffer overflowed in their session.
    uint64_t segment = 0;
    uint64_t session = 0;
    // Writes of one write segment reach the handset in order; the segment ends where a close,
    // stop or unplug may drop the rest of it.
    uint64_t writeSegment = 0;
};

bool Allowed(Kind kind, NTSTATUS status) {
    switch (status) {
    case STATUS_SUCCESS:
    case STATUS_CANCELLED:
    case STATUS_DELETE_PENDING:
        return true;
    case STATUS_TIMEOUT:
        return kind != Kind::Flush;
    default:
        return false;
    }
}

const char* KindName(Kind kind) {
    switch (kind) {
    case Kind::Read:
        return "read";
    case Kind::Write:
        return "write";
    case Kind::Flush:
        return "flush";
    }
    return "?";
}

// Bytes reads returned one after another, and how many bytes the device sent before them may
// be missing: any number at the start of a segment (a close, stop, sleep or unplug dropped what
// the port held), the lengths of the cancelled reads between (a cancelled read drops what it had
// taken). `exact`: nothing else was lost in its session, else any byte may be (a full receive
// buffer, a line error).
struct ReadRun {
    std::vector<uint8_t> bytes;
    size_t gap;
    bool exact;
};

// Whether `runs` from `index` on lie in `stream` from `at` on as they say.
bool MatchReads(const std::vector<uint8_t>& stream, const std::vector<ReadRun>& runs, size_t index, size_t at) {
    if (index == runs.size()) return true;
    const ReadRun& run = runs[index];
    if (!run.exact) {
        for (uint8_t byte : run.bytes) {
            while (at < stream.size() && stream[at] != byte) ++at;
            if (at == stream.size()) return false;
            ++at;
        }
        return MatchReads(stream, runs, index + 1, at);
    }
    if (stream.size() < run.bytes.size()) return false;
    const size_t last = std::min(stream.size() - run.bytes.size(), run.gap == SIZE_MAX ? SIZE_MAX : at + run.gap);
    for (size_t start = at; start <= last; ++start) {
        if (std::equal(run.bytes.begin(), run.bytes.end(), stream.begin() + static_cast<std::ptrdiff_t>(start)) &&
            MatchReads(stream, runs, index + 1, start + run.bytes.size())) {
            return true;
        }
    }
    return false;
}

// Whether `received[at, end)` is a first part of what `writes` from `index` on sent: the bytes
// each reports, in order (a cancelled write reports none, yet any first part of it may have gone
// out); the rest may be cut off, as the close, stop or unplug that ended them drops what the
// transmit ring still held.
bool MatchWrites(const std::vector<uint8_t>& received, size_t end, const std::vector<const Sent*>& writes, size_t index,
                 size_t at) {
    for (; index < writes.size() && at < end; ++index) {
        const Sent& write = *writes[index];
        const IO_STATUS_BLOCK result = write.request->Result();
        const size_t reported = result.Information;
        size_t same = 0;
        while (same < write.buffer.size() && at + same < end && received[at + same] == write.buffer[same]) ++same;
        if (result.Status == STATUS_CANCELLED || result.Status == STATUS_DELETE_PENDING) {
            // The longest first part that lets the rest match; random bytes leave few to try.
            for (size_t part = same; part > reported; --part) {
                if (MatchWrites(received, end, writes, index + 1, at + part)) return true;
            }
        }
        if (same < reported) return at + same == end;
        at += reported;
    }
    return at == end;
}

class Run {
public:
    explicit Run(const RandomRunOptions& options) : options_(options), random_(options.seed) {}

    RandomRunResult Execute() {
        if (emu::io::LoadDriver(DriverEntry, ServiceKey, &driver_) != STATUS_SUCCESS) return Fail("driver load");
        for (; result_.operations < options_.operations && result_.failure.empty(); ++result_.operations) Step();
        if (result_.failure.empty() && device_ != nullptr) Unplug();
        machine().Settle();
        if (result_.failure.empty() && DeviceCount != 0) Fail("a port is left after the last unplug");
        // A run that failed may leave requests in a port; the unload's leak reports say the rest.
        if (result_.failure.empty()) emu::io::UnloadDriver(driver_);
        return result_;
    }

private:
    static emu::Machine& machine() { return emu::Machine::Current(); }

    RandomRunResult Fail(const std::string& what) {
        if (result_.failure.empty()) {
            std::ostringstream text;
            text << what << " (operation " << result_.operations << ")";
            result_.failure = text.str();
        }
        return result_;
    }

    // Every draw takes one number whatever the bound, so that the run's draws do not hang on
    // how requests happened to end.
    uint64_t Below(uint64_t bound) {
        const uint64_t draw = random_();
        return bound == 0 ? 0 : draw % bound;
    }
    bool OneIn(uint64_t n) { return Below(n) == 0; }

    void FoldPlan(uint64_t value) {
        result_.plan ^= value;
        result_.plan *= 1099511628211ull;
    }

    void Fold(uint64_t value) {
        result_.digest ^= value;
        result_.digest *= 1099511628211ull;
    }

    PortExtension* Port() const { return static_cast<PortExtension*>(port_->DeviceExtension); }

    // The operations, by weight; each does nothing where it does not apply.
    void Step() {
        if (device_ == nullptr) {
            Trace("plug");
            return Plug();
        }
        if (file_ == nullptr && started_) {
            Trace("open");
            if (OneIn(4)) return PassTime();
            return Open();
        }
        struct Operation {
            unsigned weight;
            const char* name;
            void (Run::*perform)();
        };
        static const Operation kOperations[] = {
            {9, "read", &Run::StartRead},
            {8, "write", &Run::StartWrite},
            {1, "flush", &Run::StartFlush},
            {2, "cancel one", &Run::CancelOne},
            {1, "cancel all", &Run::CancelAll},
            {5, "pass time", &Run::PassTime},
            {1, "close", &Run::Close},
            {2, "signal lines", &Run::SignalLines},
            {1, "odd notification", &Run::OddNotification},
            {1, "stall or hold", &Run::StallOrHold},
            {1, "fail class request", &Run::FailClassRequest},
            {1, "device sends", &Run::DeviceSends},
            {1, "stop and restart", &Run::StopAndRestart},
            {1, "query-stop cancelled", &Run::QueryStopCancelled},
            {1, "sleep and wake", &Run::SleepAndWake},
            {1, "settle", &Run::Settle},
            {1, "unplug (one in 3)", &Run::MaybeUnplug},
            {1, "remove and re-add (one in 3)", &Run::MaybeRemoveAndReAdd},
        };
        unsigned total = 0;
        for (const Operation& operation : kOperations) total += operation.weight;
        uint64_t draw = Below(total);
        for (const Operation& operation : kOperations) {
            if (draw < operation.weight) {
                Trace(operation.name);
                FoldPlan(reinterpret_cast<uintptr_t>(operation.name));
                return (this->*operation.perform)();
            }
            draw -= operation.weight;
        }
    }

    // A close, stop or unplug has ended: what the transmit ring held is sent or dropped.
    void EndWriteSegment() {
        machine().Settle();
        writeSegmentEnds_[writeSegment_] = handset_->Received().size();
        ++writeSegment_;
    }

    void Trace(const char* what) {
        if (trace_) std::fprintf(stderr, "%llu: %s\n", static_cast<unsigned long long>(result_.operations), what);
    }
    void Settle() { machine().Settle(); }
    void MaybeUnplug() { OneIn(3) ? Unplug() : PassTime(); }
    void MaybeRemoveAndReAdd() { OneIn(3) ? RemoveAndReAdd() : PassTime(); }

    void Plug() {
        emu::handset::HandsetOptions options;
        options.interruptEndpoint = !OneIn(8);
        options.speed = OneIn(3) ? emu::usb::Speed::High : emu::usb::Speed::Full;
        options.remoteWakeup = OneIn(2);
        handset_ = std::make_shared<emu::handset::Handset>(options);
        switch (Below(4)) {
        case 0:
            handset_->SetBehaviour(std::make_shared<emu::handset::AtModem>());
            break;
        case 1:
            handset_->SetBehaviour(std::make_shared<emu::handset::SourceSink>(20000 + Below(200000), Below(20000),
                                                                               OneIn(2) ? 0 : 5000 + Below(50000)));
            break;
        default:
            handset_->SetBehaviour(std::make_shared<emu::handset::Loopback>());
            break;
        }
        device_ = bus_.Plug(handset_, options.speed, 1);
        if (device_ == nullptr) {
            Fail("the handset did not enumerate");
            return;
        }
        ++result_.plugs;
        Arrive();
    }

    void Arrive() {
        const NTSTATUS status = emu::pnp::ArriveDevice(driver_, device_->Pdo());
        if (status != STATUS_SUCCESS) {
            Fail("arrival failed: " + std::to_string(status));
            return;
        }
        PDEVICE_OBJECT top = emu::io::TopOfStack(device_->Pdo());
        if (top == device_->Pdo()) {
            Fail("no port after a successful arrival");
            return;
        }
        port_ = top;
        started_ = true;
    }

    void Open() {
        const UNICODE_STRING& name = Port()->ComName;
        const std::u16string dosName =
            u"\\\\.\\" + std::u16string(reinterpret_cast<const char16_t*>(name.Buffer), name.Length / sizeof(WCHAR));
        const NTSTATUS status = File::Open(dosName, {}, &file_);
        Fold(static_cast<uint64_t>(status));
        if (status != STATUS_SUCCESS) {
            Fail("open failed: " + std::to_string(status));
            return;
        }
        ++session_;
        ++segment_;
        overrunsAllowed_ = false;
    }

    // Timeouts of every kind the read and write rules know, set as a device control would.
    void ChooseTimeouts() {
        SERIAL_TIMEOUTS timeouts{};
        switch (Below(6)) {
        case 0:
            break;  // reads wait for every byte, writes for their end
        case 1:
            timeouts.ReadIntervalTimeout = MAXULONG;  // what is there, at once
            break;
        case 2:
            timeouts = SERIAL_TIMEOUTS{MAXULONG, MAXULONG, static_cast<ULONG>(1 + Below(50)), 0, 0};
            break;
        case 3:
            timeouts.ReadIntervalTimeout = static_cast<ULONG>(1 + Below(30));
            break;
        default:
            timeouts = SERIAL_TIMEOUTS{static_cast<ULONG>(Below(20)), static_cast<ULONG>(Below(3)),
                                       static_cast<ULONG>(Below(80)), static_cast<ULONG>(Below(3)),
                                       static_cast<ULONG>(Below(80))};
            break;
        }
        const KIRQL irql = AcquireSpinLockForIrql(&Port()->ServiceLock);
        Port()->TimeoutSettings = timeouts;
        ReleaseSpinLockForIrql(&Port()->ServiceLock, irql);
    }

    ULONG Length() {
        switch (Below(5)) {
        case 0:
            return static_cast<ULONG>(Below(2));
        case 1:
            return static_cast<ULONG>(1 + Below(16));
        case 2:
            return static_cast<ULONG>(1 + Below(512));
        default:
            return static_cast<ULONG>(1 + Below(6000));
        }
    }

    void Send(Kind kind, std::vector<uint8_t> buffer) {
        auto sent = std::make_unique<Sent>(Sent{kind, nullptr, std::move(buffer), segment_, session_, writeSegment_});
        const ULONG length = static_cast<ULONG>(sent->buffer.size());
        FoldPlan(length);
        switch (kind) {
        case Kind::Read:
            sent->request = file_->Start(emu::io::ReadRequest(sent->buffer.data(), length));
            break;
        case Kind::Write:
            sent->request = file_->Start(emu::io::WriteRequest(sent->buffer.data(), length));
            break;
        case Kind::Flush:
            sent->request = file_->Start(emu::io::FlushRequest());
            break;
        }
        ++result_.requests;
        sent_.push_back(std::move(sent));
    }

    void StartRead() {
        ChooseTimeouts();
        Send(Kind::Read, std::vector<uint8_t>(Length()));
    }

    void StartWrite() {
        ChooseTimeouts();
        std::vector<uint8_t> bytes(Length());
        for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(random_());
        Send(Kind::Write, std::move(bytes));
    }

    void StartFlush() { Send(Kind::Flush, {}); }

    // Runs `action` on an application thread of its own, as a second thread of a program would.
    static void OnAnotherThread(const std::function<void()>& action) {
        std::thread thread([&] {
            emu::AttachedThread attached("canceller");
            action();
        });
        thread.join();
    }

    // One of the last requests sent, done or not, so that the choice is the seed's alone.
    void CancelOne() {
        const uint64_t back = Below(8);
        if (back >= sent_.size()) return;
        Request* victim = sent_[sent_.size() - 1 - back]->request.get();
        OnAnotherThread([victim] { victim->Cancel(); });
    }

    void CancelAll() {
        File* file = file_.get();
        OnAnotherThread([file] { file->CancelAll(); });
    }

    void PassTime() {
        static const int64_t kSpans[] = {0, 1, 2, 5, 10, 20, 50, 120, 400};
        LARGE_INTEGER interval;
        interval.QuadPart = -(kSpans[Below(std::size(kSpans))] * kMs + static_cast<int64_t>(Below(kMs)));
        KeDelayExecutionThread(KernelMode, FALSE, &interval);
        machine().Settle();
    }

    // Whether the session has lost bytes so far: to a full receive buffer, or with a line error,
    // which takes the byte it came with.
    void NoteOverruns() {
        const KIRQL irql = AcquireSpinLockForIrql(&Port()->ServiceLock);
        const SERIALPERF_STATS& stats = Port()->Stats;
        if (stats.BufferOverrunErrorCount != 0 || stats.SerialOverrunErrorCount != 0 || stats.ParityErrorCount != 0 ||
            stats.FrameErrorCount != 0) {
            overrunsAllowed_ = true;
        }
        ReleaseSpinLockForIrql(&Port()->ServiceLock, irql);
        if (overrunsAllowed_) overflowedSessions_.push_back(session_);
    }

    void Close() {
        if (file_ == nullptr) return;
        NoteOverruns();
        const NTSTATUS status = file_->Close();
        Fold(static_cast<uint64_t>(status));
        if (status != STATUS_SUCCESS) Fail("close failed: " + std::to_string(status));
        file_.reset();
        EndWriteSegment();
        for (const auto& sent : sent_) {
            if (!sent->request->Done()) {
                Fail(std::string("a ") + KindName(sent->kind) + " is still in the driver after the close");
                return;
            }
        }
        ++segment_;
        CheckCounts();
    }

    // With no handle open and nothing in flight, the port's counts stand where they start.
    void CheckCounts() {
        if (port_ == nullptr || !started_) return;
        const LONG pending = InterlockedCompareExchange(&Port()->PendingCount, 0, 0);
        const LONG deferred = InterlockedCompareExchange(&Port()->DeferredCount, 0, 0);
        const LONG usb = InterlockedCompareExchange(&Port()->AsyncUsbCount, 0, 0);
        if (deferred != 1) Fail("DeferredCount " + std::to_string(deferred) + " with the port closed");
        if (usb != 0) Fail("AsyncUsbCount " + std::to_string(usb) + " with the port closed");
        if (pending < 1 || pending > 2) Fail("PendingCount " + std::to_string(pending) + " with the port closed");
    }

    void SignalLines() {
        static const uint16_t kBits[] = {emu::handset::kRxCarrier, emu::handset::kTxCarrier, emu::handset::kBreak,
                                         emu::handset::kRingSignal, emu::handset::kFraming, emu::handset::kParity,
                                         emu::handset::kOverRun};
        uint16_t state = 0;
        for (uint16_t bit : kBits) {
            if (OneIn(3)) state |= bit;
        }
        if (OneIn(4)) {
            handset_->Ring();
        } else {
            handset_->SetSerialState(state);
        }
    }

    // Notifications a faulty handset sends: short, long, of another request code.
    void OddNotification() {
        std::vector<uint8_t> notification(Below(3) == 0 ? Below(10) : 10 + Below(64));
        for (uint8_t& byte : notification) byte = static_cast<uint8_t>(random_());
        if (notification.size() >= 2 && OneIn(2)) {
            notification[0] = 0xA1;
            notification[1] = 0x20;
        }
        handset_->Notify(std::move(notification));
    }

    void StallOrHold() {
        static const uint8_t kEndpoints[] = {emu::handset::kBulkInEndpoint, emu::handset::kBulkOutEndpoint,
                                             emu::handset::kNotifyEndpoint};
        const uint8_t endpoint = kEndpoints[Below(std::size(kEndpoints))];
        if (OneIn(2)) {
            handset_->StallEndpoint(endpoint);
            return;
        }
        // A hold that ends later: the handset stops answering for a while.
        handset_->HoldEndpoint(endpoint, true);
        PassTime();
        handset_->HoldEndpoint(endpoint, false);
    }

    void FailClassRequest() {
        static const uint8_t kRequests[] = {emu::handset::kSetLineCoding, emu::handset::kSetControlLineState,
                                            emu::handset::kGetLineCoding, emu::handset::kSendBreak};
        handset_->FailRequest(kRequests[Below(std::size(kRequests))], emu::usb::Handshake::Stall,
                              static_cast<int>(1 + Below(3)));
    }

    void DeviceSends() {
        if (OneIn(3)) {
            handset_->SendZeroLengthToHost();
            return;
        }
        std::vector<uint8_t> bytes(1 + Below(700));
        for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(random_());
        handset_->SendToHost(bytes);
    }

    void StopAndRestart() {
        PDEVICE_OBJECT pdo = device_->Pdo();
        const NTSTATUS query = emu::pnp::QueryStopDevice(pdo);
        Fold(static_cast<uint64_t>(query));
        if (query != STATUS_SUCCESS) {
            emu::pnp::CancelStopDevice(pdo);
            return;
        }
        // Requests sent while the stop is pending wait for the restart.
        if (file_ != nullptr && OneIn(2)) StartRead();
        if (file_ != nullptr) NoteOverruns();
        const NTSTATUS stop = emu::pnp::StopDevice(pdo);
        if (stop != STATUS_SUCCESS) {
            Fail("stop failed: " + std::to_string(stop));
            return;
        }
        ++segment_;
        EndWriteSegment();
        if (file_ != nullptr && OneIn(2)) StartWrite();
        PassTime();
        const NTSTATUS start = emu::pnp::StartDevice(pdo);
        Fold(static_cast<uint64_t>(start));
        if (start != STATUS_SUCCESS) Fail("restart failed: " + std::to_string(start));
    }

    void QueryStopCancelled() {
        PDEVICE_OBJECT pdo = device_->Pdo();
        const NTSTATUS query = emu::pnp::QueryStopDevice(pdo);
        Fold(static_cast<uint64_t>(query));
        if (file_ != nullptr && OneIn(2)) StartRead();
        emu::pnp::CancelStopDevice(pdo);
    }

    void SleepAndWake() {
        PDEVICE_OBJECT pdo = device_->Pdo();
        if (file_ != nullptr) NoteOverruns();
        const NTSTATUS sleep = emu::pnp::SleepSystem(pdo, OneIn(2) ? PowerSystemSleeping3 : PowerSystemHibernate);
        Fold(static_cast<uint64_t>(sleep));
        machine().Settle();
        ++segment_;
        if (sleep == STATUS_SUCCESS) {
            if (OneIn(3)) handset_->Ring();
            if (file_ != nullptr && OneIn(2)) StartWrite();
            PassTime();
            const NTSTATUS wake = emu::pnp::WakeSystem(pdo);
            if (wake != STATUS_SUCCESS) Fail("wake failed: " + std::to_string(wake));
        }
        machine().Settle();
    }

    // The handset leaves, open or not: its requests end, the port goes with the last handle.
    void Unplug() {
        if (file_ != nullptr) NoteOverruns();
        bus_.Unplug(device_);
        machine().Settle();
        for (const auto& sent : sent_) {
            if (!sent->request->Done()) {
                Fail(std::string("a ") + KindName(sent->kind) + " is still in the driver after the unplug");
                return;
            }
        }
        if (file_ != nullptr) {
            file_->Close();
            file_.reset();
            machine().Settle();
        }
        if (emu::pnp::AwaitsRemoval(device_->Pdo())) Fail("the unplugged port awaits its removal with no handle open");
        if (DeviceCount != 0) Fail("the unplugged port is still there");
        ++segment_;
        EndWriteSegment();
        CheckHandset();
        sent_.clear();
        overflowedSessions_.clear();
        writeSegmentEnds_.clear();
        handset_.reset();
        receivedChecked_ = 0;
        sentChecked_ = 0;
        device_.reset();
        port_ = nullptr;
        started_ = false;
        baselinePending_ = 0;
    }

    // A disable in Device Manager: query-remove and removal with the port closed, then the same
    // device arrives again.
    void RemoveAndReAdd() {
        Close();
        if (!result_.failure.empty()) return;
        PDEVICE_OBJECT pdo = device_->Pdo();
        const NTSTATUS query = emu::pnp::QueryRemoveDevice(pdo);
        Fold(static_cast<uint64_t>(query));
        if (query != STATUS_SUCCESS) {
            emu::pnp::CancelRemoveDevice(pdo);
            return;
        }
        const NTSTATUS removal = emu::pnp::RemoveDevice(pdo);
        if (removal != STATUS_SUCCESS) {
            Fail("removal failed: " + std::to_string(removal));
            return;
        }
        machine().Settle();
        if (DeviceCount != 0) Fail("the removed port is still there");
        EndWriteSegment();
        CheckHandset();
        sent_.clear();
        overflowedSessions_.clear();
        writeSegmentEnds_.clear();
        port_ = nullptr;
        started_ = false;
        baselinePending_ = 0;
        Arrive();
    }

    // What the handset took and gave against what the requests say they moved.
    void CheckHandset() {
        std::vector<const Sent*> writes;
        std::vector<ReadRun> runs;
        uint64_t lastSegment = UINT64_MAX;
        size_t gap = 0;
        for (const auto& sent : sent_) {
            if (!sent->request->Done()) {
                Fail(std::string("a ") + KindName(sent->kind) + " never completed");
                return;
            }
            const IO_STATUS_BLOCK result = sent->request->Result();
            Fold(static_cast<uint64_t>(result.Status));
            Fold(result.Information);
            if (!Allowed(sent->kind, result.Status)) {
                Fail(std::string("a ") + KindName(sent->kind) + " completed with " + std::to_string(result.Status));
                return;
            }
            if (result.Information > sent->buffer.size()) {
                Fail(std::string("a ") + KindName(sent->kind) + " of " + std::to_string(sent->buffer.size()) +
                     " bytes says it moved " + std::to_string(result.Information));
                return;
            }
            const auto end = sent->buffer.begin() + static_cast<std::ptrdiff_t>(result.Information);
            if (sent->kind == Kind::Write) {
                writes.push_back(sent.get());
                result_.bytesWritten += result.Information;
            } else if (sent->kind == Kind::Read) {
                if (sent->segment != lastSegment) {
                    gap = SIZE_MAX;
                    lastSegment = sent->segment;
                }
                const bool exact = std::find(overflowedSessions_.begin(), overflowedSessions_.end(), sent->session) ==
                                   overflowedSessions_.end();
                if (result.Status == STATUS_CANCELLED || result.Status == STATUS_DELETE_PENDING) {
                    if (gap != SIZE_MAX) gap += sent->buffer.size();
                } else if (result.Information != 0) {
                    if (runs.empty() || gap != 0 || runs.back().exact != exact) runs.push_back(ReadRun{{}, gap, exact});
                    runs.back().bytes.insert(runs.back().bytes.end(), sent->buffer.begin(), end);
                    gap = 0;
                }
                result_.bytesRead += result.Information;
                for (auto byte = sent->buffer.begin(); byte != end; ++byte) Fold(*byte);
            }
        }
        const std::vector<uint8_t> received = handset_->Received();
        size_t at = receivedChecked_;
        bool matched = true;
        for (size_t first = 0; first < writes.size() && matched;) {
            size_t last = first;
            while (last < writes.size() && writes[last]->writeSegment == writes[first]->writeSegment) ++last;
            const std::vector<const Sent*> group(writes.begin() + static_cast<std::ptrdiff_t>(first),
                                                 writes.begin() + static_cast<std::ptrdiff_t>(last));
            auto snapshot = writeSegmentEnds_.find(writes[first]->writeSegment);
            const size_t end = snapshot != writeSegmentEnds_.end() ? snapshot->second : received.size();
            matched = end >= at && end <= received.size() && MatchWrites(received, end, group, 0, at);
            if (end > at) at = end;
            first = last;
        }
        if (matched && at != received.size() && !writes.empty()) matched = false;
        if (!matched) {
            Fail("the handset took " + std::to_string(received.size()) + " bytes, not what the writes say they sent");
            return;
        }
        const std::vector<uint8_t> stream = handset_->SentToHost();
        if (!MatchReads(stream, runs, 0, sentChecked_)) {
            Fail("the reads returned bytes the handset did not send, or not in that order");
            return;
        }
        // The port is gone: whatever comes next belongs to the next one.
        receivedChecked_ = received.size();
        sentChecked_ = stream.size();
    }

    const RandomRunOptions options_;
    std::mt19937_64 random_;
    RandomRunResult result_;
    emu::usb::UsbBus bus_;
    PDRIVER_OBJECT driver_ = nullptr;
    std::shared_ptr<emu::handset::Handset> handset_;
    std::shared_ptr<emu::usb::UsbDevice> device_;
    PDEVICE_OBJECT port_ = nullptr;
    bool started_ = false;
    std::unique_ptr<File> file_;
    std::vector<std::unique_ptr<Sent>> sent_;
    uint64_t session_ = 0;
    uint64_t segment_ = 0;
    bool overrunsAllowed_ = false;
    std::vector<uint64_t> overflowedSessions_;
    uint64_t writeSegment_ = 0;
    // Where the handset's received bytes stood when each write segment ended.
    std::map<uint64_t, size_t> writeSegmentEnds_;
    LONG baselinePending_ = 0;
    const bool trace_ = std::getenv("COMX_RANDOM_TRACE") != nullptr;
    // What the handset took and sent while earlier ports of it were there, checked already.
    size_t receivedChecked_ = 0;
    size_t sentChecked_ = 0;
};

}  // namespace

RandomRunResult RunRandomOperations(const RandomRunOptions& options) {
    RandomRunResult result;
    {
        emu::Machine machine(emu::MachineOptions{options.processors});
        result = Run(options).Execute();
    }
    for (const emu::verifier::Violation& v : emu::verifier::TakeUncaptured()) {
        if (result.failure.empty()) result.failure = "verifier: " + v.rule + ": " + v.object + " at " + v.where;
    }
    return result;
}

std::string Reproduction(const RandomRunOptions& options) {
    std::ostringstream line;
    line << "COMX_RANDOM_SEED=" << options.seed << " COMX_RANDOM_OPERATIONS=" << options.operations
         << " COMX_RANDOM_PROCESSORS=" << options.processors << " tests/random/random_operations_tests";
    return line.str();
}
