#include "fuzz/control_script.h"

#include <algorithm>

namespace fuzz {
namespace {

// Reads the input front to back; past its end every read gives zeros and no bytes.
class Reader {
public:
    Reader(const uint8_t* data, size_t size) : at_(data), end_(data + size) {}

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

void ReadArguments(Reader& in, ControlStep* step) {
    switch (step->step) {
        case Step::DeviceControl:
        case Step::InternalControl:
            step->function = in.Byte();
            step->data = in.Bytes(in.Byte() % (kControlBufferMax + 1));
            step->length = in.Byte() % (kControlBufferMax + 1);
            break;
        case Step::Read:
            step->length = in.Word() % (kTransferBytesMax + 1);
            break;
        case Step::Write:
        case Step::HostData:
            step->data = in.Bytes(in.Word() % (kTransferBytesMax + 1));
            break;
        case Step::Purge:
        case Step::Pass:
        case Step::SerialState:
            step->value = in.Byte();
            break;
        case Step::Cancel:
            step->selector = in.Byte();
            break;
        case Step::HoldOut:
            step->on = (in.Byte() & 1) != 0;
            break;
        case Step::Handshake:
            step->value = in.Word();
            step->length = in.Word();
            break;
        case Step::CancelAll:
        case Step::Flush:
        case Step::Count:
            break;
    }
}

void WriteWord(std::vector<uint8_t>& out, uint16_t value) {
    out.push_back(static_cast<uint8_t>(value));
    out.push_back(static_cast<uint8_t>(value >> 8));
}

void WriteArguments(const ControlStep& step, std::vector<uint8_t>& out) {
    switch (step.step) {
        case Step::DeviceControl:
        case Step::InternalControl:
            out.push_back(step.function);
            out.push_back(static_cast<uint8_t>(step.data.size()));
            out.insert(out.end(), step.data.begin(), step.data.end());
            out.push_back(static_cast<uint8_t>(step.length));
            break;
        case Step::Read:
            WriteWord(out, step.length);
            break;
        case Step::Write:
        case Step::HostData:
            WriteWord(out, static_cast<uint16_t>(step.data.size()));
            out.insert(out.end(), step.data.begin(), step.data.end());
            break;
        case Step::Purge:
        case Step::Pass:
        case Step::SerialState:
            out.push_back(static_cast<uint8_t>(step.value));
            break;
        case Step::Cancel:
            out.push_back(step.selector);
            break;
        case Step::HoldOut:
            out.push_back(step.on ? 1 : 0);
            break;
        case Step::Handshake:
            WriteWord(out, step.value);
            WriteWord(out, step.length);
            break;
        case Step::CancelAll:
        case Step::Flush:
        case Step::Count:
            break;
    }
}

}  // namespace

std::vector<ControlStep> DecodeControlScript(const uint8_t* data, size_t size) {
    Reader in(data, size);
    std::vector<ControlStep> steps;
    while (!in.Done() && steps.size() < kControlStepsMax) {
        ControlStep step;
        step.step = static_cast<Step>(in.Byte() % static_cast<uint8_t>(Step::Count));
        ReadArguments(in, &step);
        steps.push_back(std::move(step));
    }
    return steps;
}

std::vector<uint8_t> EncodeControlScript(const std::vector<ControlStep>& steps) {
    std::vector<uint8_t> out;
    for (const ControlStep& step : steps) {
        out.push_back(static_cast<uint8_t>(step.step));
        WriteArguments(step, out);
    }
    return out;
}

}  // namespace fuzz
