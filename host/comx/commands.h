// The comx commands and their options, as the command line gives them.
#pragma once

#include <string>

#include "host/comx/com_port.h"
#include "host/comx/session.h"

// Options every command takes.
struct CommonOptions {
    std::string hiveFile;
    std::string captureFile;
    std::string windowsVersion;
};

SessionOptions MakeSessionOptions(const CommonOptions& common, emu::ClockMode clock);

struct DemoOptions {
    CommonOptions common;
    unsigned handsets = 1;
};

struct TermOptions {
    CommonOptions common;
    HandsetKind handset = HandsetKind::Modem;
    emu::usb::Speed speed = emu::usb::Speed::Full;
    LineSettings line;
};

struct PtyOptions {
    CommonOptions common;
    HandsetKind handset = HandsetKind::Modem;
    emu::usb::Speed speed = emu::usb::Speed::Full;
    unsigned handsets = 1;
    std::string link;  // a symbolic link to the pty, numbered from the second handset on
    LineSettings line;  // until the program on the pty sets its own
};

struct TransferOptions {
    CommonOptions common;
    std::string file;
    HandsetKind handset = HandsetKind::Loopback;
    emu::usb::Speed speed = emu::usb::Speed::Full;
    emu::ClockMode clock = emu::ClockMode::Real;
    LineSettings line;
    bool progress = true;
};

// Each returns the process's exit status.
int RunDemo(const DemoOptions& options);
int RunTerm(const TermOptions& options);
int RunPty(const PtyOptions& options);
int RunTransfer(const TransferOptions& options);
