// Many handsets at once, and the real-clock costs of a byte. Virtual clock: 1, 8 and 32 loopback
// handsets on one machine and one driver, an application thread per port writing and reading at
// once, their aggregate bytes per virtual second against as many times one port's rate, and the
// process's CPU time per MB moved. Real clock: the echo of one byte by the AT-modem handset in
// command mode, and the sustained rate through one and through 32 loopback ports.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "driver/driver_state.h"
#include "driver/port_extension.h"
#include "emu/handset/at_modem.h"
#include "emu/handset/loopback.h"
#include "emu/io/application_io.h"
#include "emu/io/device_objects.h"
#include "emu/io/driver_loader.h"
#include "emu/kernel/machine.h"
#include "emu/pnp/device_arrival.h"
#include "emu/usb/usb_bus.h"
#include "emu/verifier/verifier.h"
#include "tests/driver/driver_harness.h"

namespace {

constexpr ULONG kChunk = 16 * 1024;
constexpr size_t kWritesInFlight = 2;
constexpr double kUnitsPerSecond = 1e7;
constexpr double kMegabyte = 1e6;
constexpr int kEchoes = 100;

double ProcessCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double RealSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void Delay(int64_t ms) {
    LARGE_INTEGER wait;
    wait.QuadPart = -ms * 10000;
    KeDelayExecutionThread(KernelMode, FALSE, &wait);
}

// The driver loaded once and `count` handsets plugged into one bus, each port started and opened.
class Ports {
public:
    Ports(size_t count, const std::function<std::shared_ptr<emu::handset::HandsetBehaviour>()>& behaviour) {
        if (emu::io::LoadDriver(DriverEntry, ServiceKey, &driver_) != STATUS_SUCCESS) {
            error_ = "driver load";
            return;
        }
        for (size_t i = 0; i < count && error_.empty(); ++i) {
            auto handset = std::make_shared<emu::handset::Handset>(emu::handset::HandsetOptions{});
            handset->SetBehaviour(behaviour());
            handsets_.push_back(handset);
            std::shared_ptr<emu::usb::UsbDevice> usb = bus_.Plug(handset);
            if (usb == nullptr) {
                error_ = "enumeration";
                break;
            }
            usbs_.push_back(usb);
            if (emu::pnp::ArriveDevice(driver_, usb->Pdo()) != STATUS_SUCCESS) {
                error_ = "arrival";
                break;
            }
            PDEVICE_OBJECT device = emu::io::TopOfStack(usb->Pdo());
            if (device == usb->Pdo()) {
                error_ = "no port device";
                break;
            }
            devices_.push_back(device);
            const UNICODE_STRING& name = static_cast<PortExtension*>(device->DeviceExtension)->ComName;
            std::u16string dosName = u"\\\\.\\" + std::u16string(reinterpret_cast<const char16_t*>(name.Buffer),
                                                                  name.Length / sizeof(WCHAR));
            files.emplace_back();
            if (emu::io::File::Open(dosName, {}, &files.back()) != STATUS_SUCCESS) error_ = "open";
        }
        // Bulk IN reading starts 100 ms after an open.
        Delay(100);
    }

    ~Ports() {
        files.clear();
        // Each handset leaves: its surprise removal and removal take its port away.
        for (size_t i = 0; i < devices_.size(); ++i) bus_.Unplug(usbs_[i]);
        emu::Machine::Current().Settle();
        if (driver_ != nullptr) emu::io::UnloadDriver(driver_);
    }

    const std::string& Error() const { return error_; }

