#include "emu/usb/usbpcap_writer.h"

#include "emu/kernel/machine.h"

namespace emu::usb {
namespace {

constexpr uint32_t kPcapMagic = 0xA1B2C3D4;
constexpr uint16_t kPcapMajor = 2;
constexpr uint16_t kPcapMinor = 4;
constexpr uint32_t kSnapLength = 65535;
constexpr uint32_t kLinkTypeUsbpcap = 249;
constexpr uint16_t kBusNumber = 1;
constexpr uint8_t kInfoPdoToFdo = 0x01;
constexpr uint16_t kPacketHeaderLength = 27;
constexpr uint16_t kControlHeaderLength = 28;

// Everything in the file is little-endian.
void Put(std::vector<uint8_t>& out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

}  // namespace

bool UsbpcapWriter::Open(const std::string& path) {
    std::lock_guard<std::mutex> guard(lock_);
    if (file_ != nullptr) std::fclose(file_);
    file_ = std::fopen(path.c_str(), "wb");
    open_.store(file_ != nullptr, std::memory_order_release);
    if (file_ == nullptr) return false;
    std::vector<uint8_t> header;
    Put(header, kPcapMagic, 4);
    Put(header, kPcapMajor, 2);
    Put(header, kPcapMinor, 2);
    Put(header, 0, 4);  // time zone
    Put(header, 0, 4);  // accuracy
    Put(header, kSnapLength, 4);
    Put(header, kLinkTypeUsbpcap, 4);
    std::fwrite(header.data(), 1, header.size(), file_);
    return std::fflush(file_) == 0;
}

void UsbpcapWriter::Close() {
    std::lock_guard<std::mutex> guard(lock_);
    if (file_ != nullptr) std::fclose(file_);
    file_ = nullptr;
    open_.store(false, std::memory_order_release);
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
    std::vector<uint8_t> header;
    Put(header, static_cast<uint32_t>(sinceEpoch / 10000000), 4);
    Put(header, static_cast<uint32_t>(sinceEpoch % 10000000 / 10), 4);
    Put(header, packet.size(), 4);
    Put(header, packet.size(), 4);

    std::lock_guard<std::mutex> guard(lock_);
    if (file_ == nullptr) return;
    std::fwrite(header.data(), 1, header.size(), file_);
    std::fwrite(packet.data(), 1, packet.size(), file_);
    std::fflush(file_);
}

}  // namespace emu::usb
