// Writes the control fuzzer's seed corpus: every setting set and read back, writes held by each
// of the transmit holds and then purged, reads with timeouts, waits ended and cancelled, queue
// sizes and the internal requests. Run it again when the script format changes:
//   comx_control_fuzzer_seeds fuzz/corpus/control
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/control_script.h"
#include "fuzz/seed_file.h"
#include "platform/serial.h"

namespace {

using fuzz::ControlStep;
using fuzz::Step;

constexpr uint8_t FunctionOf(ULONG code) { return static_cast<uint8_t>((code >> 2) & 0xFF); }

template <typename Record>
ControlStep Control(ULONG code, const Record& input, uint16_t outputLength = 0) {
    ControlStep step;
    step.step = Step::DeviceControl;
    step.function = FunctionOf(code);
    step.data.resize(sizeof(input));
    std::memcpy(step.data.data(), &input, sizeof(input));
    step.length = outputLength;
    return step;
}

ControlStep Get(ULONG code, uint16_t outputLength, Step kind = Step::DeviceControl) {
    ControlStep step;
    step.step = kind;
    step.function = FunctionOf(code);
    step.length = outputLength;
    return step;
}

ControlStep Plain(Step kind, uint16_t value = 0) {
    ControlStep step;
    step.step = kind;
    step.value = value;
    return step;
}

ControlStep Write(size_t length, uint8_t byte = 'w') {
    ControlStep step;
    step.step = Step::Write;
    step.data.assign(length, byte);
    return step;
}

ControlStep Read(uint16_t length) {
    ControlStep step;
    step.step = Step::Read;
    step.length = length;
    return step;
}

ControlStep Hold(bool on) {
    ControlStep step;
    step.step = Step::HoldOut;
    step.on = on;
    return step;
}

ControlStep Handshake(uint16_t bits, uint16_t limits) {
    ControlStep step = Plain(Step::Handshake, bits);
    step.length = limits;
    return step;
}

ControlStep Pick(Step kind, uint8_t selector) {
    ControlStep step;
    step.step = kind;
    step.selector = selector;
    return step;
}

// Every setting set, then read back.
std::vector<ControlStep> Settings() {
    return {
        Control(IOCTL_SERIAL_SET_BAUD_RATE, SERIAL_BAUD_RATE{115200}),
        Control(IOCTL_SERIAL_SET_LINE_CONTROL, SERIAL_LINE_CONTROL{STOP_BITS_2, EVEN_PARITY, 7}),
        Control(IOCTL_SERIAL_SET_CHARS, SERIAL_CHARS{0x1A, 0x3F, 0x00, 0x7E, 0x11, 0x13}),
        Control(IOCTL_SERIAL_SET_TIMEOUTS, SERIAL_TIMEOUTS{10, 1, 100, 1, 50}),
        Control(IOCTL_SERIAL_SET_QUEUE_SIZE, SERIAL_QUEUE_SIZE{8192, 100}),
        Control(IOCTL_SERIAL_SET_WAIT_MASK, ULONG{0x1FFF}),
        Control(IOCTL_SERIAL_LSRMST_INSERT, UCHAR{0xFF}),
        Control(IOCTL_SERIAL_SET_MODEM_CONTROL, ULONG{0x0B}),
        Get(IOCTL_SERIAL_GET_BAUD_RATE, 4),
        Get(IOCTL_SERIAL_GET_LINE_CONTROL, 3),
        Get(IOCTL_SERIAL_GET_CHARS, 6),
        Get(IOCTL_SERIAL_GET_TIMEOUTS, 20),
        Get(IOCTL_SERIAL_GET_HANDFLOW, 16),
        Get(IOCTL_SERIAL_GET_WAIT_MASK, 4),
        Get(IOCTL_SERIAL_GET_MODEMSTATUS, 4),
        Get(IOCTL_SERIAL_GET_COMMSTATUS, 20),
        Get(IOCTL_SERIAL_GET_PROPERTIES, 64),
        Get(IOCTL_SERIAL_GET_DTRRTS, 4),
        Get(IOCTL_SERIAL_GET_MODEM_CONTROL, 4),
        Get(IOCTL_SERIAL_GET_STATS, 24),
        Get(IOCTL_SERIAL_CLEAR_STATS, 0),
        Get(IOCTL_SERIAL_CONFIG_SIZE, 4),
        Get(IOCTL_SERIAL_GET_COMMCONFIG, 64),
    };
}

// A write held by `hold`, more queued behind it, an xoff counter, then a transmit purge.
std::vector<ControlStep> HeldWritesPurged(std::vector<ControlStep> hold) {
    std::vector<ControlStep> steps = std::move(hold);
    for (const ControlStep& step : {Write(3000), Write(200, 'x'),
                                    Control(IOCTL_SERIAL_XOFF_COUNTER, SERIAL_XOFF_COUNTER{0, 5, 0x13}),
                                    Read(100), Plain(Step::Pass, 25),
                                    Plain(Step::Purge, SERIAL_PURGE_TXABORT | SERIAL_PURGE_TXCLEAR),
                                    Write(10), Plain(Step::Pass, 10),
                                    Plain(Step::Purge, SERIAL_PURGE_RXABORT | SERIAL_PURGE_RXCLEAR)}) {
        steps.push_back(step);
    }
    return steps;
}


}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s CORPUS_DIRECTORY\n", argv[0]);
        return 2;
    }
    const ULONG ctsHandshake = SERIAL_DTR_CONTROL | SERIAL_CTS_HANDSHAKE;
    const uint16_t rtsControl = SERIAL_RTS_CONTROL << 8;
    const struct {
        const char* name;
        std::vector<ControlStep> steps;
    } seeds[] = {
        {"settings", Settings()},
        {"cts-hold-purged", HeldWritesPurged({Handshake(ctsHandshake | rtsControl, 0x2010), Hold(true)})},
        {"xoff-hold-purged", HeldWritesPurged({Get(IOCTL_SERIAL_SET_XOFF, 0)})},
        {"break-purged", HeldWritesPurged({Get(IOCTL_SERIAL_SET_BREAK_ON, 0)})},
        {"dsr-hold-purged",
         HeldWritesPurged({Handshake(SERIAL_DTR_CONTROL | SERIAL_DSR_HANDSHAKE | rtsControl, 0x2010),
                           Plain(Step::SerialState, 0)})},
        {"busy-threads-purged", HeldWritesPurged({Plain(Step::HostData, 0), Write(4000, 'b'), Write(4000, 'c')})},
        {"reads-and-waits",
         {Control(IOCTL_SERIAL_SET_TIMEOUTS, SERIAL_TIMEOUTS{5, 2, 40, 0, 0}), Read(64),
          Control(IOCTL_SERIAL_SET_WAIT_MASK, ULONG{SERIAL_EV_RXCHAR | SERIAL_EV_DSR | SERIAL_EV_TXEMPTY}),
          Get(IOCTL_SERIAL_WAIT_ON_MASK, 4), Write(20), Plain(Step::Pass, 30), Get(IOCTL_SERIAL_WAIT_ON_MASK, 4),
          Plain(Step::SerialState, 3), Get(IOCTL_SERIAL_WAIT_ON_MASK, 4), Pick(Step::Cancel, 8), Read(4096),
          Control(IOCTL_SERIAL_SET_QUEUE_SIZE, SERIAL_QUEUE_SIZE{16384, 4096}), Plain(Step::CancelAll)}},
        {"immediate-and-flush",
         {Get(IOCTL_SERIAL_SET_BREAK_ON, 0), Control(IOCTL_SERIAL_IMMEDIATE_CHAR, UCHAR{'!'}),
          Control(IOCTL_SERIAL_IMMEDIATE_CHAR, UCHAR{'?'}), Write(100), Plain(Step::Flush),
          Get(IOCTL_SERIAL_SET_BREAK_OFF, 0), Plain(Step::Pass, 20), Plain(Step::Flush)}},
        {"error-abort",
         {Handshake(SERIAL_DTR_CONTROL | 0x80 | rtsControl, 0x2010), Read(10), Plain(Step::SerialState, 0x10),
          Plain(Step::Pass, 10), Read(10), Get(IOCTL_SERIAL_GET_COMMSTATUS, 20), Read(10)}},
        {"internal-settings",
         {Get(IOCTL_SERIAL_INTERNAL_BASIC_SETTINGS, 44, Step::InternalControl),
          Get(IOCTL_SERIAL_INTERNAL_DO_WAIT_WAKE, 0, Step::InternalControl), Write(50),
          Get(IOCTL_SERIAL_INTERNAL_CANCEL_WAIT_WAKE, 0, Step::InternalControl)}},
    };
    for (const auto& seed : seeds) {
        const std::string path = std::string(argv[1]) + "/" + seed.name;
        if (!fuzz::WriteSeedFile(path, fuzz::EncodeControlScript(seed.steps))) {
            std::fprintf(stderr, "%s: cannot write %s\n", argv[0], path.c_str());
            return 1;
        }
    }
    return 0;
}
