#include "tests/random/random_operations.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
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

// Requests whose bytes are checked against the handset's, and the others.
enum class Kind { Read, Write, Flush, Control };

// Bytes the port may take out of or put into the data on its own: the XON and XOFF characters
// (set to 0xFE and 0xFF) it sends and swallows, its error and break characters (0xFF), the
// immediate and xoff-counter characters this program sends (0xFF) and the NULs it strips. They
// are left out on both sides before the bytes are compared; written data never holds them.
bool Special(uint8_t byte) { return byte == 0x00 || byte == 0xFE || byte == 0xFF; }

std::vector<uint8_t> WithoutSpecial(std::vector<uint8_t> bytes) {
    bytes.erase(std::remove_if(bytes.begin(), bytes.end(), Special), bytes.end());
    return bytes;
}

// A request sent on a port, with what it needs to be checked once done.
struct Sent {
    Kind kind;
    const char* name;
    // The statuses the driver may complete it with.
    std::vector<NTSTATUS> allowed;
    std::shared_ptr<Request> request;
    std::vector<uint8_t> buffer;  // a read's landing place, a write's bytes, a control's input
    std::vector<uint8_t> output;
    // Reads of one segment follow each other in the device's stream without a gap, unless the
    // receive buffer overflowed in their session.
    uint64_t segment = 0;
    uint64_t session = 0;
    // Writes of one write segment reach the handset in order; the segment ends where a close,
    // stop or unplug may drop the rest of it.
    uint64_t writeSegment = 0;
    // For a read still waiting when a purge emptied the receive buffer, the buffer's size: the
    // bytes it held were not yet the read's, so up to that many may be missing before it.
    size_t clearedBefore = 0;
};

const std::vector<NTSTATUS> kTransferStatuses = {STATUS_SUCCESS, STATUS_TIMEOUT, STATUS_CANCELLED, STATUS_DELETE_PENDING};
const std::vector<NTSTATUS> kFlushStatuses = {STATUS_SUCCESS, STATUS_CANCELLED, STATUS_DELETE_PENDING};
// A control request may also find its input wrong or the output too small; a resize may find no
// memory for the new buffer; a wait, an immediate character or an xoff counter ends as its own
// rules say.
const std::vector<NTSTATUS> kControlStatuses = {
    STATUS_SUCCESS,          STATUS_CANCELLED,           STATUS_DELETE_PENDING,         STATUS_INVALID_PARAMETER,
    STATUS_BUFFER_TOO_SMALL, STATUS_INVALID_DEVICE_REQUEST, STATUS_INSUFFICIENT_RESOURCES, STATUS_TIMEOUT,
    STATUS_SERIAL_COUNTER_TIMEOUT, STATUS_SERIAL_MORE_WRITES,
    // the I/O manager's own answer to a file-information buffer short of its class's record
    STATUS_INFO_LENGTH_MISMATCH};

// Bytes reads returned one after another, and how many bytes the device sent before them may
// be missing: any number at the start of a segment (a close, stop, sleep or unplug dropped what
// the port held), up to the receive buffer's size before a read that waited through a purge's
// clear, the lengths of the cancelled reads between (a cancelled read drops what it had taken). `exact`: nothing else was
// lost in its session, else any byte may be (a full receive buffer, a line error).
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

