// `comx demo`: the whole life of a port on the virtual clock, one line per step: the driver
// loads, an AT-modem handset arrives and its port appears, a program opens it, sets the line,
// talks to the modem, dials, sends data, escapes and hangs up, closes; the handset leaves and the
// driver unloads clean. The virtual clock makes every time shown exact and the run fast.
#include <chrono>
#include <cstdio>
#include <string>

#include "host/comx/commands.h"

namespace {

constexpr uint32_t kReplyWaitMs = 2000;
// The modem's escape needs a second of silence before and after "+++".
constexpr int64_t kGuardTimeUnits = 11000000;
constexpr int64_t kMillisecondUnits = 10000;
constexpr int kLineWaitMs = 100;

// A modem's reply without the echo and the blank lines around each result: "OK", "CONNECT 115200".
std::string Results(const std::string& reply, const std::string& sent) {
    std::string text = reply;
    if (text.compare(0, sent.size(), sent) == 0) text.erase(0, sent.size());
    std::string shown;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find_first_of("\r\n", start);
        if (end == std::string::npos) end = text.size();
        if (end > start) {
            if (!shown.empty()) shown += " | ";
            shown += text.substr(start, end - start);
        }
        start = end + 1;
    }
    return shown.empty() ? "(nothing)" : shown;
}

void Pause(int64_t units) {
    LARGE_INTEGER due;
    due.QuadPart = -units;
    KeDelayExecutionThread(KernelMode, FALSE, &due);
}

class Dialogue {
public:
    Dialogue(Session& session, ComPort& port) : session_(session), port_(port) {}

    // Sends a command line and waits for the result it should end with; false when it did not come.
    bool Command(const std::string& command, const std::string& expected) {
        const std::string sent = command + "\r";
        if (!NT_SUCCESS(port_.Write(sent.data(), sent.size()))) return Failed("the write of " + command);
        const std::string reply = port_.ReadUntil(expected + "\r\n", kReplyWaitMs);
        session_.Step("sent %-12s received %s", ('"' + command + '"').c_str(), Results(reply, sent).c_str());
        if (reply.find(expected) == std::string::npos) return Failed("the reply " + expected + " to " + command);
        return true;
    }

    bool Escape() {
        Pause(kGuardTimeUnits);
        if (!NT_SUCCESS(port_.Write("+++", 3))) return Failed("the write of +++");
        const std::string reply = port_.ReadUntil("OK\r\n", kReplyWaitMs);
        session_.Step("sent %-12s received %s after the guard time", "\"+++\"", Results(reply, "+++").c_str());
        return reply.find("OK") != std::string::npos || Failed("the OK after +++");
    }

    bool Data(const std::string& text) {
        if (!NT_SUCCESS(port_.Write(text.data(), text.size()))) return Failed("the data write");
        const std::string back = port_.ReadUntil(text, kReplyWaitMs);
        session_.Step("sent %zu data bytes, the far end echoed %zu: \"%s\"", text.size(), back.size(), back.c_str());
        return back == text || Failed("the echoed data");
    }

    // The handset reports its lines on the interrupt endpoint, polled every few frames: the
    // status is shown once the lines in `mask` read `expected`, or as they are after the wait.
    bool ShowModemStatus(const char* when, ULONG mask, ULONG expected) {
        ULONG status = 0;
        for (int waited = 0; waited <= kLineWaitMs; ++waited) {
            port_.ModemStatus(&status);
            if ((status & mask) == expected) break;
            Pause(kMillisecondUnits);
        }
        session_.Step("modem status %s: %s", when, DescribeModemStatus(status).c_str());
        return (status & mask) == expected || Failed(std::string("the modem status ") + when);
    }

    bool Failed(const std::string& what) {
        std::fprintf(stderr, "comx: demo failed at %s\n", what.c_str());
        return false;
    }

private:
    Session& session_;
    ComPort& port_;
};

bool UsePort(Session& session, const PluggedHandset& plugged) {
    const std::u16string dosName = u"\\\\.\\" + plugged.comName;
    std::unique_ptr<ComPort> port;
    const NTSTATUS opened = ComPort::Open(plugged.comName, &port);
    if (!NT_SUCCESS(opened)) {
        std::fprintf(stderr, "comx: opening %s failed with status 0x%08X\n", Narrow(dosName).c_str(),
                     static_cast<unsigned>(opened));
        return false;
    }
    session.Step("opened %s", Narrow(dosName).c_str());

    LineSettings line;
    if (!NT_SUCCESS(port->SetUp(line, kReplyWaitMs))) {
        std::fprintf(stderr, "comx: setting the line of %s failed\n", Narrow(dosName).c_str());
        return false;
    }
    const std::vector<uint8_t> coding = plugged.handset->LineCoding();
    if (coding.size() == 7) {
        const unsigned rate = coding[0] | coding[1] << 8 | coding[2] << 16 | static_cast<unsigned>(coding[3]) << 24;
        session.Step("line set to %s, DTR and RTS on; the handset's line coding: %u baud, %u data bits",
                     Describe(line).c_str(), rate, coding[6]);
    }

    Dialogue dialogue(session, *port);
    const bool ok = dialogue.ShowModemStatus("before dialling", kModemDsr | kModemCarrier, kModemDsr) &&
                    dialogue.Command("AT", "OK") && dialogue.Command("ATI", "OK") &&
                    dialogue.Command("ATD5551234", "CONNECT") &&
                    dialogue.ShowModemStatus("once connected", kModemCarrier, kModemCarrier) &&
                    dialogue.Data("Hello through COMX") && dialogue.Escape() && dialogue.Command("ATH", "OK") &&
                    dialogue.ShowModemStatus("after hanging up", kModemCarrier, 0);
    port->Close();
    session.Step("closed %s", Narrow(dosName).c_str());
    return ok;
}

}  // namespace

int RunDemo(const DemoOptions& options) {
    const auto started = std::chrono::steady_clock::now();
    Session session(MakeSessionOptions(options.common, emu::ClockMode::Virtual));
    if (!session.Start()) return 1;
    bool ok = true;
    for (unsigned i = 0; i < options.handsets && ok; ++i) {
        PluggedHandset* plugged = session.Plug(HandsetKind::Modem, emu::usb::Speed::Full);
        ok = plugged != nullptr;
        if (ok) session.ShowPort(*plugged);
    }
    for (auto& plugged : session.Handsets()) {
        if (ok) ok = UsePort(session, *plugged);
        session.Unplug(*plugged);
    }
    const bool clean = session.Finish();
    const double realMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    std::printf("demo %s in %.3f s of virtual time, %.0f ms of real time\n", ok && clean ? "done" : "FAILED",
                session.UptimeSeconds(), realMs);
    return ok && clean ? 0 : 1;
}
