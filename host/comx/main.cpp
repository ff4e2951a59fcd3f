// The comx tool: boots the emulated machine with the COMX driver, plugs simulated handsets in
// and lets a person, a terminal program or a script use their COM ports.
#include <CLI/CLI.hpp>

#include <utility>
#include <vector>
#include <string>

#include "host/comx/commands.h"

namespace {

template <typename T>
using Choices = std::vector<std::pair<std::string, T>>;

const Choices<HandsetKind> kHandsetKinds = {
    {"modem", HandsetKind::Modem}, {"loopback", HandsetKind::Loopback}, {"sink", HandsetKind::Sink}};
const Choices<emu::usb::Speed> kSpeeds = {{"full", emu::usb::Speed::Full}, {"high", emu::usb::Speed::High}};
const Choices<Parity> kParities = {{"none", Parity::None},
                                   {"odd", Parity::Odd},
                                   {"even", Parity::Even},
                                   {"mark", Parity::Mark},
                                   {"space", Parity::Space}};
const Choices<StopBits> kStopBits = {{"1", StopBits::One}, {"1.5", StopBits::OnePointFive}, {"2", StopBits::Two}};
const Choices<emu::ClockMode> kClocks = {{"real", emu::ClockMode::Real}, {"virtual", emu::ClockMode::Virtual}};

// An option naming one of `choices`, shown by name in the help with the value it starts from.
template <typename T>
CLI::Option* AddChoice(CLI::App* command, const std::string& name, T* value, const Choices<T>& choices,
                       const std::string& description) {
    std::vector<std::string> names;
    std::string initial;
    for (const auto& [text, choice] : choices) {
        names.push_back(text);
        if (choice == *value) initial = text;
    }
    return command
        ->add_option_function<std::string>(
            name,
            [value, &choices](const std::string& text) {
                for (const auto& [choiceText, choice] : choices) {
                    if (choiceText == text) *value = choice;
                }
            },
            description + " (default " + initial + ")")
        ->check(CLI::IsMember(names));
}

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
    AddChoice(command, "--handset", kind, kHandsetKinds, "what the handset does with the data");
    AddChoice(command, "--speed", speed, kSpeeds, "the handset's USB speed");
}

void AddLine(CLI::App* command, LineSettings* line) {
    command->add_option("--baud", line->baudRate, "baud rate (default 115200)")->check(CLI::Range(1u, 4000000u));
    command->add_option("--data-bits", line->dataBits, "data bits (default 8)")->check(CLI::Range(5, 8));
    AddChoice(command, "--parity", &line->parity, kParities, "parity");
    AddChoice(command, "--stop-bits", &line->stopBits, kStopBits, "stop bits");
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
    transfer.handset = HandsetKind::Loopback;
    CLI::App* transferCommand = app.add_subcommand(
        "transfer", "send FILE through a COM port to a loopback or sink handset and check what arrived");
    AddCommon(transferCommand, &transfer.common);
    transferCommand->add_option("file", transfer.file, "the file to send")->required()->check(CLI::ExistingFile);
    AddHandset(transferCommand, &transfer.handset, &transfer.speed);
    AddChoice(transferCommand, "--clock", &transfer.clock, kClocks,
              "the machine's clock: the wall clock, or virtual time run as fast as the host can");
    bool noProgress = false;
    transferCommand->add_flag("--no-progress", noProgress, "no progress bar");
    AddLine(transferCommand, &transfer.line);

    CLI11_PARSE(app, argc, argv);

    if (*demoCommand) return RunDemo(demo);
    if (*termCommand) return RunTerm(term);
    if (*ptyCommand) return RunPty(pty);
    transfer.progress = !noProgress;
    if (transfer.handset == HandsetKind::Modem) {
        std::fprintf(stderr, "comx: transfer needs a loopback or sink handset\n");
        return 2;
    }
    return RunTransfer(transfer);
}
