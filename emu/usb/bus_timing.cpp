#include "emu/usb/bus_timing.h"

#include <algorithm>

namespace emu::usb {
namespace {

constexpr int64_t kFullSpeedFrame = 10000;  // 1 ms
constexpr int64_t kHighSpeedFrame = 1250;   // 125 us
constexpr uint32_t kFullSpeedBulkPackets = 19;
constexpr uint32_t kHighSpeedBulkPackets = 13;

}  // namespace

BusTiming::BusTiming(Speed speed)
    : speed_(speed),
      frame_(speed == Speed::Full ? kFullSpeedFrame : kHighSpeedFrame),
      budget_(speed == Speed::Full ? kFullSpeedBulkPackets : kHighSpeedBulkPackets) {}

uint32_t BusTiming::PacketsFor(size_t bytes, uint16_t maxPacket) {
    if (bytes == 0 || maxPacket == 0) return 1;
    return static_cast<uint32_t>((bytes + maxPacket - 1) / maxPacket);
}

int64_t BusTiming::Reserve(int64_t now, uint32_t packets) {
    int64_t frame = std::max(frontierFrame_, now / frame_);
    uint32_t used = frame == frontierFrame_ ? usedInFrontier_ : 0;
    if (used == budget_) {
        ++frame;
        used = 0;
    }
    for (;;) {
        uint32_t taken = std::min(budget_ - used, packets);
        used += taken;
        packets -= taken;
        if (packets == 0) break;
        ++frame;
        used = 0;
    }
    frontierFrame_ = frame;
    usedInFrontier_ = used;
    return (frame + 1) * frame_;
}

int64_t BusTiming::NextPoll(int64_t now, uint8_t interval) const {
    int64_t period = 1;
    if (speed_ == Speed::High) {
        period = int64_t{1} << (std::clamp<int>(interval, 1, 16) - 1);
    } else {
        period = std::max<int64_t>(interval, 1);
    }
    int64_t frame = now / frame_ + 1;
    frame = (frame + period - 1) / period * period;
    return frame * frame_;
}

}  // namespace emu::usb
