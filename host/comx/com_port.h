// A COM port of the emulated machine as the comx tool uses it: opened by its DOS name, with its
// line settings, timeouts and modem lines set by the serial device-control requests, and bytes
// read and written through the I/O manager like any program's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "emu/io/application_io.h"
#include "platform/serial.h"

// The modem status bits IOCTL_SERIAL_GET_MODEMSTATUS gives (the 16550's modem status register).
inline constexpr ULONG kModemCts = 0x10;
inline constexpr ULONG kModemDsr = 0x20;
inline constexpr ULONG kModemRing = 0x40;
inline constexpr ULONG kModemCarrier = 0x80;
std::string DescribeModemStatus(ULONG status);  // "CTS DSR DCD", or "none"

enum class Parity { None, Odd, Even, Mark, Space };
enum class StopBits { One, OnePointFive, Two };

struct LineSettings {
    uint32_t baudRate = 115200;
    uint8_t dataBits = 8;  // 5 to 8
    Parity parity = Parity::None;
    StopBits stopBits = StopBits::One;
    bool rtsCts = false;   // hardware flow control: RTS follows the receive buffer, CTS holds transmission
};

std::string Describe(const LineSettings& line);  // "115200 8N1", with " RTS/CTS"

class ComPort {
public:
    // Opens "\DosDevices\<comName>" (comName as "COM3"); the status of the open.
    static NTSTATUS Open(const std::u16string& comName, std::unique_ptr<ComPort>* port);
    // Open, then SetUp: the port ready for a command, or null after saying on stderr what failed.
    static std::unique_ptr<ComPort> OpenAndSetUp(const std::u16string& comName, const LineSettings& line,
                                                 uint32_t readWaitMs);
    ~ComPort() { Close(); }
    ComPort(const ComPort&) = delete;
    ComPort& operator=(const ComPort&) = delete;

    // Baud rate, line control and handshake, the first failing request's status.
    NTSTATUS SetLine(const LineSettings& line);
    // What a program does after the open: the line, the read wait, DTR on and RTS on (unless
    // RTS/CTS handshake drives RTS, when the port refuses to have it set).
    NTSTATUS SetUp(const LineSettings& line, uint32_t readWaitMs);
    // Reads return what is there as soon as one byte is, or nothing after `waitMs`.
    NTSTATUS SetReadWait(uint32_t waitMs);
    NTSTATUS SetDtr(bool on);
    NTSTATUS SetRts(bool on);
    NTSTATUS ModemStatus(ULONG* status);

    // Writes all of `data` (a write completes once its bytes are on their way to the handset).
    NTSTATUS Write(const void* data, size_t length);
    // One read: up to `length` bytes, as the read wait allows; `*got` bytes came.
    NTSTATUS Read(void* buffer, size_t length, size_t* got);
    // Reads until `text` has come or `timeoutMs` of waiting found nothing more; what came.
    std::string ReadUntil(const std::string& text, uint32_t timeoutMs);

    // Cancels what is still in the driver on this handle, so a blocked read returns.
    void CancelAll();
    void Close();

private:
    explicit ComPort(std::unique_ptr<emu::io::File> file) : file_(std::move(file)) {}
    NTSTATUS Control(ULONG code, const void* input = nullptr, ULONG inputLength = 0, void* output = nullptr,
                     ULONG outputLength = 0);

    std::unique_ptr<emu::io::File> file_;
    uint32_t readWaitMs_ = 0;
};
