// A Linux pseudo-terminal bridged to an emulated COM port: what a program writes to the pty goes
// to the port, what the port receives comes out of the pty. The pty is in packet mode with
// external processing on, so the bridge hears of every change of the terminal's settings and
// gives the port the same speed, stop bits and RTS/CTS flow control. (A Linux pty forces 8 data
// bits without parity into every setting, so those two are not seen; they stay as the port was set.)
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "host/comx/com_port.h"

class PtyBridge {
public:
    // `report` hears of each change of the line the program on the pty makes; it is called from
    // the bridge's own thread.
    explicit PtyBridge(std::function<void(const LineSettings&)> report) : report_(std::move(report)) {}
    ~PtyBridge();
    PtyBridge(const PtyBridge&) = delete;
    PtyBridge& operator=(const PtyBridge&) = delete;

    // Makes the pty, raw with the port's settings, and takes the open port; false with `*error`.
    bool Open(std::unique_ptr<ComPort> port, const LineSettings& line, std::string* error);
    // The pty's path for programs: "/dev/pts/7".
    const std::string& Path() const { return path_; }
    // Starts the two directions, each a thread of its own.
    void Start();
    // Ends both directions and closes the pty and the port.
    void Stop();

private:
    void PortToPty();
    void PtyToPort();
    // Gives the port the terminal's settings when they changed.
    void FollowSettings();
    bool WriteToPty(const char* data, size_t length);

    std::unique_ptr<ComPort> port_;
    int master_ = -1;
    // Held open by the bridge so the pty outlives the programs that open and close it.
    int slave_ = -1;
    std::string path_;
    LineSettings line_;
    std::function<void(const LineSettings&)> report_;
    std::atomic<bool> stopping_{false};
    std::thread toPty_;
    std::thread toPort_;
};
