#include "host/comx/com_port.h"

#include <cstdio>
#include <limits>
#include <utility>

namespace {

constexpr ULONG kForever = std::numeric_limits<ULONG>::max();

}  // namespace

std::string Describe(const LineSettings& line) {
    static constexpr char kParityLetters[] = {'N', 'O', 'E', 'M', 'S'};
    static constexpr const char* kStopBits[] = {"1", "1.5", "2"};
    std::string text = std::to_string(line.baudRate) + " " + std::to_string(line.dataBits) +
                       kParityLetters[static_cast<int>(line.parity)] + kStopBits[static_cast<int>(line.stopBits)];
    if (line.rtsCts) text += " RTS/CTS";
    return text;
}

std::string DescribeModemStatus(ULONG status) {
    std::string text;
    for (auto [bit, name] : {std::pair{kModemCts, "CTS"}, {kModemDsr, "DSR"}, {kModemRing, "RI"}, {kModemCarrier, "DCD"}}) {
        if ((status & bit) == 0) continue;
        if (!text.empty()) text += ' ';
        text += name;
    }
    return text.empty() ? "none" : text;
}

NTSTATUS ComPort::Open(const std::u16string& comName, std::unique_ptr<ComPort>* port) {
    std::unique_ptr<emu::io::File> file;
    const NTSTATUS status = emu::io::File::Open(u"\\DosDevices\\" + comName, {}, &file);
    if (!NT_SUCCESS(status)) return status;
    port->reset(new ComPort(std::move(file)));
    return STATUS_SUCCESS;
}

std::unique_ptr<ComPort> ComPort::OpenAndSetUp(const std::u16string& comName, const LineSettings& line,
                                               uint32_t readWaitMs) {
    std::unique_ptr<ComPort> port;
    NTSTATUS status = Open(comName, &port);
    if (NT_SUCCESS(status)) status = port->SetUp(line, readWaitMs);
    if (NT_SUCCESS(status)) return port;
    const std::string name(comName.begin(), comName.end());
    std::fprintf(stderr, "comx: setting up %s failed with status 0x%08X\n", name.c_str(), static_cast<unsigned>(status));
    return nullptr;
}

NTSTATUS ComPort::Control(ULONG code, const void* input, ULONG inputLength, void* output, ULONG outputLength) {
    return file_->Call(emu::io::DeviceControlRequest(code, input, inputLength, output, outputLength)).Status;
}

NTSTATUS ComPort::SetLine(const LineSettings& line) {
    static constexpr UCHAR kParity[] = {NO_PARITY, ODD_PARITY, EVEN_PARITY, MARK_PARITY, SPACE_PARITY};
    static constexpr UCHAR kStopBits[] = {STOP_BIT_1, STOP_BITS_1_5, STOP_BITS_2};
    SERIAL_BAUD_RATE baud{line.baudRate};
    NTSTATUS status = Control(IOCTL_SERIAL_SET_BAUD_RATE, &baud, sizeof baud);
    if (!NT_SUCCESS(status)) return status;
    SERIAL_LINE_CONTROL control{};
    control.StopBits = kStopBits[static_cast<int>(line.stopBits)];
    control.Parity = kParity[static_cast<int>(line.parity)];
    control.WordLength = line.dataBits;
    status = Control(IOCTL_SERIAL_SET_LINE_CONTROL, &control, sizeof control);
    if (!NT_SUCCESS(status)) return status;

    // Only the handshake changes; the limits and the other flow bits stay as the port has them.
    SERIAL_HANDFLOW flow{};
    status = Control(IOCTL_SERIAL_GET_HANDFLOW, nullptr, 0, &flow, sizeof flow);
    if (!NT_SUCCESS(status)) return status;
    flow.ControlHandShake &= ~(SERIAL_DTR_MASK | SERIAL_OUT_HANDSHAKEMASK);
    flow.ControlHandShake |= SERIAL_DTR_CONTROL | (line.rtsCts ? SERIAL_CTS_HANDSHAKE : 0);
    flow.FlowReplace &= ~SERIAL_RTS_MASK;
    flow.FlowReplace |= line.rtsCts ? SERIAL_RTS_HANDSHAKE : SERIAL_RTS_CONTROL;
    return Control(IOCTL_SERIAL_SET_HANDFLOW, &flow, sizeof flow);
}

NTSTATUS ComPort::SetUp(const LineSettings& line, uint32_t readWaitMs) {
    NTSTATUS status = SetLine(line);
    if (NT_SUCCESS(status)) status = SetReadWait(readWaitMs);
    if (NT_SUCCESS(status)) status = SetDtr(true);
    if (NT_SUCCESS(status) && !line.rtsCts) status = SetRts(true);
    return status;
}

NTSTATUS ComPort::SetReadWait(uint32_t waitMs) {
    // Interval and multiplier at their maximum with a constant: a read returns at once with what is
    // there, or with the first bytes to come within the constant.
    SERIAL_TIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = kForever;
    timeouts.ReadTotalTimeoutMultiplier = kForever;
    timeouts.ReadTotalTimeoutConstant = waitMs;
    const NTSTATUS status = Control(IOCTL_SERIAL_SET_TIMEOUTS, &timeouts, sizeof timeouts);
    if (NT_SUCCESS(status)) readWaitMs_ = waitMs;
    return status;
}

NTSTATUS ComPort::SetDtr(bool on) { return Control(on ? IOCTL_SERIAL_SET_DTR : IOCTL_SERIAL_CLR_DTR); }

NTSTATUS ComPort::SetRts(bool on) { return Control(on ? IOCTL_SERIAL_SET_RTS : IOCTL_SERIAL_CLR_RTS); }

NTSTATUS ComPort::ModemStatus(ULONG* status) {
    *status = 0;
    return Control(IOCTL_SERIAL_GET_MODEMSTATUS, nullptr, 0, status, sizeof *status);
}

NTSTATUS ComPort::Write(const void* data, size_t length) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    while (length > 0) {
        const ULONG chunk = length > kForever ? kForever : static_cast<ULONG>(length);
        const IO_STATUS_BLOCK result = file_->Call(emu::io::WriteRequest(bytes, chunk));
        if (!NT_SUCCESS(result.Status)) return result.Status;
        if (result.Information == 0) return STATUS_UNSUCCESSFUL;  // a write that moved nothing would loop forever
        bytes += result.Information;
        length -= result.Information;
    }
    return STATUS_SUCCESS;
}

NTSTATUS ComPort::Read(void* buffer, size_t length, size_t* got) {
    const ULONG asked = length > kForever ? kForever : static_cast<ULONG>(length);
    const IO_STATUS_BLOCK result = file_->Call(emu::io::ReadRequest(buffer, asked));
    *got = result.Information;
    // A read ended by its timeout is a success with fewer bytes.
    return result.Status == STATUS_TIMEOUT ? STATUS_SUCCESS : result.Status;
}

std::string ComPort::ReadUntil(const std::string& text, uint32_t timeoutMs) {
    std::string received;
    if (!NT_SUCCESS(SetReadWait(timeoutMs))) return received;
    char chunk[256];
    while (received.find(text) == std::string::npos) {
        size_t got = 0;
        if (!NT_SUCCESS(Read(chunk, sizeof chunk, &got)) || got == 0) break;
        received.append(chunk, got);
    }
    return received;
}

void ComPort::CancelAll() {
    if (file_ != nullptr) file_->CancelAll();
}

void ComPort::Close() {
    if (file_ != nullptr) file_->Close();
    file_.reset();
}
