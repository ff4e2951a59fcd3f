#include "emu/usb/usbpcap_writer.h"

#include <cstdio>

#include "emu/kernel/machine.h"

namespace emu::usb {
namespace {

constexpr int kSnapLength = 65535;
constexpr int kLinkTypeUsbpcap = 249;
constexpr uint16_t kBusNumber = 1;
constexpr uint8_t kInfoPdoToFdo = 0x01;
constexpr uint16_t kPacketHeaderLength = 27;
constexpr uint16_t kControlHeaderLength = 28;

// The USBPcap header is little-endian whatever the host.
void Put(std::vector<uint8_t>& out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

}  // namespace

bool UsbpcapWriter::Open(const std::string& path) {
    std::lock_guard<std::mutex> guard(lock_);
    CloseLocked();
    pcap_ = pcap_open_dead(kLinkTypeUsbpcap, kSnapLength);
    if (pcap_ == nullptr) return false;
    // Opened here, not by pcap_dump_open, which would take "-" for standard output.
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        CloseLocked();
        return false;
    }
    dumper_ = pcap_dump_fopen(pcap_, file);
    if (dumper_ == nullptr) std::fclose(file);
    if (dumper_ == nullptr || pcap_dump_flush(dumper_) != 0) {
        CloseLocked();
        return false;
    }
    open_.store(true, std::memory_order_release);
    return true;
}

void UsbpcapWriter::Close() {
    std::lock_guard<std::mutex> guard(lock_);
    CloseLocked();
}

void UsbpcapWriter::CloseLocked() {
    open_.store(false, std::memory_order_release);
    if (dumper_ != nullptr) pcap_dump_close(dumper_);
    if (pcap_ != nullptr) pcap_close(pcap_);
    dumper_ = nullptr;
    pcap_ = nullptr;
}

bool UsbpcapWriter::IsOpen() const { return open_.load(std::memory_order_acquire); }

void UsbpcapWriter::Write(const CaptureRecord& record) {
    const bool control = record.transfer == CaptureTransfer::Control;
    std::vector<uint8_t> packet;
    Put(packet, control ? kControlHeaderLength : kPacketHeaderLength, 2);
    Put(packet, record.irpId, 8);
    Put(packet, static_cast<uint32_t>(record.usbdStatus), 4);
    Put(packet, record.function, 2);
    Put(packet, record.fromDevice ? kInfoPdoToFdo : 0, 1);
    Put(packet, kBusNumber, 2);
    Put(packet, record.device, 2);
    Put(packet, record.endpoint, 1);
    Put(packet, static_cast<uint8_t>(record.transfer), 1);
    Put(packet, record.data.size(), 4);
    if (control) Put(packet, static_cast<uint8_t>(record.stage), 1);
    packet.insert(packet.end(), record.data.begin(), record.data.end());

    const int64_t sinceEpoch = record.systemTime - kUnixEpochSystemTime;
    pcap_pkthdr header{};
    header.ts.tv_sec = static_cast<time_t>(sinceEpoch / 10000000);
    header.ts.tv_usec = static_cast<suseconds_t>(sinceEpoch % 10000000 / 10);
    header.caplen = static_cast<bpf_u_int32>(packet.size());
    header.len = header.caplen;

    std::lock_guard<std::mutex> guard(lock_);
    if (dumper_ == nullptr) return;
    pcap_dump(reinterpret_cast<u_char*>(dumper_), &header, packet.data());
    // Flushed per record so a capture read while the machine runs (or after a crash) is whole.
    pcap_dump_flush(dumper_);
}

}  // namespace emu::usb
