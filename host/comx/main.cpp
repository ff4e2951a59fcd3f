// The comx tool: boots the emulated machine with the COMX driver, plugs simulated handsets in
// and lets a person, a terminal program or a script use their COM ports.
#include <CLI/CLI.hpp>

#include <map>
#include <string>

#include "host/comx/commands.h"

namespace {

const std::map<std::string, HandsetKind> kHandsetKinds = {
    {"modem", HandsetKind::Modem}, {"loopback", HandsetKind::Loopback}, {"sink", HandsetKind::Sink}};
const std::map<std::string, emu::usb::Speed> kSpeeds = {{"full", emu::usb::Speed::Full},
                                                        {"high", emu::usb::Speed::High}};
const std::map<std::string, Parity> kParities = {{"none", Parity::None}, {"odd", Parity::Odd},
                                                 {"even", Parity::Even}, {"mark", Parity::Mark},
                                                 {"space", Parity::Space}};
const std::map<std::string, StopBits> kStopBits = {
    {"1", StopBits::One}, {"1.5", StopBits::OnePointFive}, {"2", StopBits::Two}};
const std::map<std::string, emu::ClockMode> kClocks = {{"real", emu::ClockMode::Real},
                                                       {"virtual", emu::ClockMode::Virtual}};

void AddCommon(CLI::App* command, CommonOptions* common) {
    command->add_option("--hive", common->hiveFile,
                        "keep the machine's registry in FILE: loaded when it exists, saved at the end")
        ->type_name("FILE");
    command->add_option("--capture", common->captureFile, "write every USB request to FILE (USBPcap, for tshark)")
        ->type_name("FILE");
    command->add_option("--windows-version", common->windowsVersion,
                        "the Windows version of a fresh registry (default 5.1)")
        ->type_name("X.Y");
}

void AddHandset(CLI::App* command, HandsetKind* kind, emu::usb::Speed* speed) {
    command->add_option("--handset", *kind, "what the handset does with the data: modem, loopback or sink")
        ->transform(CLI::CheckedTransformer(kHandsetKinds, CLI::ignore_case))
        ->type_name("KIND");
    command->add_option("--speed", *speed, "USB speed of the handset: full or high")
        ->transform(CLI::CheckedTransformer(kSpeeds, CLI::ignore_case))
        ->type_name("SPEED");
}

void AddLine(CLI::App* command, LineSettings* line) {
    command->add_option("--baud", line->baudRate, "baud rate")->check(CLI::Range(1u, 4000000u));
    command->add_option("--data-bits", line->dataBits, "data bits: 5 to 8")->check(CLI::Range(5, 8));
    command->add_option("--parity", line->parity, "none, odd, even, mark or space")
        ->transform(CLI::CheckedTransformer(kParities, CLI::ignore_case));
    command->add_option("--stop-bits", line->stopBits, "1, 1.5 or 2")->transform(CLI::CheckedTransformer(kStopBits));
    command->add_flag("--rtscts", line->rtsCts, "RTS/CTS hardware flow control");
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"comx: the COMX driver on the emulated machine, with simulated USB handsets"};
    app.require_subcommand(1);
    app.footer("Run 'comx COMMAND --help' for a command's options.");

    DemoOptions demo;
    CLI::App* demoCommand = app.add_subcommand(
        "demo",
        "boot, load the driver, plug an AT-modem handset and use its COM port step by step (virtual clock)");
    AddCommon(demoCommand, &demo.common);
    demoCommand->add_option("--handsets", demo.handsets, "plug N handsets, one port each")->check(CLI::Range(1u, 8u));

    TermOptions term;
    CLI::App* termCommand =
        app.add_subcommand("term", "an interactive terminal on the COM port of a handset (real clock; Ctrl-] quits)");
    AddCommon(termCommand, &term.common);
    AddHandset(termCommand, &term.handset, &term.speed);
    AddLine(termCommand, &term.line);

    PtyOptions pty;
    CLI::App* ptyCommand = app.add_subcommand(
        "pty", "a Linux pseudo-terminal bridged to each handset's COM port until interrupted (real clock)");
    AddCommon(ptyCommand, &pty.common);
    AddHandset(ptyCommand, &pty.handset, &pty.speed);
    ptyCommand->add_option("--handsets", pty.handsets, "plug N handsets, one pty each")->check(CLI::Range(1u, 8u));
    ptyCommand->add_option("--link", pty.link,
                           "a symbolic link to the pty (PATH, then PATH1, PATH2... for further handsets)")
        ->type_name("PATH");
    AddLine(ptyCommand, &pty.line);

    TransferOptions transfer;
    CLI::App* transferCommand = app.add_subcommand(
        "transfer", "send FILE through a COM port to a loopback or sink handset and check what arrived");
    AddCommon(transferCommand, &transfer.common);
    transferCommand->add_option("file", transfer.file, "the file to send")->required()->check(CLI::ExistingFile);
    AddHandset(transferCommand, &transfer.handset, &transfer.speed);
    transferCommand->add_option("--clock", transfer.clock, "the machine's clock: real or virtual (as fast as it runs)")
        ->transform(CLI::CheckedTransformer(kClocks, CLI::ignore_case));
    transferCommand->add_flag("!--no-progress", transfer.progress, "no progress bar");
    AddLine(transferCommand, &transfer.line);

    CLI11_PARSE(app, argc, argv);

    if (*demoCommand) return RunDemo(demo);
    if (*termCommand) return RunTerm(term);
    if (*ptyCommand) return RunPty(pty);
    if (transfer.handset == HandsetKind::Modem) {
        std::fprintf(stderr, "comx: transfer needs a loopback or sink handset\n");
        return 2;
    }
    return RunTransfer(transfer);
}
