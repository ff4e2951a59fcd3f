// The bus's capture in the USBPcap format, decoded by tshark (Debian package "tshark").
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <unistd.h>

#include "tests/usb/usb_port_fixture.h"
#include "usb/uart_registers.h"
#include "usb/usb_configuration.h"
#include "usb/usb_requests.h"

namespace {

// Runs the command through the shell and collects its standard output in chunks until end of file.
// The exit status is dropped, so a command that fails or cannot be started looks the same as one
// that prints nothing.
std::string Output(const std::string& command) {
    std::string output;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char chunk[4096];
        size_t n;
        while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) output.append(chunk, n);
        pclose(pipe);
    }
    return output;
}

// The shell's "command -v" exits with 0 when the name resolves, and the redirections keep the
// lookup out of the test log.
bool HaveTshark() { return std::system("command -v tshark >/dev/null 2>&1") == 0; }

// The fields tshark decodes from each packet of a capture, in the order asked.
using DecodedPacket = std::vector<std::string>;

class CaptureTest : public UsbPortTest {
protected:
    // Removing a file that does not exist is not an error, so a test that was skipped before the
    // capture began tears down in the same way.
    void TearDown() override {
        std::filesystem::remove(path);
        UsbPortTest::TearDown();
    }

    // Builds one tshark call for the requested fields and splits each output line into one packet.
    // "occurrence=f" keeps the first value of a field that repeats within a packet, so a value's
    // position always matches that of its field.
    std::vector<DecodedPacket> Decode(const std::vector<std::string>& fields) {
        std::string command = "tshark -r '" + path + "' -T fields -E separator='|' -E occurrence=f";
        for (const std::string& field : fields) command += " -e " + field;
        std::istringstream lines(Output(command + " 2>/dev/null"));
        std::vector<DecodedPacket> packets;
        for (std::string line; std::getline(lines, line);) {
            DecodedPacket packet;
            std::istringstream values(line);
            for (std::string value; std::getline(values, value, '|');) packet.push_back(value);
            // getline yields no value after a final separator: "a||" gives two values for three
            // fields. Padding with empty strings keeps every requested index valid.
            packet.resize(fields.size());
            packets.push_back(packet);
        }
        return packets;
    }

    void BulkTransfer(const USBD_PIPE_INFORMATION& pipe, PUCHAR buffer, ULONG length) {
        PURB urb = AllocateUrb(sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER), URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER);
        urb->UrbBulkOrInterruptTransfer.PipeHandle = pipe.PipeHandle;
        // The top bit of the endpoint address gives the direction: 0x82 is read, 0x02 is written.
        // Short transfers are allowed because a read may ask for 64 bytes and get four.
        urb->UrbBulkOrInterruptTransfer.TransferFlags =
            USB_ENDPOINT_DIRECTION_IN(pipe.EndpointAddress) ? USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK
                                                            : USBD_SHORT_TRANSFER_OK;
        urb->UrbBulkOrInterruptTransfer.TransferBuffer = buffer;
        urb->UrbBulkOrInterruptTransfer.TransferBufferLength = length;
        EXPECT_EQ(SubmitUrbAndWait(Port(), urb), STATUS_SUCCESS);
        ExFreePool(urb);
    }

    // The process id keeps test processes that run at the same time from sharing a capture file.
    const std::string path = (std::filesystem::temp_directory_path() /
                              ("comx_capture_" + std::to_string(::getpid()) + ".pcap")).string();
};

TEST_F(CaptureTest, TsharkDecodesTheConfigurationClassRequestsAndBulkTransfers) {
    if (!HaveTshark()) GTEST_SKIP() << "tshark is not installed (Debian package \"tshark\")";
    Attach(std::make_shared<emu::handset::Handset>());
    // Started after the attach and before the configuration, so the first captured packet is the
    // descriptor fetch of ConfigureDevice.
    ASSERT_TRUE(bus.StartCapture(path));
    ASSERT_EQ(ConfigureDevice(port), STATUS_SUCCESS);
    WriteBaudRate(Port(), 115200);
    WriteMcr(Port(), 0x03);
    ReadLcr(Port());
    static UCHAR out[] = {0x55, 0xAA};
    BulkTransfer(Bridge()->BulkOutPipe, out, sizeof(out));
    static UCHAR in[64];
    // Queued before the read, because BulkTransfer waits for its URB to complete.
    handset->SendToHost("OK\r\n");
    BulkTransfer(Bridge()->BulkInPipe, in, sizeof(in));
    // tshark reads the file from another process, so the capture is ended before Decode runs.
    bus.StopCapture();

    const std::vector<DecodedPacket> packets =
        Decode({"usb.function", "usb.irp_info.direction", "usb.transfer_type", "usb.endpoint_address",
                "usb.bDescriptorType", "usb.bInterfaceClass", "usbcom.control.request_code", "usb.capdata"});
    std::vector<std::string> flow;
    std::vector<std::string> requests;
    std::vector<std::string> data;
    for (const DecodedPacket& packet : packets) {
        flow.push_back(packet[0] + " " + packet[1] + " " + packet[2]);
        // Packets without a request code are skipped: seven packets carry the three class
        // requests, but each request is expected once.
        if (!packet[6].empty()) requests.push_back(packet[6]);
        if (!packet[7].empty()) data.push_back(packet[3] + " " + packet[7]);
    }
    // Each URB goes down (0x00) and comes back (0x01); SET_LINE_CODING's data stage goes down
    // after its setup stage.
    EXPECT_EQ(flow, (std::vector<std::string>{
                        "0x000b 0x00 0x02", "0x000b 0x01 0x02", "0x0000 0x00 0xfe", "0x0000 0x01 0xfe",
                        "0x001b 0x00 0x02", "0x001b 0x00 0x02", "0x001b 0x01 0x02", "0x001b 0x00 0x02",
                        "0x001b 0x01 0x02", "0x001b 0x00 0x02", "0x001b 0x01 0x02", "0x0009 0x00 0x03",
                        "0x0009 0x01 0x03", "0x0009 0x00 0x03", "0x0009 0x01 0x03"}));
    // The configuration descriptor of a CDC device, whose interface Wireshark then knows.
    EXPECT_EQ(packets[1][4], "0x02");
    // Packet 1 is the completed descriptor fetch. The set holds several interfaces, and the first
    // occurrence is the class of the first one.
    EXPECT_EQ(packets[1][5], "0x02");
    EXPECT_EQ(requests, (std::vector<std::string>{"0x20", "0x22", "0x21"}));
    // The read offered 64 bytes, yet the capture holds the four that arrived: 4f4b0d0a is
    // "OK\r\n".
    EXPECT_EQ(data, (std::vector<std::string>{"0x02 55aa", "0x82 4f4b0d0a"}));
}

}  // namespace
