#pragma once
// How both fuzzers read their input: front to back; past its end every read gives zeros and no
// bytes, so any input, however short, decodes to a whole script.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace fuzz {

class InputReader {
public:
    InputReader(const uint8_t* data, size_t size) : at_(data), end_(data + size) {}

    bool Done() const { return at_ == end_; }
    uint8_t Byte() { return Done() ? 0 : *at_++; }
    uint16_t Word() {
        const uint8_t low = Byte();
        return static_cast<uint16_t>(low | Byte() << 8);
    }
    std::vector<uint8_t> Bytes(size_t wanted) {
        const size_t count = std::min(wanted, static_cast<size_t>(end_ - at_));
        std::vector<uint8_t> bytes(at_, at_ + count);
        at_ += count;
        return bytes;
    }

private:
    const uint8_t* at_;
    const uint8_t* end_;
};

}  // namespace fuzz