    std::vector<std::unique_ptr<emu::io::File>> files;

private:
    emu::usb::UsbBus bus_;
    PDRIVER_OBJECT driver_ = nullptr;
    std::vector<std::shared_ptr<emu::handset::Handset>> handsets_;
    std::vector<std::shared_ptr<emu::usb::UsbDevice>> usbs_;
    std::vector<PDEVICE_OBJECT> devices_;
    std::string error_;
};

uint8_t PatternByte(size_t port, size_t i) { return static_cast<uint8_t>((i + port * 7) % 251); }

// Writes `bytes` to the port and reads them back as an application does: two writes in flight,
// one read at a time. False when a read fails or a byte comes back wrong.
bool Stream(emu::io::File& file, size_t port, size_t bytes) {
    std::vector<uint8_t> sent(bytes);
    for (size_t i = 0; i < bytes; ++i) sent[i] = PatternByte(port, i);
    std::vector<uint8_t> buffer(kChunk);
    std::deque<std::shared_ptr<emu::io::Request>> writes;
    size_t written = 0, read = 0;
    while (read < bytes) {
        while (writes.size() < kWritesInFlight && written < bytes) {
            const ULONG length = static_cast<ULONG>(std::min<size_t>(kChunk, bytes - written));
            writes.push_back(file.Start(emu::io::WriteRequest(sent.data() + written, length)));
            written += length;
        }
        const ULONG wanted = static_cast<ULONG>(std::min<size_t>(kChunk, bytes - read));
        const IO_STATUS_BLOCK status = file.Call(emu::io::ReadRequest(buffer.data(), wanted));
        if (status.Status != STATUS_SUCCESS || status.Information != wanted) return false;
        if (!std::equal(buffer.begin(), buffer.begin() + wanted, sent.begin() + static_cast<ptrdiff_t>(read))) return false;
        read += wanted;
        while (!writes.empty() && writes.front()->Done()) writes.pop_front();
    }
    for (auto& w : writes) w->Wait();
    return true;
}

struct StreamRun {
    bool ok = false;
    double virtualSeconds = 0;
    double realSeconds = 0;
    double cpuSeconds = 0;
};

// Every port streams `perPort` bytes at once: the first from this thread, each other one from an
// application thread of its own, which sets its event when done so that this thread waits for it
// in a machine wait (the virtual clock moves only while it does).
StreamRun StreamAll(Ports& ports, size_t perPort) {
    StreamRun run;
    const emu::Machine& machine = emu::Machine::Current();
    const size_t count = ports.files.size();
    std::atomic<size_t> failed{0};
    std::atomic<size_t> attached{0};
    std::vector<KEVENT> done(count);
    for (KEVENT& event : done) KeInitializeEvent(&event, NotificationEvent, FALSE);
    const int64_t start = machine.Uptime();
    const double cpu = ProcessCpuSeconds();
    const double real = RealSeconds();
    std::vector<std::thread> threads;
    for (size_t i = 1; i < count; ++i) {
        threads.emplace_back([&, i] {
            emu::AttachedThread self("application " + std::to_string(i));
            attached.fetch_add(1);
            if (!Stream(*ports.files[i], i, perPort)) failed.fetch_add(1);
            KeSetEvent(&done[i], 0, FALSE);
        });
    }
    while (attached.load() < threads.size()) std::this_thread::yield();
    if (!Stream(*ports.files[0], 0, perPort)) failed.fetch_add(1);
    for (size_t i = 1; i < count; ++i) KeWaitForSingleObject(&done[i], Executive, KernelMode, FALSE, nullptr);
    run.virtualSeconds = static_cast<double>(machine.Uptime() - start) / kUnitsPerSecond;
    for (std::thread& t : threads) t.join();
    run.realSeconds = RealSeconds() - real;
    run.cpuSeconds = ProcessCpuSeconds() - cpu;
    run.ok = failed.load() == 0;
    return run;
}

bool ReportViolations() {
    bool any = false;
    for (const emu::verifier::Violation& v : emu::verifier::TakeUncaptured()) {
        std::fprintf(stderr, "verifier: %s: %s at %s\n", v.rule.c_str(), v.object.c_str(), v.where.c_str());
        any = true;
    }
    return any;
}

std::shared_ptr<emu::handset::HandsetBehaviour> NewLoopback() { return std::make_shared<emu::handset::Loopback>(); }

StreamRun StreamOn(emu::ClockMode clock, size_t count, size_t perPort) {
    emu::Machine machine(emu::MachineOptions{.clock = clock});
    StreamRun run;
    {
        Ports ports(count, NewLoopback);
        if (!ports.Error().empty()) {
            std::fprintf(stderr, "%zu ports: %s\n", count, ports.Error().c_str());
            return run;
        }
        run = StreamAll(ports, perPort);
    }
    if (ReportViolations()) run.ok = false;
    return run;
}

// One byte at a time to the AT-modem handset in command mode, which echoes it: the real time of
// each write and its echo's read, in ms.
std::vector<double> ModemEchoes() {
    emu::Machine machine(emu::MachineOptions{.clock = emu::ClockMode::Real});
    std::vector<double> latencies;
    {
        Ports ports(1, [] { return std::make_shared<emu::handset::AtModem>(); });
        if (!ports.Error().empty()) return {};
        emu::io::File& file = *ports.files[0];
        char in = 0;
        for (int i = 0; i < kEchoes; ++i) {
            const char out = static_cast<char>('a' + i % 26);
            const double start = RealSeconds();
            auto read = file.Start(emu::io::ReadRequest(&in, 1));
            file.Call(emu::io::WriteRequest(&out, 1));
            read->Wait();
            if (read->Result().Status != STATUS_SUCCESS || in != out) return {};
            latencies.push_back(1e3 * (RealSeconds() - start));
        }
    }
    if (ReportViolations()) return {};
    return latencies;
}

}  // namespace