// Whether `received[at, end)` holds, in order, bytes of `writes` and nothing else: what a segment
// that lost bytes anywhere must hold.
bool WithGaps(const std::vector<uint8_t>& received, size_t at, size_t end, const std::vector<const Sent*>& writes) {
    for (const Sent* write : writes) {
        for (uint8_t byte : write->buffer) {
            if (at < end && received[at] == byte) ++at;
        }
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
            {1, "set chars", &Run::SetChars},
            {1, "set handflow", &Run::SetHandflow},
            {1, "set queue size", &Run::SetQueueSize},
            {1, "set line", &Run::SetLine},
            {3, "simple control", &Run::SimpleControl},
            {2, "wait on mask", &Run::WaitOnMask},
            {1, "immediate char", &Run::ImmediateChar},
            {1, "xoff counter", &Run::XoffCounter},
            {1, "file information", &Run::FileInformation},
            {2, "purge", &Run::Purge},
            {1, "clear stats", &Run::ClearStats},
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
        writeSegmentEnds_[writeSegment_] = WithoutSpecial(handset_->Received()).size();
        if (trace_) {
            std::fprintf(stderr, "  write segment %llu ends at %zu\n", static_cast<unsigned long long>(writeSegment_),
                         writeSegmentEnds_[writeSegment_]);
        }
        ++writeSegment_;
    }

    void Trace(const char* what) {
        if (!trace_) return;
        std::fprintf(stderr, "%llu: %s (the handset took %zu, gave %zu; hold %lx, %lu queued)\n",
                     static_cast<unsigned long long>(result_.operations), what,
                     handset_ != nullptr ? WithoutSpecial(handset_->Received()).size() : 0,
                     handset_ != nullptr ? WithoutSpecial(handset_->SentToHost()).size() : 0,
                     port_ != nullptr ? static_cast<unsigned long>(Port()->TxHoldReasons) : 0,
                     port_ != nullptr ? static_cast<unsigned long>(Port()->QueuedCharCount) : 0);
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
        portNarrow_ = false;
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
        if (portNarrow_) narrowSessions_.insert(session_);
        // The port keeps its handshake from one open to the next: with DSR sensitivity left on,
        // this session drops the bytes received while DSR is low too (a power-up's pulse of DTR
        // lowers a loopback handset's DSR).
        if (DsrSensitive()) MarkLossy();
        Control("set chars", IOCTL_SERIAL_SET_CHARS, Bytes(Chars()), 0);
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
        Control("set timeouts", IOCTL_SERIAL_SET_TIMEOUTS, Bytes(timeouts), 0);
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

    // Sends a request: `buffer` is a read's landing place, a write's bytes or a control's input,
    // `output` a control's output.
    Sent* Send(Kind kind, const char* name, const std::vector<NTSTATUS>& allowed, std::vector<uint8_t> buffer,
               const emu::io::RequestSpec& control = {}, size_t output = 0) {
        auto sent = std::make_unique<Sent>(Sent{kind, name, allowed, nullptr, std::move(buffer), {}, segment_, session_,
                                                writeSegment_});
        sent->output.resize(output);
        const ULONG length = static_cast<ULONG>(sent->buffer.size());
        FoldPlan(length);
        switch (kind) {
        case Kind::Read:
            sent->request = file_->Start(emu::io::ReadRequest(sent->buffer.data(), length));
            break;
        case Kind::Write:
            if (stallOutArmed_) lossyWriteSegments_.insert(writeSegment_);
            stallOutArmed_ = false;
            sent->request = file_->Start(emu::io::WriteRequest(sent->buffer.data(), length));
            break;
        case Kind::Flush:
            sent->request = file_->Start(emu::io::FlushRequest());
            break;
        case Kind::Control: {
            emu::io::RequestSpec withBuffers = control;
            withBuffers.input = sent->buffer.data();
            withBuffers.inputLength = length;
            withBuffers.output = sent->output.data();
            withBuffers.outputLength = static_cast<ULONG>(sent->output.size());
            sent->request = file_->Start(withBuffers);
            break;
        }
        }
        ++result_.requests;
        sent_.push_back(std::move(sent));
        return sent_.back().get();
    }

    template <typename Input>
    static std::vector<uint8_t> Bytes(const Input& input) {
        const auto* first = reinterpret_cast<const uint8_t*>(&input);
        return std::vector<uint8_t>(first, first + sizeof(input));
    }

    // A device control; `wait`: as a program's synchronous call.
    Sent* Control(const char* name, ULONG code, std::vector<uint8_t> input, size_t output, bool wait = true) {
        Sent* sent = Send(Kind::Control, name, kControlStatuses, std::move(input),
                          emu::io::DeviceControlRequest(code, nullptr, 0, nullptr, 0), output);
        if (wait) {
            // Long enough for any line rate and timeout this program sets; a request still in the
            // driver then is stuck.
            LARGE_INTEGER bound;
            bound.QuadPart = -60 * 1000 * kMs;
            if (sent->request->Wait(&bound) != STATUS_SUCCESS) Fail(std::string("a ") + name + " never completed");
        }
        return sent;
    }

    bool Succeeded(const Sent* sent) const {
        return sent->request->Done() && sent->request->Result().Status == STATUS_SUCCESS;
    }

    void StartRead() {
        ChooseTimeouts();
        Send(Kind::Read, "read", kTransferStatuses, std::vector<uint8_t>(Length()));
    }

    void StartWrite() {
        ChooseTimeouts();
        std::vector<uint8_t> bytes(Length());
        for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(1 + random_() % 0xFD);
        Send(Kind::Write, "write", kTransferStatuses, std::move(bytes));
    }

    // The characters the comparison leaves out, set at every open and kept by every later change.
    SERIAL_CHARS Chars() {
        SERIAL_CHARS chars{};
        chars.EofChar = static_cast<UCHAR>(random_());
        chars.ErrorChar = 0xFF;
        chars.BreakChar = 0xFF;
        chars.EventChar = static_cast<UCHAR>(random_());
        chars.XonChar = 0xFE;
        chars.XoffChar = 0xFF;
        return chars;
    }

    void SetChars() {
        SERIAL_CHARS chars = Chars();
        if (OneIn(8)) chars.XonChar = chars.XoffChar;  // refused: the two must differ
        Control("set chars", IOCTL_SERIAL_SET_CHARS, Bytes(chars), 0);
    }

    void SetHandflow() {
        static const ULONG kControl[] = {SERIAL_DTR_CONTROL, SERIAL_DTR_HANDSHAKE, SERIAL_CTS_HANDSHAKE,
                                         SERIAL_DSR_HANDSHAKE, SERIAL_DCD_HANDSHAKE, SERIAL_DSR_SENSITIVITY,
                                         SERIAL_ERROR_ABORT};
        static const ULONG kReplace[] = {SERIAL_AUTO_TRANSMIT, SERIAL_AUTO_RECEIVE, SERIAL_ERROR_CHAR,
                                         SERIAL_NULL_STRIPPING, SERIAL_BREAK_CHAR, SERIAL_RTS_CONTROL,
                                         SERIAL_RTS_HANDSHAKE, SERIAL_XOFF_CONTINUE};
        SERIAL_HANDFLOW handflow{};
        for (ULONG bit : kControl) {
            if (OneIn(4)) handflow.ControlHandShake |= bit;
        }
        for (ULONG bit : kReplace) {
            if (OneIn(4)) handflow.FlowReplace |= bit;
        }
        handflow.XonLimit = static_cast<LONG>(Below(2048));
        handflow.XoffLimit = static_cast<LONG>(Below(2048));
        if (OneIn(10)) handflow.ControlHandShake |= 0x100;  // refused: not a handshake bit
        if (OneIn(10)) handflow.XonLimit = -1;
        const Sent* sent = Control("set handflow", IOCTL_SERIAL_SET_HANDFLOW, Bytes(handflow), 0);
        // Received bytes are dropped while DSR is low.
        if (Succeeded(sent) && (handflow.ControlHandShake & SERIAL_DSR_SENSITIVITY)) MarkLossy();
    }

    void SetQueueSize() {
        static const ULONG kSizes[] = {0, 16, 1024, 4096, 20000, 65536, 1u << 20, 0x7FFFFFFF};
        const SERIAL_QUEUE_SIZE size{kSizes[Below(std::size(kSizes))], kSizes[Below(std::size(kSizes))]};
        // Queued behind the reads, as a resize must wait for them to be done with the buffer.
        Control("set queue size", IOCTL_SERIAL_SET_QUEUE_SIZE, Bytes(size), 0, false);
    }

    void SetLine() {
        if (OneIn(2)) {
            static const ULONG kRates[] = {0, 75, 300, 9600, 19200, 115200, 230400, 921600, 123457};
            const SERIAL_BAUD_RATE rate{kRates[Below(std::size(kRates))]};
            Control("set baud rate", IOCTL_SERIAL_SET_BAUD_RATE, Bytes(rate), 0);
            return;
        }
        const SERIAL_LINE_CONTROL line{static_cast<UCHAR>(Below(4)), static_cast<UCHAR>(Below(6)),
                                       static_cast<UCHAR>(4 + Below(6))};
        const Sent* sent = Control("set line control", IOCTL_SERIAL_SET_LINE_CONTROL, Bytes(line), 0);
        // Fewer data bits: received bytes keep only those, so their values are not compared while
        // the port keeps the setting, across closes too.
        if (Succeeded(sent)) {
            portNarrow_ = line.WordLength < 8;
            if (portNarrow_) narrowSessions_.insert(session_);
        }
    }

    // The requests without input, and the ones that only report, with outputs of every size.
    void SimpleControl() {
        struct Simple {
            const char* name;
            ULONG code;
            size_t output;
        };
        static const Simple kSimple[] = {
            {"set break on", IOCTL_SERIAL_SET_BREAK_ON, 0},
            {"set break off", IOCTL_SERIAL_SET_BREAK_OFF, 0},
            {"set DTR", IOCTL_SERIAL_SET_DTR, 0},
            {"clear DTR", IOCTL_SERIAL_CLR_DTR, 0},
            {"set RTS", IOCTL_SERIAL_SET_RTS, 0},
            {"clear RTS", IOCTL_SERIAL_CLR_RTS, 0},
            {"set XOFF", IOCTL_SERIAL_SET_XOFF, 0},
            {"set XON", IOCTL_SERIAL_SET_XON, 0},
            {"reset device", IOCTL_SERIAL_RESET_DEVICE, 0},
            {"get baud rate", IOCTL_SERIAL_GET_BAUD_RATE, sizeof(SERIAL_BAUD_RATE)},
            {"get line control", IOCTL_SERIAL_GET_LINE_CONTROL, sizeof(SERIAL_LINE_CONTROL)},
            {"get timeouts", IOCTL_SERIAL_GET_TIMEOUTS, sizeof(SERIAL_TIMEOUTS)},
            {"get chars", IOCTL_SERIAL_GET_CHARS, sizeof(SERIAL_CHARS)},
            {"get handflow", IOCTL_SERIAL_GET_HANDFLOW, sizeof(SERIAL_HANDFLOW)},
            {"get wait mask", IOCTL_SERIAL_GET_WAIT_MASK, sizeof(ULONG)},
            {"get modem status", IOCTL_SERIAL_GET_MODEMSTATUS, sizeof(ULONG)},
            {"get comm status", IOCTL_SERIAL_GET_COMMSTATUS, sizeof(SERIAL_STATUS)},
            {"get properties", IOCTL_SERIAL_GET_PROPERTIES, sizeof(SERIAL_COMMPROP)},
            {"get DTR and RTS", IOCTL_SERIAL_GET_DTRRTS, sizeof(ULONG)},
            {"config size", IOCTL_SERIAL_CONFIG_SIZE, sizeof(ULONG)},
            {"get stats", IOCTL_SERIAL_GET_STATS, sizeof(SERIALPERF_STATS)},
            {"get modem control", IOCTL_SERIAL_GET_MODEM_CONTROL, sizeof(ULONG)},
            {"unknown serial request", SERIAL_IOCTL(40), 16},
            {"another device type's request", CTL_CODE(FILE_DEVICE_USB, 7, METHOD_BUFFERED, FILE_ANY_ACCESS), 16},
        };
        const Simple& simple = kSimple[Below(std::size(kSimple))];
        size_t output = simple.output;
        switch (Below(6)) {
        case 0:
            output = 0;
            break;
        case 1:
            if (output != 0) --output;
            break;
        case 2:
            output += 8;
            break;
        default:
            break;
        }
        Control(simple.name, simple.code, {}, output);
    }

    void WaitOnMask() {
        if (OneIn(3)) {
            ULONG mask = static_cast<ULONG>(Below(0x2000));
            if (OneIn(10)) mask |= 0x4000;  // refused: not an event
            Control("set wait mask", IOCTL_SERIAL_SET_WAIT_MASK, Bytes(mask), 0);
            return;
        }
        Control("wait on mask", IOCTL_SERIAL_WAIT_ON_MASK, {}, OneIn(8) ? 2 : sizeof(ULONG), false);
    }

    void ImmediateChar() { Control("immediate char", IOCTL_SERIAL_IMMEDIATE_CHAR, {0xFF}, 0, false); }

    void XoffCounter() {
        const SERIAL_XOFF_COUNTER counter{static_cast<ULONG>(Below(100)), static_cast<LONG>(Below(60)) - 5, 0xFF};
        Control("xoff counter", IOCTL_SERIAL_XOFF_COUNTER, Bytes(counter), 0, false);
    }

    void FileInformation() {
        if (OneIn(2)) {
            static const FILE_INFORMATION_CLASS kClasses[] = {FileStandardInformation, FilePositionInformation,
                                                              FileBasicInformation};
            Send(Kind::Control, "query information", kControlStatuses, {},
                 emu::io::QueryInformationRequest(kClasses[Below(std::size(kClasses))], nullptr, 0),
                 Below(3) == 0 ? 4 : 64);
            return;
        }
        static const FILE_INFORMATION_CLASS kClasses[] = {FileEndOfFileInformation, FileAllocationInformation,
                                                          FilePositionInformation};
        Send(Kind::Control, "set information", kControlStatuses, std::vector<uint8_t>(8),
             emu::io::SetInformationRequest(kClasses[Below(std::size(kClasses))], nullptr, 0));
    }

    // A purge: what it aborts ends cancelled, what it clears may be lost, and so may the bytes
    // of the bulk OUT transfer it aborts.
    void Purge() {
        static const ULONG kFlags[] = {SERIAL_PURGE_RXCLEAR,
                                       SERIAL_PURGE_RXABORT,
                                       SERIAL_PURGE_RXABORT | SERIAL_PURGE_RXCLEAR,
                                       SERIAL_PURGE_TXABORT,
                                       SERIAL_PURGE_TXABORT | SERIAL_PURGE_TXCLEAR,
                                       SERIAL_PURGE_TXABORT | SERIAL_PURGE_TXCLEAR | SERIAL_PURGE_RXABORT |
                                           SERIAL_PURGE_RXCLEAR,
                                       0,
                                       0x10};
        const ULONG flags = kFlags[Below(std::size(kFlags))];
        if (trace_) std::fprintf(stderr, "  flags %lx\n", static_cast<unsigned long>(flags));
        std::vector<Sent*> waiting;
        for (const auto& read : sent_) {
            if (read->kind == Kind::Read && !read->request->Done()) waiting.push_back(read.get());
        }
        const Sent* sent = Control("purge", IOCTL_SERIAL_PURGE, Bytes(flags), 0);
        if (!Succeeded(sent)) return;
        // The aborted bulk OUT transfer takes its bytes with it and the cleared ring its own, but
        // the bytes the transmit thread took just before go out after the purge: the writes' bytes
        // keep their order, with gaps.
        if (flags & (SERIAL_PURGE_TXABORT | SERIAL_PURGE_TXCLEAR)) lossyWriteSegments_.insert(writeSegment_);
        if (flags & SERIAL_PURGE_RXCLEAR) {
            ++segment_;
            const KIRQL irql = AcquireSpinLockForIrql(&Port()->ServiceLock);
            const size_t size = Port()->RxBufferSize;
            ReleaseSpinLockForIrql(&Port()->ServiceLock, irql);
            for (Sent* read : waiting) read->clearedBefore = size;
        }
    }

    void ClearStats() {
        NoteOverruns();
        Control("clear stats", IOCTL_SERIAL_CLEAR_STATS, {}, 0);
    }

    void StartFlush() { Send(Kind::Flush, "flush", kFlushStatuses, {}); }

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

    bool DsrSensitive() {
        const KIRQL irql = AcquireSpinLockForIrql(&Port()->ServiceLock);
        const bool sensitive = (Port()->Handflow.ControlHandShake & SERIAL_DSR_SENSITIVITY) != 0;
        ReleaseSpinLockForIrql(&Port()->ServiceLock, irql);
        return sensitive;
    }

    void MarkLossy() {
        overrunsAllowed_ = true;
        overflowedSessions_.push_back(session_);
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
                Fail(std::string("a ") + sent->name + " is still in the driver after the close");
                return;
            }
        }
        ++segment_;
        CheckCounts();
    }

    // With no handle open and nothing in flight, the port's counts stand where they start. (A
    // class request sent on its own may still be on the bus; the removal waits for it.)
    void CheckCounts() {
        if (port_ == nullptr || !started_) return;
        const LONG pending = InterlockedCompareExchange(&Port()->PendingCount, 0, 0);
        const LONG deferred = InterlockedCompareExchange(&Port()->DeferredCount, 0, 0);
        if (deferred != 1) Fail("DeferredCount " + std::to_string(deferred) + " with the port closed");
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
            // The stalled bulk OUT transfer's bytes are gone: in a write now in flight, or in
            // the next one.
            if (endpoint == emu::handset::kBulkOutEndpoint) {
                lossyWriteSegments_.insert(writeSegment_);
                stallOutArmed_ = true;
            }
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
                Fail(std::string("a ") + sent->name + " is still in the driver after the unplug");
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
        lossyWriteSegments_.clear();
        stallOutArmed_ = false;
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

    // For a failing seed under COMX_RANDOM_TRACE: each write, what it reports and how far the
    // handset's bytes agree with it at its place.
    void DumpWrites(const std::vector<uint8_t>& received, size_t at, const std::vector<const Sent*>& writes) const {
        for (const Sent* write : writes) {
            const IO_STATUS_BLOCK result = write->request->Result();
            size_t same = 0;
            while (same < write->buffer.size() && at + same < received.size() && received[at + same] == write->buffer[same]) {
                ++same;
            }
            std::fprintf(stderr, "write at %zu, segment %llu%s: %zu bytes, status %lx, %lu reported, %zu agree\n", at,
                         static_cast<unsigned long long>(write->writeSegment),
                         lossyWriteSegments_.count(write->writeSegment) != 0 ? " (lossy)" : "", write->buffer.size(),
                         static_cast<unsigned long>(result.Status), static_cast<unsigned long>(result.Information), same);
            if (same < result.Information) {
                std::fprintf(stderr, "  handset:");
                for (size_t i = at + same; i < at + same + 8 && i < received.size(); ++i) std::fprintf(stderr, " %02x", received[i]);
                std::fprintf(stderr, "\n  write:  ");
                for (size_t i = same; i < same + 8 && i < write->buffer.size(); ++i) std::fprintf(stderr, " %02x", write->buffer[i]);
                std::fprintf(stderr, "\n");
                const auto found = std::search(received.begin(), received.end(), write->buffer.begin() + same, write->buffer.begin() + std::min(write->buffer.size(), same + 8));
                std::fprintf(stderr, "  the rest at %td\n", found - received.begin());
            }
            at += result.Information;
        }
        for (const auto& [segment, end] : writeSegmentEnds_) {
            std::fprintf(stderr, "segment %llu ends at %zu\n", static_cast<unsigned long long>(segment), end);
        }
        std::fprintf(stderr, "handset took %zu\n", received.size());
    }

    // What the handset took and gave against what the requests say they moved.
    void CheckHandset() {
        std::vector<const Sent*> writes;
        std::vector<ReadRun> runs;
        uint64_t lastSegment = UINT64_MAX;
        size_t gap = 0;
        for (const auto& sent : sent_) {
            if (!sent->request->Done()) {
                Fail(std::string("a ") + sent->name + " never completed");
                return;
            }
            const IO_STATUS_BLOCK result = sent->request->Result();
            Fold(static_cast<uint64_t>(result.Status));
            Fold(result.Information);
            if (std::find(sent->allowed.begin(), sent->allowed.end(), result.Status) == sent->allowed.end()) {
                Fail(std::string("a ") + sent->name + " completed with " + std::to_string(result.Status));
                return;
            }
            const size_t room = sent->kind == Kind::Control ? sent->output.size() : sent->buffer.size();
            if (result.Information > room) {
                Fail(std::string("a ") + sent->name + " with room for " + std::to_string(room) + " bytes says it moved " +
                     std::to_string(result.Information) + ", status " + std::to_string(result.Status));
                return;
            }
            const auto end = sent->buffer.begin() + static_cast<std::ptrdiff_t>(result.Information);
            if (sent->kind == Kind::Write) {
                writes.push_back(sent.get());
                result_.bytesWritten += result.Information;
            } else if (sent->kind == Kind::Read && narrowSessions_.count(sent->session) != 0) {
                result_.bytesRead += result.Information;
                gap = SIZE_MAX;
            } else if (sent->kind == Kind::Read) {
                if (sent->segment != lastSegment) {
                    gap = SIZE_MAX;
                    lastSegment = sent->segment;
                }
                if (gap != SIZE_MAX) gap += sent->clearedBefore;
                const bool exact = std::find(overflowedSessions_.begin(), overflowedSessions_.end(), sent->session) ==
                                   overflowedSessions_.end();
                if (result.Status == STATUS_CANCELLED || result.Status == STATUS_DELETE_PENDING) {
                    if (gap != SIZE_MAX) gap += sent->buffer.size();
                } else if (result.Information != 0) {
                    if (runs.empty() || gap != 0 || runs.back().exact != exact) runs.push_back(ReadRun{{}, gap, exact});
                    const std::vector<uint8_t> bytes = WithoutSpecial(std::vector<uint8_t>(sent->buffer.begin(), end));
                    runs.back().bytes.insert(runs.back().bytes.end(), bytes.begin(), bytes.end());
                    gap = 0;
                }
                result_.bytesRead += result.Information;
                for (auto byte = sent->buffer.begin(); byte != end; ++byte) Fold(*byte);
            }
        }
        const std::vector<uint8_t> received = WithoutSpecial(handset_->Received());
        size_t at = receivedChecked_;
        bool matched = true;
        for (size_t first = 0; first < writes.size() && matched;) {
            size_t last = first;
            while (last < writes.size() && writes[last]->writeSegment == writes[first]->writeSegment) ++last;
            const std::vector<const Sent*> group(writes.begin() + static_cast<std::ptrdiff_t>(first),
                                                 writes.begin() + static_cast<std::ptrdiff_t>(last));
            const uint64_t segment = writes[first]->writeSegment;
            // Bytes that came while no write was in the driver belong to none.
            auto before = writeSegmentEnds_.find(segment - 1);
            if (before != writeSegmentEnds_.end() && before->second > at) {
                Fail("the handset took " + std::to_string(before->second - at) +
                     " bytes no write sent, before write segment " + std::to_string(segment));
                return;
            }
            auto snapshot = writeSegmentEnds_.find(segment);
            const size_t end = snapshot != writeSegmentEnds_.end() ? snapshot->second : received.size();
            if (end < at || end > received.size()) {
                matched = false;
            } else if (lossyWriteSegments_.count(segment) != 0) {
                matched = WithGaps(received, at, end, group);
            } else {
                matched = MatchWrites(received, end, group, 0, at);
            }
            if (!matched) {
                if (trace_) DumpWrites(received, at, group);
                Fail("the handset's bytes " + std::to_string(at) + " to " + std::to_string(end) +
                     " are not what the writes of write segment " + std::to_string(segment) + " say they sent");
                return;
            }
            if (end > at) at = end;
            first = last;
        }
        if (at != received.size()) {
            Fail("the handset took " + std::to_string(received.size() - at) + " bytes after the last write segment");
            return;
        }
        const std::vector<uint8_t> stream = WithoutSpecial(handset_->SentToHost());
        if (!MatchReads(stream, runs, 0, sentChecked_)) {
            if (trace_) {
                size_t at = sentChecked_;
                for (const ReadRun& run : runs) {
                    const auto found = std::search(stream.begin() + static_cast<std::ptrdiff_t>(at), stream.end(),
                                                   run.bytes.begin(), run.bytes.end());
                    std::fprintf(stderr, "read run of %zu bytes, gap %zd, %s: at %td from %zu\n", run.bytes.size(),
                                 run.gap == SIZE_MAX ? -1 : static_cast<ssize_t>(run.gap), run.exact ? "exact" : "lossy",
                                 found - stream.begin(), at);
                    if (found != stream.end()) at = static_cast<size_t>(found - stream.begin()) + run.bytes.size();
                    size_t common = 0;
                    size_t where = 0;
                    for (size_t start = 0; start < stream.size(); ++start) {
                        size_t n = 0;
                        while (n < run.bytes.size() && start + n < stream.size() && stream[start + n] == run.bytes[n]) ++n;
                        if (n > common) {
                            common = n;
                            where = start;
                        }
                    }
                    const std::vector<uint8_t> took = handset_->Received();
                    const auto inWrites = std::search(took.begin(), took.end(), run.bytes.begin(), run.bytes.begin() + std::min<size_t>(run.bytes.size(), 6));
                    std::fprintf(stderr, "  in what the handset took: %td of %zu\n", inWrites - took.begin(), took.size());
                    std::fprintf(stderr, "  longest agreement: %zu bytes at %zu of %zu;", common, where, stream.size());
                    for (size_t i = common; i < common + 12 && i < run.bytes.size(); ++i) std::fprintf(stderr, " %02x", run.bytes[i]);
                    std::fprintf(stderr, " / stream:");
                    for (size_t i = where + common; i < where + common + 12 && i < stream.size(); ++i) std::fprintf(stderr, " %02x", stream[i]);
                    std::fprintf(stderr, "\n");
                    if (common < run.bytes.size()) {
                        const auto odd = run.bytes.begin() + static_cast<std::ptrdiff_t>(common);
                        const auto oddEnd = odd + static_cast<std::ptrdiff_t>(std::min<size_t>(8, run.bytes.size() - common));
                        const auto places = [&](const char* where, const std::vector<uint8_t>& bytes) {
                            std::fprintf(stderr, "%s", where);
                            for (auto hit = std::search(bytes.begin(), bytes.end(), odd, oddEnd); hit != bytes.end();
                                 hit = std::search(hit + 1, bytes.end(), odd, oddEnd)) {
                                std::fprintf(stderr, " %td", hit - bytes.begin());
                            }
                        };
                        places("  the bytes after the agreement are in the stream at:", stream);
                        places("; in what the handset took at:", took);
                        std::fprintf(stderr, "\n");
                    }
                }
            }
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
    // Write segments in which a stalled bulk OUT transfer may have lost bytes anywhere, and whether
    // the stall waits for the next write still.
    std::set<uint64_t> lossyWriteSegments_;
    // Sessions that received with fewer than 8 data bits at some time.
    std::set<uint64_t> narrowSessions_;
    bool portNarrow_ = false;
    bool stallOutArmed_ = false;
    // Where the handset's received bytes stood when each write segment ended.
    std::map<uint64_t, size_t> writeSegmentEnds_;
    LONG baselinePending_ = 0;
    const bool trace_ = std::getenv("COMX_RANDOM_TRACE") != nullptr;
    // What the handset took and sent while earlier ports of it were there, checked already (less
    // the special bytes).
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
