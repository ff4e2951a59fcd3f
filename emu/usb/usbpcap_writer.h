// A capture file in the USBPcap pcap format (link type 249), as Wireshark and tshark read it:
// one record for each URB as it goes down to the bus and one as it comes back. libpcap writes the
// file; this class builds each record's USBPcap header.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <pcap/pcap.h>

namespace emu::usb {

enum class CaptureTransfer : uint8_t { Interrupt = 1, Control = 2, Bulk = 3, IrpInfo = 0xFE };
enum class ControlStage : uint8_t { Setup = 0, Data = 1, Complete = 3 };

struct CaptureRecord {
    int64_t systemTime = 0;  // KeQuerySystemTime units: 100 ns since 1601
    uint64_t irpId = 0;
    int32_t usbdStatus = 0;
    uint16_t function = 0;
    bool fromDevice = false;  // a completion (PDO to FDO) rather than a submission
    uint16_t device = 0;
    uint8_t endpoint = 0;     // with the direction bit
    CaptureTransfer transfer = CaptureTransfer::IrpInfo;
    ControlStage stage = ControlStage::Setup;  // control transfers only
    std::vector<uint8_t> data;
};

class UsbpcapWriter {
public:
    UsbpcapWriter() = default;
    UsbpcapWriter(const UsbpcapWriter&) = delete;
    UsbpcapWriter& operator=(const UsbpcapWriter&) = delete;
    ~UsbpcapWriter() { Close(); }

    // Opens (truncates) the file and writes the pcap header; false when it cannot be written.
    bool Open(const std::string& path);
    void Close();
    bool IsOpen() const;
    void Write(const CaptureRecord& record);

private:
    void CloseLocked();

    mutable std::mutex lock_;
    pcap_t* pcap_ = nullptr;           // the dead handle that gives the dump its link type
    pcap_dumper_t* dumper_ = nullptr;
    // Whether dumper_ is set, read without the lock: every packet asks, and capture is mostly off.
    std::atomic<bool> open_{false};
};

}  // namespace emu::usb
