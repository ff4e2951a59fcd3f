#include "host/comx/pty_bridge.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "emu/kernel/machine.h"
#include "host/comx/termios_line.h"

namespace {

// How long a direction waits before it looks at whether the bridge is stopping.
constexpr int kStopCheckMs = 100;
constexpr uint32_t kPortReadWaitMs = 50;
constexpr size_t kChunkBytes = 4096;

}  // namespace

PtyBridge::~PtyBridge() { Stop(); }

bool PtyBridge::Open(std::unique_ptr<ComPort> port, const LineSettings& line, std::string* error) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
        *error = std::string("cannot make a pseudo-terminal: ") + std::strerror(errno);
        return false;
    }
    char name[128];
    if (ptsname_r(master_, name, sizeof name) != 0) {
        *error = std::string("cannot name the pseudo-terminal: ") + std::strerror(errno);
        return false;
    }
    path_ = name;
    slave_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0) {
        *error = "cannot open " + path_ + ": " + std::strerror(errno);
        return false;
    }
    // Raw from the start: a terminal that echoed would send the port's own bytes back to it
    // before a program sets its mode. EXTPROC makes every later change of settings a packet.
    termios settings{};
    tcgetattr(slave_, &settings);
    ToTermios(line, &settings);
    settings.c_lflag |= EXTPROC;
    tcsetattr(slave_, TCSANOW, &settings);
    int on = 1;
    if (ioctl(master_, TIOCPKT, &on) != 0) {
        *error = std::string("cannot put the pseudo-terminal in packet mode: ") + std::strerror(errno);
        return false;
    }
    port_ = std::move(port);
    line_ = line;
    if (!NT_SUCCESS(port_->SetUp(line_, kPortReadWaitMs))) {
        *error = "cannot set up the port";
        return false;
    }
    return true;
}

void PtyBridge::Start() {
    toPty_ = std::thread([this] { PortToPty(); });
    toPort_ = std::thread([this] { PtyToPort(); });
}

void PtyBridge::Stop() {
    stopping_ = true;
    if (toPty_.joinable()) toPty_.join();
    if (toPort_.joinable()) toPort_.join();
    if (port_ != nullptr) port_->Close();
    port_.reset();
    if (slave_ >= 0) close(slave_);
    if (master_ >= 0) close(master_);
    slave_ = master_ = -1;
}

bool PtyBridge::WriteToPty(const char* data, size_t length) {
    while (length > 0 && !stopping_) {
        const ssize_t written = write(master_, data, length);
        if (written > 0) {
            data += written;
            length -= static_cast<size_t>(written);
            continue;
        }
        if (written < 0 && errno != EAGAIN && errno != EINTR) return false;
        // The pty is full until its program reads.
        pollfd ready{master_, POLLOUT, 0};
        poll(&ready, 1, kStopCheckMs);
    }
    return true;
}

void PtyBridge::PortToPty() {
    emu::AttachedThread attached("pty bridge: port to pty");
    char buffer[kChunkBytes];
    while (!stopping_) {
        size_t got = 0;
        if (!NT_SUCCESS(port_->Read(buffer, sizeof buffer, &got))) break;
        if (got > 0 && !WriteToPty(buffer, got)) break;
    }
}

void PtyBridge::FollowSettings() {
    termios settings{};
    if (tcgetattr(master_, &settings) != 0) return;
    std::optional<LineSettings> line = FromTermios(settings);
    if (!line) return;
    // What the pty cannot hold stays as the port has it.
    line->dataBits = line_.dataBits;
    line->parity = line_.parity;
    if (line->baudRate == line_.baudRate && line->stopBits == line_.stopBits && line->rtsCts == line_.rtsCts) return;
    if (!NT_SUCCESS(port_->SetLine(*line))) return;
    line_ = *line;
    if (report_) report_(line_);
}

void PtyBridge::PtyToPort() {
    emu::AttachedThread attached("pty bridge: pty to port");
    // One more byte than a chunk: packet mode puts a status byte before the data.
    char buffer[kChunkBytes + 1];
    while (!stopping_) {
        pollfd ready{master_, POLLIN, 0};
        if (poll(&ready, 1, kStopCheckMs) <= 0) continue;
        const ssize_t got = read(master_, buffer, sizeof buffer);
        if (got <= 0) continue;
        if (buffer[0] != TIOCPKT_DATA) {
            if ((buffer[0] & TIOCPKT_IOCTL) != 0) FollowSettings();
            continue;
        }
        // A program may set the terminal and write at once; the settings go first.
        FollowSettings();
        if (got > 1 && !NT_SUCCESS(port_->Write(buffer + 1, static_cast<size_t>(got - 1)))) break;
    }
}