int main() {
    constexpr size_t kPerPort = 512 * 1024;
    std::printf("Loopback handsets on one machine (2 processors), full speed, virtual clock, %zu KB each way per port\n",
                kPerPort / 1024);
    std::printf("%6s %14s %16s %12s %14s %12s\n", "ports", "virtual s", "aggregate KB/s", "of N x one", "CPU ms per MB",
                "vs one port");
    double single = 0, singleCpu = 0;
    for (size_t count : {1, 8, 32}) {
        StreamRun run = StreamOn(emu::ClockMode::Virtual, count, kPerPort);
        if (!run.ok) {
            std::fprintf(stderr, "the run of %zu ports failed\n", count);
            return 1;
        }
        const double megabytes = static_cast<double>(count * kPerPort) / kMegabyte;
        const double rate = static_cast<double>(count * kPerPort) / run.virtualSeconds;
        const double cpuPerMb = 1e3 * run.cpuSeconds / megabytes;
        if (count == 1) {
            single = rate;
            singleCpu = cpuPerMb;
        }
        std::printf("%6zu %14.3f %16.1f %11.1f%% %14.1f %11.2fx\n", count, run.virtualSeconds, rate / 1e3,
                    100 * rate / (single * static_cast<double>(count)), cpuPerMb, cpuPerMb / singleCpu);
    }

    std::printf("Real clock\n");
    std::vector<double> echoes = ModemEchoes();
    if (echoes.empty()) {
        std::fprintf(stderr, "the AT modem's echo failed\n");
        return 1;
    }
    std::sort(echoes.begin(), echoes.end());
    double sum = 0;
    for (double e : echoes) sum += e;
    std::printf("  echo of one byte by the AT modem, %d times (ms): min %.2f  median %.2f  mean %.2f  max %.2f\n",
                kEchoes, echoes.front(), echoes[echoes.size() / 2], sum / static_cast<double>(echoes.size()),
                echoes.back());
    constexpr size_t kRealPerPort = 256 * 1024;
    for (size_t count : {1, 32}) {
        StreamRun run = StreamOn(emu::ClockMode::Real, count, kRealPerPort);
        if (!run.ok) {
            std::fprintf(stderr, "the real-clock run of %zu ports failed\n", count);
            return 1;
        }
        const double megabytes = static_cast<double>(count * kRealPerPort) / kMegabyte;
        std::printf("  %2zu ports: sustained %8.1f KB/s each way in all, CPU %.1f ms per MB\n", count,
                    static_cast<double>(count * kRealPerPort) / run.realSeconds / 1e3,
                    1e3 * run.cpuSeconds / megabytes);
    }
    return 0;
}
