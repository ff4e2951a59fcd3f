// `comx term`: the terminal becomes the COM port of one handset: keys go to the port, what the
// port receives is shown. The terminal is raw while it runs; Ctrl-] or the end of the input quits.
#include <atomic>
#include <cstdio>
#include <poll.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include "emu/kernel/machine.h"
#include "host/comx/commands.h"

namespace {

constexpr char kQuitKey = 0x1D;  // Ctrl-]
constexpr int kStopCheckMs = 100;
constexpr uint32_t kPortReadWaitMs = 50;

// Puts the terminal in raw mode for as long as it lives, when the input is a terminal.
class RawTerminal {
public:
    RawTerminal() {
        if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &saved_) != 0) return;
        termios raw = saved_;
        cfmakeraw(&raw);
        raw.c_oflag |= OPOST | ONLCR;  // the step lines still start at the left
        active_ = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
    }
    ~RawTerminal() {
        if (active_) tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
    }

private:
    termios saved_{};
    bool active_ = false;
};

}  // namespace

int RunTerm(const TermOptions& options) {
    Session session(MakeSessionOptions(options.common, emu::ClockMode::Real));
    if (!session.Start()) return 1;
    PluggedHandset* plugged = session.Plug(options.handset, options.speed);
    if (plugged == nullptr) return session.Finish(), 1;
    session.ShowPort(*plugged);

    const std::string comName = Narrow(plugged->comName);
    std::unique_ptr<ComPort> port = ComPort::OpenAndSetUp(plugged->comName, options.line, kPortReadWaitMs);
    if (port == nullptr) return session.Finish(), 1;
    session.Step("%s open at %s with a %s handset; Ctrl-] quits", comName.c_str(), Describe(options.line).c_str(),
                 HandsetKindName(options.handset));

    std::atomic<bool> stopping{false};
    bool ok = true;
    {
        RawTerminal raw;
        std::thread shown([&] {
            emu::AttachedThread attached("term: port to screen");
            char buffer[1024];
            while (!stopping) {
                size_t got = 0;
                if (!NT_SUCCESS(port->Read(buffer, sizeof buffer, &got))) break;
                if (got > 0 && write(STDOUT_FILENO, buffer, got) < 0) break;
            }
        });
        char buffer[1024];
        while (true) {
            pollfd ready{STDIN_FILENO, POLLIN, 0};
            if (poll(&ready, 1, kStopCheckMs) <= 0) continue;
            const ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
            if (got <= 0) break;
            ssize_t keys = 0;
            while (keys < got && buffer[keys] != kQuitKey) ++keys;
            if (keys > 0 && !NT_SUCCESS(port->Write(buffer, static_cast<size_t>(keys)))) {
                ok = false;
                break;
            }
            if (keys < got) break;
        }
        stopping = true;
        shown.join();
    }
    std::printf("\n");
    port->Close();
    session.Step("%s closed", comName.c_str());
    const bool clean = session.Finish();
    return ok && clean ? 0 : 1;
}
