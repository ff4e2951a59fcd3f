// `comx pty`: one pseudo-terminal per handset, bridged to its COM port until SIGINT, SIGTERM or
// SIGHUP; each pty's path (and link) is printed once it is ready for programs.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <pthread.h>
#include <system_error>
#include <unistd.h>
#include <vector>

#include "host/comx/commands.h"
#include "host/comx/pty_bridge.h"

namespace {

// A link made where the user asked. Whatever stands there already is replaced only when it is a
// symbolic link itself (an earlier run's), never a file.
bool MakeLink(const std::string& link, const std::string& target) {
    std::error_code error;
    const auto status = std::filesystem::symlink_status(link, error);
    if (std::filesystem::exists(status) || std::filesystem::is_symlink(status)) {
        if (!std::filesystem::is_symlink(status)) {
            std::fprintf(stderr, "comx: %s exists and is not a symbolic link; not replacing it\n", link.c_str());
            return false;
        }
        std::filesystem::remove(link, error);
    }
    std::filesystem::create_symlink(target, link, error);
    if (error) {
        std::fprintf(stderr, "comx: cannot link %s to %s: %s\n", link.c_str(), target.c_str(), error.message().c_str());
        return false;
    }
    return true;
}

void RemoveLink(const std::string& link, const std::string& target) {
    std::error_code error;
    if (std::filesystem::is_symlink(std::filesystem::symlink_status(link, error)) &&
        std::filesystem::read_symlink(link, error) == target) {
        std::filesystem::remove(link, error);
    }
}

}  // namespace

int RunPty(const PtyOptions& options) {
    // Blocked before the machine starts its threads, so the signals come only to sigwait below.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    Session session(MakeSessionOptions(options.common, emu::ClockMode::Real));
    if (!session.Start()) return 1;

    struct Bridged {
        std::unique_ptr<PtyBridge> bridge;
        std::string link;
    };
    std::vector<Bridged> bridges;
    bool ok = true;
    for (unsigned i = 0; i < options.handsets && ok; ++i) {
        PluggedHandset* plugged = session.Plug(options.handset, options.speed);
        if (plugged == nullptr) {
            ok = false;
            break;
        }
        session.ShowPort(*plugged);
        std::unique_ptr<ComPort> port;
        const NTSTATUS opened = ComPort::Open(plugged->comName, &port);
        if (!NT_SUCCESS(opened)) {
            std::fprintf(stderr, "comx: opening %s failed with status 0x%08X\n", Narrow(plugged->comName).c_str(),
                         static_cast<unsigned>(opened));
            ok = false;
            break;
        }
        const std::string comName = Narrow(plugged->comName);
        auto bridge = std::make_unique<PtyBridge>([&session, comName](const LineSettings& line) {
            session.Step("%s: the program on the pty set the line to %s", comName.c_str(), Describe(line).c_str());
        });
        std::string error;
        if (!bridge->Open(std::move(port), options.line, &error)) {
            std::fprintf(stderr, "comx: %s\n", error.c_str());
            ok = false;
            break;
        }
        Bridged bridged{std::move(bridge), ""};
        if (!options.link.empty()) {
            bridged.link = i == 0 ? options.link : options.link + std::to_string(i);
            if (!MakeLink(bridged.link, bridged.bridge->Path())) {
                bridged.link.clear();
                ok = false;
            }
        }
        bridged.bridge->Start();
        session.Step("%s <-> %s%s%s (%s)", comName.c_str(), bridged.bridge->Path().c_str(),
                     bridged.link.empty() ? "" : ", linked as ", bridged.link.c_str(), Describe(options.line).c_str());
        bridges.push_back(std::move(bridged));
    }

    if (ok) {
        session.Step("bridging until interrupted (Ctrl-C)");
        int signal = 0;
        sigwait(&stopSignals, &signal);
        session.Step("%s: closing the ptys", strsignal(signal));
    }
    for (Bridged& bridged : bridges) {
        const std::string path = bridged.bridge->Path();
        bridged.bridge->Stop();
        if (!bridged.link.empty()) RemoveLink(bridged.link, path);
    }
    bridges.clear();
    const bool clean = session.Finish();
    return ok && clean ? 0 : 1;
}
