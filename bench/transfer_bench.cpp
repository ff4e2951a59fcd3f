// Throughput of an open port's USB side on the emulated machine: a fixed amount received from a
// source handset, transmitted to a sink handset, or both at once through the loopback handset, at
// full and high speed, at a 1 ms clock tick and at Windows' default 15.625 ms one. Each direction
// reports its rate in bytes per second of virtual time (from its first transfer's submission to
// its last data transfer's completion, so the 100 ms wait before reading starts is left out), that
// rate as a share of its bound and of a second reference, and the real time it took per MB.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "driver/driver_state.h"
#include "driver/port_extension.h"
#include "emu/handset/handset.h"
#include "emu/handset/loopback.h"
#include "emu/handset/source_sink.h"
#include "emu/io/device_objects.h"
#include "emu/io/driver_loader.h"
#include "emu/kernel/machine.h"
#include "emu/pnp/device_arrival.h"
#include "emu/usb/bus_timing.h"
#include "emu/usb/usb_bus.h"
#include "emu/verifier/verifier.h"
#include "serial/irql_spin_lock.h"
#include "serial/line_state_bits.h"
#include "serial/status_services.h"
#include "serial/transmit_service.h"
#include "tests/driver/driver_harness.h"
#include "tests/support/open_port.h"
#include "tests/usb/virtual_time.h"
#include "usb/uart_bridge.h"
#include "usb/usb_configuration.h"

namespace {

using emu::handset::kBulkInEndpoint;
using emu::handset::kBulkOutEndpoint;
using emu::usb::Speed;

constexpr uint64_t kMoved = 1 << 20;        // bytes each direction moves
constexpr double kUnitsPerSecond = 1e7;     // 100-ns units
constexpr double kMegabyte = 1e6;
constexpr int64_t kDefaultWindowsTick = 156250;  // 15.625 ms
constexpr uint64_t kUnlimitedRate = 1000000000;  // a source the bus, not its rate, holds back
constexpr ULONG kPortBufferSize = 0x10000;
constexpr int64_t kGiveUpAfter = 120 * 1000 * kMs;
constexpr double kTxPoll = 3e-3;  // seconds between a transfer's end and the next polled pass

enum class Direction { Receive, Transmit, Both };

uint16_t PacketSize(Speed speed) { return speed == Speed::Full ? 64 : 512; }

// Seconds the bus takes to carry one transfer of `bytes` that starts at a frame boundary.
double BusSeconds(Speed speed, size_t bytes) {
    emu::usb::BusTiming timing(speed);
    return static_cast<double>(timing.Reserve(0, emu::usb::BusTiming::PacketsFor(bytes, PacketSize(speed)))) /
           kUnitsPerSecond;
}

// Bytes per second the bus carries at most: the bulk packets one frame holds.
double BusRate(Speed speed) {
    emu::usb::BusTiming timing(speed);
    uint32_t packets = 0;
    while (timing.Reserve(0, 1) == timing.FrameLength()) ++packets;
    return packets * PacketSize(speed) * kUnitsPerSecond / static_cast<double>(timing.FrameLength());
}

// One 4096-byte bulk IN transfer at a time, each resubmitted as the last one ends.
double ReceiveBound(Speed speed) { return RxTransferSize / BusSeconds(speed, RxTransferSize); }
// A pass of at most 1024 bytes, the next one polled 3 ms after its transfer ends.
double TransmitBound(Speed speed) { return TxTransferSize / (kTxPoll + BusSeconds(speed, TxTransferSize)); }
double TransmitPollOnly() { return TxTransferSize / kTxPoll; }

struct Rate {
    uint64_t bytes = 0;
    int64_t first = -1;  // first submission, uptime
    int64_t last = -1;   // last completion that carried data, uptime
    double PerSecond() const { return last > first ? bytes * kUnitsPerSecond / static_cast<double>(last - first) : 0; }
};

Rate RateOn(const std::vector<emu::usb::UrbRecord>& records, uint8_t endpoint) {
    Rate rate;
    for (const emu::usb::UrbRecord& record : records) {
        if (record.function != URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER || record.endpoint != endpoint) continue;
        if (rate.first < 0) rate.first = record.submitted;
        if (record.transferred != 0) {
            rate.bytes += record.transferred;
            rate.last = std::max(rate.last, record.completed);
        }
    }
    return rate;
}

std::vector<UCHAR> Counting(size_t length) {
    std::vector<UCHAR> bytes(length);
    for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<UCHAR>(i % 251);
    return bytes;
}

// A booted machine with the driver loaded and one open port on a handset of the given behaviour.
class OpenHandsetPort {
public:
    OpenHandsetPort(int64_t tick, Speed speed, std::shared_ptr<emu::handset::HandsetBehaviour> behaviour)
        : machine_(emu::MachineOptions{.tick = tick}), rxBuffer_(kPortBufferSize) {
        error_ = Open(speed, std::move(behaviour));
        opened_ = error_.empty();
    }

