// A handset that produces data for the host and takes the host's data at fixed rates, for
// throughput measurements: the source sends `sourceTotal` bytes of a counting pattern (byte i is
// i mod 256) at `sourceRate` bytes per second from the host's first read, holding at most 64 KiB
// for the host, and the sink takes `sinkRate` bytes per second (0: as fast as the bus carries
// them).
#pragma once

#include <memory>
#include <mutex>

#include "emu/handset/handset.h"

namespace emu::handset {

class SourceSink : public HandsetBehaviour, public std::enable_shared_from_this<SourceSink> {
public:
    SourceSink(uint64_t sourceRate, uint64_t sourceTotal, uint64_t sinkRate);

    void Received(Handset& handset, const std::vector<uint8_t>& data) override;
    bool Accepts(Handset& handset, size_t length) override;
    void HostWantsData(Handset& handset) override;

    uint64_t Produced() const;
    uint64_t Sunk() const;

private:
    int64_t TimeFor(uint64_t bytes, uint64_t rate) const;
    void Produce(Handset& handset);
    // Runs `action` at `due` unless a wake of that kind is already scheduled.
    void WakeLocked(Handset& handset, int64_t due, bool SourceSink::*scheduled, void (*action)(SourceSink&, Handset&));

    const uint64_t sourceRate_;
    const uint64_t sourceTotal_;
    const uint64_t sinkRate_;
    mutable std::mutex lock_;
    int64_t sourceStart_ = -1;
    int64_t sinkStart_ = -1;
    uint64_t produced_ = 0;
    uint64_t sunk_ = 0;
    bool sourceWakeScheduled_ = false;
    bool sinkWakeScheduled_ = false;
};

}  // namespace emu::handset
