// The bus's timing model, so that transfers take in virtual time what they would take on the
// wire. Full speed: 1 ms frames of at most 19 bulk packets of 64 bytes (about 1.2 MB/s); high
// speed: 125 us microframes of at most 13 packets of 512 bytes. Control and bulk packets share
// that budget in order of reservation; interrupt endpoints are polled every bInterval frames
// (2^(bInterval-1) microframes at high speed) from their own periodic share.
#pragma once

#include <cstddef>
#include <cstdint>

namespace emu::usb {

enum class Speed { Full, High };

class BusTiming {
public:
    explicit BusTiming(Speed speed);

    // The length of a (micro)frame in 100-ns units.
    int64_t FrameLength() const { return frame_; }
    // Packets a transfer of `bytes` needs: at least one, a zero-length packet for no data.
    static uint32_t PacketsFor(size_t bytes, uint16_t maxPacket);
    // Reserves `packets` packet slots from the first frame that is not over at `now`; returns
    // the uptime at which the last of them is carried (the end of its frame).
    int64_t Reserve(int64_t now, uint32_t packets);
    // When an interrupt endpoint polled every `interval` (the endpoint descriptor's bInterval)
    // next completes a transfer that is ready at `now`.
    int64_t NextPoll(int64_t now, uint8_t interval) const;

private:
    Speed speed_;
    int64_t frame_;
    uint32_t budget_;
    int64_t frontierFrame_ = 0;
    uint32_t usedInFrontier_ = 0;
};

}  // namespace emu::usb