    ~OpenHandsetPort() {
        // A close that leaves the notification reader's reference out fails the verifier's
        // leak check at the port's deletion.
        if (opened_) CloseUsbSide(Port());
        if (port_ != nullptr) {
            machine_.Settle();
            DeletePort(port_);
        }
        if (driver_ != nullptr) emu::io::UnloadDriver(driver_);
    }

    PortExtension* Port() const { return static_cast<PortExtension*>(port_->DeviceExtension); }
    bool Opened() const { return opened_; }
    const std::string& Error() const { return error_; }
    std::vector<emu::usb::UrbRecord> Requests() const { return device_->Requests(); }
    int64_t Now() const { return machine_.Uptime(); }

private:
    // What failed, or "" once the port is open.
    std::string Open(Speed speed, std::shared_ptr<emu::handset::HandsetBehaviour> behaviour) {
        if (emu::io::LoadDriver(DriverEntry, ServiceKey, &driver_) != STATUS_SUCCESS) return "driver load";
        emu::handset::HandsetOptions options;
        options.speed = speed;
        handset_ = std::make_shared<emu::handset::Handset>(options);
        handset_->SetBehaviour(std::move(behaviour));
        device_ = bus_.Plug(handset_, speed);
        if (device_ == nullptr) return "enumeration";
        if (emu::pnp::AddDevice(driver_, device_->Pdo()) != STATUS_SUCCESS) return "AddDevice";
        port_ = emu::io::TopOfStack(device_->Pdo());
        if (port_ == device_->Pdo()) {
            port_ = nullptr;
            return "no port device";
        }
        if (ConfigureDevice(port_) != STATUS_SUCCESS) return "ConfigureDevice";
        if (OpenUsbSide(Port(), rxBuffer_.data(), kPortBufferSize) != STATUS_SUCCESS) return "StartBridge";
        return "";
    }

