/*
 * Paces data in both directions against the machine's uptime. Each direction notes its start time
 * on first use and compares its byte count with what the rate allows since then, so rounding does
 * not build up from block to block. When the host is ahead, WakeLocked schedules a retry: Produce
 * for the source, OutRoom for the sink. lock_ guards the counters and is released before data is
 * sent or a wake's action runs.
 */
#include "emu/handset/source_sink.h"

#include <algorithm>

#include "emu/kernel/machine.h"

namespace emu::handset {
namespace {

constexpr int64_t kUnitsPerSecond = 10000000;
constexpr uint64_t kSourceChunk = 64;  // the source wakes the host once a packet's worth is there
// What the handset holds for the host at most: a source the host does not keep up with falls
// behind its rate rather than piling up data.
constexpr uint64_t kSourceBacklog = 65536;

// Bytes a rate allows in `elapsed` 100-ns units.
uint64_t BytesIn(int64_t elapsed, uint64_t rate) {
    // The product is 128 bits wide so it cannot overflow, and the division rounds down: a byte
    // counts once its time is complete.
    return static_cast<uint64_t>(static_cast<unsigned __int128>(elapsed) * rate / kUnitsPerSecond);
}

}  // namespace

SourceSink::SourceSink(uint64_t sourceRate, uint64_t sourceTotal, uint64_t sinkRate)
    : sourceRate_(sourceRate), sourceTotal_(sourceTotal), sinkRate_(sinkRate) {}

int64_t SourceSink::TimeFor(uint64_t bytes, uint64_t rate) const {
    // Rounds up so that BytesIn at this time reaches the count: 64 bytes at 11520 per second give
    // 55556 units, while 55555 would still yield 63. The rate must not be zero.
    return static_cast<int64_t>((static_cast<unsigned __int128>(bytes) * kUnitsPerSecond + rate - 1) / rate);
}

uint64_t SourceSink::Produced() const {
    std::lock_guard<std::mutex> guard(lock_);
    return produced_;
}

uint64_t SourceSink::Sunk() const {
    std::lock_guard<std::mutex> guard(lock_);
    return sunk_;
}

void SourceSink::HostWantsData(Handset& handset) { Produce(handset); }

void SourceSink::WakeLocked(Handset& handset, int64_t due, bool SourceSink::*scheduled,
                            void (*action)(SourceSink&, Handset&)) {
    if (this->*scheduled) return;
    this->*scheduled = true;
    std::weak_ptr<Handset> device = handset.weak_from_this();
    std::shared_ptr<SourceSink> self = shared_from_this();
    Machine::Current().Schedule(
        due,
        [self, device, scheduled, action] {
            {
                std::lock_guard<std::mutex> guard(self->lock_);
                // Cleared before the action runs, so the action can schedule the next wake.
                self.get()->*scheduled = false;
            }
            if (auto handset = device.lock()) action(*self, *handset);
        },
        "handset source or sink");
}

void SourceSink::Produce(Handset& handset) {
    std::vector<uint8_t> data;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (sourceRate_ == 0 || produced_ >= sourceTotal_) return;
        const int64_t now = Machine::Current().Uptime();
        if (sourceStart_ < 0) sourceStart_ = now;
        const uint64_t waiting = handset.WaitingForHost();
        const uint64_t room = waiting < kSourceBacklog ? kSourceBacklog - waiting : 0;
        const uint64_t allowed = std::min({sourceTotal_, BytesIn(now - sourceStart_, sourceRate_), produced_ + room});
        for (; produced_ < allowed; ++produced_) data.push_back(static_cast<uint8_t>(produced_));
        if (data.empty()) {
            // Near the end fewer than 64 bytes may remain, so the target stops at the total.
            const uint64_t next = std::min(sourceTotal_, produced_ + kSourceChunk);
            WakeLocked(handset, sourceStart_ + TimeFor(next, sourceRate_), &SourceSink::sourceWakeScheduled_,
                       [](SourceSink& self, Handset& device) { self.Produce(device); });
        }
    }
    if (!data.empty()) handset.SendToHost(data);
}

// The sink takes a transfer once it has drained what it took before.
bool SourceSink::Accepts(Handset& handset, size_t) {
    std::lock_guard<std::mutex> guard(lock_);
    if (sinkRate_ == 0) return true;
    const int64_t now = Machine::Current().Uptime();
    if (sinkStart_ < 0) sinkStart_ = now;
    // The length is not looked at: with 500 bytes sunk at 1000 per second, the next transfer waits
    // until 5000000 units after the start.
    if (sunk_ <= BytesIn(now - sinkStart_, sinkRate_)) return true;
    WakeLocked(handset, sinkStart_ + TimeFor(sunk_, sinkRate_), &SourceSink::sinkWakeScheduled_,
               [](SourceSink&, Handset& device) { device.OutRoom(); });
    return false;
}

void SourceSink::Received(Handset&, const std::vector<uint8_t>& data) {
    std::lock_guard<std::mutex> guard(lock_);
    sunk_ += data.size();
}

}  // namespace emu::handset
