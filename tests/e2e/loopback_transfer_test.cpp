// End to end as an application sees it: 10 MB written to the COM port of a loopback handset at
// full speed come back through reads intact, with each kind of flow control. The rate in virtual
// time and the real time each run took are printed and recorded.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <deque>

#include "serial/modem_control.h"
#include "tests/support/com_port.h"
#include "tests/support/machine_test.h"
#include "tests/usb/virtual_time.h"

namespace {

// Sanitized builds run many times slower: they move 1 MB, the others 10.
#ifndef COMX_E2E_MEGABYTES
#define COMX_E2E_MEGABYTES 10
#endif
constexpr size_t kTotalBytes = COMX_E2E_MEGABYTES * 1000 * 1000;
constexpr ULONG kChunkBytes = 64 * 1024;
constexpr size_t kWritesInFlight = 2;
// The reader falls behind the line for the first megabytes, so that the port buffer fills and
// the flow control has to hold the writer.
constexpr size_t kLaggingBytes = kTotalBytes / 5;
constexpr int64_t kReadLagMs = 250;

struct FlowCase {
    const char* name;
    ULONG controlHandShake;
    ULONG flowReplace;
};

void PrintTo(const FlowCase& c, std::ostream* os) { *os << c.name; }

// Letters only: under XON/XOFF flow control the control characters are not data.
std::string Pattern(size_t length) {
    std::string bytes(length, '\0');
    // 23 letters, prime to every buffer and transfer size, so a shifted block shows.
    for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>('A' + i % 23);
    return bytes;
}

class LoopbackTransfer : public MachineTest, public testing::WithParamInterface<FlowCase> {};

TEST_P(LoopbackTransfer, TenMegabytesComeBackIntact) {
    const FlowCase& c = GetParam();
    HandsetComPort com;
    ASSERT_EQ(com.Error(), "");
    ASSERT_EQ(com.Open(), STATUS_SUCCESS);
    SERIAL_HANDFLOW handflow = com.Port()->Handflow;
    handflow.ControlHandShake = c.controlHandShake;
    handflow.FlowReplace = c.flowReplace;
    SetHandflowLocked(com.Port(), &handflow);

    const std::string sent = Pattern(kTotalBytes);
    std::string back;
    back.reserve(kTotalBytes);
    std::deque<std::shared_ptr<emu::io::Request>> writes;
    std::string readBuffer(kChunkBytes, '\0');
    size_t written = 0;
    const int64_t start = machine.Uptime();
    const auto realStart = std::chrono::steady_clock::now();
    while (back.size() < kTotalBytes) {
        while (writes.size() < kWritesInFlight && written < kTotalBytes) {
            const ULONG length = static_cast<ULONG>(std::min<size_t>(kChunkBytes, kTotalBytes - written));
            writes.push_back(com.file->Start(emu::io::WriteRequest(sent.data() + written, length)));
            written += length;
        }
        const ULONG wanted = static_cast<ULONG>(std::min<size_t>(kChunkBytes, kTotalBytes - back.size()));
        const IO_STATUS_BLOCK read = com.file->Call(emu::io::ReadRequest(readBuffer.data(), wanted));
        ASSERT_EQ(read.Status, STATUS_SUCCESS);
        ASSERT_EQ(read.Information, wanted);
        back.append(readBuffer, 0, wanted);
        if (back.size() < kLaggingBytes) PassVirtualTime(kReadLagMs * kMs);
        while (!writes.empty() && writes.front()->Done()) {
            ASSERT_EQ(writes.front()->Result().Status, STATUS_SUCCESS);
            writes.pop_front();
        }
    }
    const double virtualSeconds = static_cast<double>(machine.Uptime() - start) / 1e7;
    const double realSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - realStart).count();
    std::printf("%s: %zu bytes in %.2f s virtual (%.1f KB/s), %.2f s real\n", c.name, back.size(), virtualSeconds,
                kTotalBytes / virtualSeconds / 1000, realSeconds);
    RecordProperty("virtual_ms", static_cast<int>(virtualSeconds * 1000));
    RecordProperty("real_ms", static_cast<int>(realSeconds * 1000));
    const auto mismatch = std::mismatch(sent.begin(), sent.end(), back.begin());
    EXPECT_TRUE(mismatch.first == sent.end()) << "first wrong byte at " << (mismatch.first - sent.begin());
    EXPECT_EQ(com.Port()->Stats.BufferOverrunErrorCount, 0u);
    if (c.flowReplace & SERIAL_AUTO_RECEIVE) {
        const std::vector<uint8_t> line = com.Handset().Received();
        EXPECT_NE(std::find(line.begin(), line.end(), 0x13), line.end()) << "the port never sent an XOFF";
    }
    EXPECT_EQ(com.file->Close(), STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(
    Flow, LoopbackTransfer,
    testing::Values(FlowCase{"Default", SERIAL_DTR_CONTROL, SERIAL_RTS_CONTROL},
                    FlowCase{"RtsCts", SERIAL_DTR_CONTROL | SERIAL_CTS_HANDSHAKE, SERIAL_RTS_HANDSHAKE},
                    FlowCase{"XonXoff", SERIAL_DTR_CONTROL, SERIAL_RTS_CONTROL | SERIAL_AUTO_TRANSMIT | SERIAL_AUTO_RECEIVE},
                    FlowCase{"DtrDsr", SERIAL_DTR_HANDSHAKE | SERIAL_DSR_HANDSHAKE, SERIAL_RTS_CONTROL}),
    [](const testing::TestParamInfo<FlowCase>& info) { return std::string(info.param.name); });

}  // namespace
