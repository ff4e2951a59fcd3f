// A configured port on a simulated handset whose USB side runs: the port record as an open leaves
// it for the interrupt side and the bridge started with StartBridge, as the open does. TearDown
// stops the bridge and ends the notification reader, as close and removal will.
#pragma once

#include <string>
#include <vector>

#include "emu/usb/usb_device.h"
#include "tests/usb/usb_port_fixture.h"

class PumpPortTest : public UsbPortTest {
protected:
    void TearDown() override;

    // Attach with `options`, ConfigureDevice, and the data behaviour (none: the handset's own).
    void Plug(const emu::handset::HandsetOptions& options = {},
              std::shared_ptr<emu::handset::HandsetBehaviour> behaviour = nullptr);
    // The open's part: receive buffer and settings, then StartBridge, which must succeed.
    void OpenPort(ULONG bufferSize = 0x10000);
    // Bulk transfers the handset's PDO was given on `endpoint`, in order of submission.
    std::vector<emu::usb::UrbRecord> Transfers(uint8_t endpoint) const;
    // Aborts of the pipe with that endpoint address.
    size_t AbortsOf(uint8_t endpoint) const;
    int64_t Now() const { return machine.Uptime(); }

    std::vector<UCHAR> rxBuffer;
    bool opened = false;
};
