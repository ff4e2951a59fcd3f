// An application's use of the COM port of a loopback handset at full speed, against a Linux
// pseudo-terminal pair as the reference: bytes per second of virtual time through writes and
// reads (and that rate as a share of the transmit bound), the real and CPU time per MB of the
// port's run and of the pty pair moving the same bytes, and the echo latency of one byte out and
// back at the default 1 ms tick.
#include <pty.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "emu/kernel/machine.h"
#include "emu/usb/bus_timing.h"
#include "emu/verifier/verifier.h"
#include "tests/support/com_port.h"
#include "usb/uart_bridge.h"

namespace {

constexpr size_t kMoved = 10 * 1000 * 1000;
constexpr ULONG kChunk = 64 * 1024;
constexpr size_t kWritesInFlight = 2;
constexpr int kEchoes = 200;
constexpr double kUnitsPerSecond = 1e7;
constexpr double kMegabyte = 1e6;
constexpr double kTxPoll = 3e-3;  // seconds between a bulk OUT transfer's end and the next polled pass

struct Times {
    double real = 0;  // seconds
    double cpu = 0;   // seconds of the whole process
};

double ProcessCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

template <typename Body>
Times Timed(Body body) {
    const auto start = std::chrono::steady_clock::now();
    const double cpu = ProcessCpuSeconds();
    body();
    return Times{std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                 ProcessCpuSeconds() - cpu};
}

std::string Pattern(size_t length) {
    std::string bytes(length, '\0');
    for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>(i % 251);
    return bytes;
}

// A pass of at most TxTransferSize bytes, the next one polled 3 ms after its transfer ends.
double TransmitBound() {
    emu::usb::BusTiming timing(emu::usb::Speed::Full);
    const double bus = static_cast<double>(timing.Reserve(0, emu::usb::BusTiming::PacketsFor(TxTransferSize, 64))) /
                       kUnitsPerSecond;
    return TxTransferSize / (kTxPoll + bus);
}

// Bytes per second each direction gets when a loopback keeps bulk OUT and bulk IN busy together:
// half the bulk packets one frame holds.
double LoopbackBusBound() {
    emu::usb::BusTiming timing(emu::usb::Speed::Full);
    uint32_t packets = 0;
    while (timing.Reserve(0, 1) == timing.FrameLength()) ++packets;
    return packets * 64 * kUnitsPerSecond / static_cast<double>(timing.FrameLength()) / 2;
}

bool ReportViolations() {
    bool any = false;
    for (const emu::verifier::Violation& v : emu::verifier::TakeUncaptured()) {
        std::fprintf(stderr, "verifier: %s: %s at %s\n", v.rule.c_str(), v.object.c_str(), v.where.c_str());
        any = true;
    }
    return any;
}

// Writes and reads kMoved bytes as an application does: two writes of 64 KiB in flight, one
// read of 64 KiB at a time. Returns the virtual seconds it took, or a negative value on failure.
double MoveThroughPort(HandsetComPort& com, const emu::Machine& machine) {
    const std::string sent = Pattern(kMoved);
    std::string back;
    back.reserve(kMoved);
    std::string buffer(kChunk, '\0');
    std::deque<std::shared_ptr<emu::io::Request>> writes;
    size_t written = 0;
    const int64_t start = machine.Uptime();
    while (back.size() < kMoved) {
        while (writes.size() < kWritesInFlight && written < kMoved) {
            const ULONG length = static_cast<ULONG>(std::min<size_t>(kChunk, kMoved - written));
            writes.push_back(com.file->Start(emu::io::WriteRequest(sent.data() + written, length)));
            written += length;
        }
        const ULONG wanted = static_cast<ULONG>(std::min<size_t>(kChunk, kMoved - back.size()));
        const IO_STATUS_BLOCK read = com.file->Call(emu::io::ReadRequest(buffer.data(), wanted));
        if (read.Status != STATUS_SUCCESS || read.Information != wanted) return -1;
        back.append(buffer, 0, wanted);
        while (!writes.empty() && writes.front()->Done()) writes.pop_front();
    }
    if (back != sent) return -1;
    return static_cast<double>(machine.Uptime() - start) / kUnitsPerSecond;
}

// One byte written and read back, kEchoes times; the virtual time of each, in ms.
std::vector<double> EchoLatencies(HandsetComPort& com, const emu::Machine& machine) {
    std::vector<double> latencies;
    char in = 0;
    for (int i = 0; i < kEchoes; ++i) {
        const char out = static_cast<char>('a' + i % 26);
        const int64_t start = machine.Uptime();
        auto read = com.file->Start(emu::io::ReadRequest(&in, 1));
        com.file->Call(emu::io::WriteRequest(&out, 1));
        read->Wait();
        if (read->Result().Status != STATUS_SUCCESS || in != out) return {};
        latencies.push_back(static_cast<double>(machine.Uptime() - start) / 1e4);
    }
    return latencies;
}

// The same bytes through a pty pair in raw mode: one thread writes the master, this one reads the
// slave.
bool MoveThroughPty() {
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return false;
    termios raw{};
    tcgetattr(slave, &raw);
    cfmakeraw(&raw);
    tcsetattr(slave, TCSANOW, &raw);
    const std::string sent = Pattern(kMoved);
    std::thread writer([&] {
        size_t done = 0;
        while (done < kMoved) {
            const ssize_t n = write(master, sent.data() + done, std::min<size_t>(kChunk, kMoved - done));
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
    });
    std::string back;
    back.reserve(kMoved);
    std::vector<char> buffer(kChunk);
    while (back.size() < kMoved) {
        const ssize_t n = read(slave, buffer.data(), buffer.size());
        if (n <= 0) break;
        back.append(buffer.data(), static_cast<size_t>(n));
    }
    writer.join();
    close(master);
    close(slave);
    return back == sent;
}

}  // namespace

int main() {
    double virtualSeconds = -1;
    std::vector<double> latencies;
    Times port;
    {
        emu::Machine machine;
        HandsetComPort com;
        if (!com.Error().empty() || com.Open() != STATUS_SUCCESS) {
            std::fprintf(stderr, "port: %s\n", com.Error().c_str());
            return 1;
        }
        // Bulk IN reading starts 100 ms after the open.
        LARGE_INTEGER wait;
        wait.QuadPart = -100 * 10000;
        KeDelayExecutionThread(KernelMode, FALSE, &wait);
        port = Timed([&] { virtualSeconds = MoveThroughPort(com, machine); });
        latencies = EchoLatencies(com, machine);
        com.file->Close();
    }
    if (ReportViolations() || virtualSeconds <= 0 || latencies.empty()) {
        std::fprintf(stderr, "the port's run failed\n");
        return 1;
    }
    Times pty;
    bool ptyIntact = false;
    pty = Timed([&] { ptyIntact = MoveThroughPty(); });
    if (!ptyIntact) {
        std::fprintf(stderr, "the pty pair's run failed\n");
        return 1;
    }

    const double megabytes = kMoved / kMegabyte;
    const double rate = kMoved / virtualSeconds;
    const double pollBound = TransmitBound();
    const double busBound = LoopbackBusBound();
    std::printf("Application writes and reads, loopback handset, full speed, 1 ms tick, %.0f MB\n", megabytes);
    std::printf("  virtual time            %10.2f s\n", virtualSeconds);
    std::printf("  rate (virtual)          %10.1f KB/s\n", rate / 1e3);
    std::printf("  transmit bound, polled passes only   %8.1f KB/s (rate %.0f %% of it; kicks above 128 bytes beat it)\n",
                pollBound / 1e3, 100 * rate / pollBound);
    std::printf("  bus bound, both directions at once   %8.1f KB/s (rate %.0f %% of it)\n", busBound / 1e3,
                100 * rate / busBound);
    std::printf("%-26s %12s %12s\n", "per MB", "real ms", "CPU ms");
    std::printf("%-26s %12.2f %12.2f\n", "  port (emulated machine)", 1e3 * port.real / megabytes,
                1e3 * port.cpu / megabytes);
    std::printf("%-26s %12.2f %12.2f\n", "  Linux pty pair", 1e3 * pty.real / megabytes, 1e3 * pty.cpu / megabytes);
    std::printf("%-26s %12.2f %12.2f\n", "  ratio port / pty", port.real / pty.real, port.cpu / pty.cpu);
    std::sort(latencies.begin(), latencies.end());
    double sum = 0;
    for (double l : latencies) sum += l;
    std::printf("Echo of one byte, %d times (virtual ms): min %.1f  median %.1f  mean %.2f  max %.1f\n", kEchoes,
                latencies.front(), latencies[latencies.size() / 2], sum / latencies.size(), latencies.back());
    return 0;
}
