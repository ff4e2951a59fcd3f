// `comx transfer FILE`: the file goes through a COM port to a loopback handset, which sends it
// back, or to a sink, which keeps it; what came back (or what the sink got) is checked byte for
// byte. Progress and rate are in the machine's time: the wall clock, or with --clock virtual the
// bus's own timing run as fast as the host can.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <thread>
#include <unistd.h>
#include <vector>

#include "emu/handset/source_sink.h"
#include "emu/kernel/machine.h"
#include "host/comx/commands.h"

namespace {

constexpr size_t kWriteChunkBytes = 64 * 1024;
constexpr size_t kReadChunkBytes = 64 * 1024;
// Nothing arriving for this long ends the transfer as failed.
constexpr uint32_t kIdleLimitMs = 5000;
constexpr int64_t kSinkPollUnits = 100000;  // 10 ms
constexpr auto kProgressInterval = std::chrono::milliseconds(100);
constexpr int kBarWidth = 30;
constexpr double kMegabyte = 1e6;

class Progress {
public:
    Progress(Session& session, size_t total, bool enabled)
        : session_(session), total_(total), enabled_(enabled), terminal_(isatty(STDERR_FILENO) != 0),
          start_(session.UptimeSeconds()) {}

    void Show(size_t done, bool final = false) {
        if (!enabled_ || total_ == 0) return;
        const auto now = std::chrono::steady_clock::now();
        const int percent = static_cast<int>(done * 100 / total_);
        // On a terminal the bar is redrawn; elsewhere one line per tenth.
        if (terminal_ ? !final && now - lastShown_ < kProgressInterval : !final && percent / 10 == lastTenth_) return;
        lastShown_ = now;
        lastTenth_ = percent / 10;
        const int filled = percent * kBarWidth / 100;
        std::fprintf(stderr, "%s[%s%s] %3d%%  %.1f/%.1f MB  %.2f MB/s%s", terminal_ ? "\r" : "",
                     std::string(filled, '#').c_str(), std::string(kBarWidth - filled, '-').c_str(), percent,
                     done / kMegabyte, total_ / kMegabyte, Rate(done), terminal_ && !final ? "" : "\n");
    }

    double Elapsed() const { return session_.UptimeSeconds() - start_; }
    double Rate(size_t bytes) const { return Elapsed() > 0 ? bytes / kMegabyte / Elapsed() : 0.0; }

private:
    Session& session_;
    const size_t total_;
    const bool enabled_;
    const bool terminal_;
    const double start_;
    std::chrono::steady_clock::time_point lastShown_{};
    int lastTenth_ = -1;
};

void Pause(int64_t units) {
    LARGE_INTEGER due;
    due.QuadPart = -units;
    KeDelayExecutionThread(KernelMode, FALSE, &due);
}

// The offset of the first byte where `got` differs from the start of `sent`, or got's size.
size_t FirstDifference(const std::vector<uint8_t>& sent, const std::vector<uint8_t>& got) {
    const size_t length = std::min(sent.size(), got.size());
    return static_cast<size_t>(std::mismatch(sent.begin(), sent.begin() + length, got.begin()).first - sent.begin());
}

}  // namespace

int RunTransfer(const TransferOptions& options) {
    std::ifstream in(options.file, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "comx: cannot read %s\n", options.file.c_str());
        return 1;
    }
    const std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    Session session(MakeSessionOptions(options.common, options.clock));
    if (!session.Start()) return 1;
    PluggedHandset* plugged = session.Plug(options.handset, options.speed);
    if (plugged == nullptr) return session.Finish(), 1;
    session.ShowPort(*plugged);
    const std::string comName = Narrow(plugged->comName);

    std::unique_ptr<ComPort> port = ComPort::OpenAndSetUp(plugged->comName, options.line, kIdleLimitMs);
    if (port == nullptr) return session.Finish(), 1;
    session.Step("sending %s (%zu bytes) through %s at %s to the %s handset", options.file.c_str(), data.size(),
                 comName.c_str(), Describe(options.line).c_str(), HandsetKindName(options.handset));

    Progress progress(session, data.size(), options.progress);
    std::atomic<size_t> sent{0};
    std::atomic<bool> writerAttached{false};
    std::atomic<NTSTATUS> writeStatus{STATUS_SUCCESS};
    std::thread writer([&] {
        emu::AttachedThread attached("transfer: writer");
        writerAttached = true;
        for (size_t offset = 0; offset < data.size(); offset += kWriteChunkBytes) {
            const size_t length = std::min(kWriteChunkBytes, data.size() - offset);
            const NTSTATUS written = port->Write(data.data() + offset, length);
            if (!NT_SUCCESS(written)) {
                writeStatus = written;
                return;
            }
            sent += length;
        }
    });
    // The virtual clock must know the writer before this thread waits in the machine.
    while (!writerAttached) std::this_thread::yield();

    std::vector<uint8_t> back;
    bool ok = true;
    if (options.handset == HandsetKind::Loopback) {
        back.reserve(data.size());
        std::vector<uint8_t> chunk(kReadChunkBytes);
        while (back.size() < data.size()) {
            size_t got = 0;
            if (!NT_SUCCESS(port->Read(chunk.data(), chunk.size(), &got)) || got == 0) break;
            back.insert(back.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(got));
            progress.Show(back.size());
        }
    } else {
        auto* sink = static_cast<emu::handset::SourceSink*>(plugged->behaviour.get());
        uint64_t last = 0;
        double lastChange = session.UptimeSeconds();
        while (sink->Sunk() < data.size() && session.UptimeSeconds() - lastChange < kIdleLimitMs / 1000.0) {
            Pause(kSinkPollUnits);
            if (sink->Sunk() != last) lastChange = session.UptimeSeconds();
            last = sink->Sunk();
            progress.Show(last);
        }
        back = plugged->handset->Received();
    }
    if (back.size() < data.size()) port->CancelAll();  // a write held by the handset ends too
    writer.join();
    const double elapsed = progress.Elapsed();
    progress.Show(back.size(), true);

    if (!NT_SUCCESS(writeStatus.load())) {
        std::fprintf(stderr, "comx: a write failed with status 0x%08X after %zu bytes\n",
                     static_cast<unsigned>(writeStatus.load()), sent.load());
        ok = false;
    }
    const size_t difference = FirstDifference(data, back);
    if (back.size() != data.size() || difference != data.size()) {
        std::fprintf(stderr, "comx: %zu of %zu bytes %s, the first wrong or missing at offset %zu\n", back.size(),
                     data.size(), options.handset == HandsetKind::Loopback ? "came back" : "reached the sink",
                     difference);
        ok = false;
    }
    port->Close();
    const bool clean = session.Finish();
    std::printf("transfer %s: %zu bytes sent, %zu %s%s in %.3f s, %.3f MB/s\n", ok && clean ? "done" : "FAILED",
                sent.load(), back.size(), options.handset == HandsetKind::Loopback ? "came back" : "reached the sink",
                ok ? " intact" : "", elapsed, progress.Rate(back.size()));
    return ok && clean ? 0 : 1;
}