    emu::Machine machine_;
    emu::usb::UsbBus bus_;
    PDRIVER_OBJECT driver_ = nullptr;
    std::shared_ptr<emu::handset::Handset> handset_;
    std::shared_ptr<emu::usb::UsbDevice> device_;
    PDEVICE_OBJECT port_ = nullptr;
    std::vector<UCHAR> rxBuffer_;
    bool opened_ = false;
    std::string error_;
};

// Takes every byte out of the port buffer, as a read does, then, as the read side does once the
// buffer has drained to XonLimit, lifts the RTS receive hold that the XOFF threshold set: raising
// RTS has the service routine drain the receive ring again and restart a paused bulk IN reader.
uint64_t ReadPortBuffer(PortExtension* port) {
    const uint64_t taken = TakePortBuffer(port).size();
    const KIRQL irql = AcquireSpinLockForIrql(&port->ServiceLock);
    const bool release = (port->RxHoldReasons & RxHoldRts) != 0 &&
                         port->RxBufferCount <= static_cast<ULONG>(port->Handflow.XonLimit);
    if (release) port->RxHoldReasons &= ~RxHoldRts;
    ReleaseSpinLockForIrql(&port->ServiceLock, irql);
    if (release) RaiseRts(port);
    return taken;
}

// Moves kMoved bytes in the case's directions, as an application would: the test thread wakes
// every millisecond (a tick, at the longer tick), reads what the port buffer holds and hands the
// transmit ring what fits, a pass of the service routine at a time, until the bytes are home: in
// the port buffer, or taken by the sink. Returns whether they all arrived in time.
bool Move(OpenHandsetPort& port, Direction direction, const emu::handset::SourceSink* sink) {
    const bool receiving = direction != Direction::Transmit;
    const bool transmitting = direction != Direction::Receive;
    const std::vector<UCHAR> sent = Counting(transmitting ? kMoved : 0);
    const int64_t limit = port.Now() + kGiveUpAfter;
    uint64_t received = 0;
    uint64_t queued = 0;
    const auto home = [&] { return receiving ? received == kMoved : sink->Sunk() == kMoved; };
    while (!home()) {
        if (port.Now() >= limit) return false;
        while (transmitting && queued < kMoved) {
            const ULONG chunk = static_cast<ULONG>(std::min<uint64_t>(TransmitPassBytesMax, kMoved - queued));
            const ULONG accepted = QueueTransmitBytes(port.Port(), sent.data() + queued, chunk);
            queued += accepted;
            if (accepted < chunk) break;
        }
        PassVirtualTime(kMs);
        if (receiving) received += ReadPortBuffer(port.Port());
    }
    return true;
}

void ReportRate(benchmark::State& state, const char* name, const Rate& rate, double bound, double reference,
                const char* referenceName, double realSeconds) {
    state.counters[std::string(name) + "_B/s"] = rate.PerSecond();
    state.counters[std::string(name) + "_of_bound"] = rate.PerSecond() / bound;
    state.counters[std::string(name) + "_of_" + referenceName] = rate.PerSecond() / reference;
    state.counters[std::string(name) + "_real_ms/MB"] = realSeconds * 1e3 / (rate.bytes / kMegabyte);
}

void Transfer(benchmark::State& state, Direction direction, Speed speed, int64_t tick) {
    for (auto _ : state) {
        std::shared_ptr<emu::handset::SourceSink> sourceSink;
        std::shared_ptr<emu::handset::HandsetBehaviour> behaviour;
        if (direction == Direction::Both) {
            behaviour = std::make_shared<emu::handset::Loopback>();
        } else {
            sourceSink = std::make_shared<emu::handset::SourceSink>(
                kUnlimitedRate, direction == Direction::Receive ? kMoved : 0, 0);
            behaviour = sourceSink;
        }
        Rate rx;
        Rate tx;
        double realSeconds = 0;
        std::string error;
        {
            OpenHandsetPort port(tick, speed, std::move(behaviour));
            if (port.Opened()) {
                const auto start = std::chrono::steady_clock::now();
                if (!Move(port, direction, sourceSink.get())) error = "the bytes did not all arrive";
                realSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                const std::vector<emu::usb::UrbRecord> records = port.Requests();
                rx = RateOn(records, kBulkInEndpoint);
                tx = RateOn(records, kBulkOutEndpoint);
                if (direction != Direction::Receive && tx.bytes != kMoved) error = "bulk OUT did not carry every byte";
            }
            if (error.empty()) error = port.Error();
        }
        for (const emu::verifier::Violation& v : emu::verifier::TakeUncaptured()) {
            if (error.empty()) error = "verifier: " + v.rule + ": " + v.object + " at " + v.where;
        }
        if (!error.empty()) {
            state.SkipWithError(error.c_str());
            return;
        }
        if (direction != Direction::Transmit) {
            ReportRate(state, "rx", rx, ReceiveBound(speed), BusRate(speed), "bus", realSeconds);
        }
        if (direction != Direction::Receive) {
            ReportRate(state, "tx", tx, TransmitBound(speed), TransmitPollOnly(), "poll", realSeconds);
        }
    }
}

void RegisterCases() {
    const struct {
        Direction direction;
        const char* name;
    } directions[] = {{Direction::Receive, "receive"}, {Direction::Transmit, "transmit"}, {Direction::Both, "both"}};
    const struct {
        Speed speed;
        const char* name;
    } speeds[] = {{Speed::Full, "full"}, {Speed::High, "high"}};
    const struct {
        int64_t tick;
        const char* name;
    } ticks[] = {{kMs, "tick_1ms"}, {kDefaultWindowsTick, "tick_15.625ms"}};
    for (const auto& direction : directions) {
        for (const auto& speed : speeds) {
            for (const auto& tick : ticks) {
                const std::string name = std::string(direction.name) + "/" + speed.name + "/" + tick.name;
                benchmark::RegisterBenchmark(name.c_str(), Transfer, direction.direction, speed.speed, tick.tick)
                    ->Iterations(1)
                    ->Unit(benchmark::kMillisecond);
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    RegisterCases();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
