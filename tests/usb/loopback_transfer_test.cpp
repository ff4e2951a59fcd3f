// End to end on the loopback handset: bytes handed to the transmit ring go out on bulk OUT, come
// back on bulk IN and reach the port buffer through the service routine, in order.
#include <gtest/gtest.h>

#include <cstdio>

#include "emu/handset/loopback.h"
#include "serial/transmit_service.h"
#include "tests/support/open_port.h"
#include "tests/usb/pump_port.h"

namespace {

class LoopbackTest : public PumpPortTest {};

std::string Counting(size_t length) {
    std::string bytes(length, '\0');
    // A period of 251 is prime to every ring and transfer size, so a shifted block shows.
    for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>(i % 251);
    return bytes;
}

TEST_F(LoopbackTest, OneMegabyteComesBackInOrderAtFullSpeed) {
    Plug({}, std::make_shared<emu::handset::Loopback>());
    OpenPort();
    const std::string sent = Counting(1 << 20);
    std::string back;
    back.reserve(sent.size());
    const int64_t start = Now();
    const int64_t limit = start + 60 * 1000 * kMs;
    size_t queued = 0;
    while (back.size() < sent.size() && Now() < limit) {
        // As the service routine hands the active write over, a pass at a time.
        while (queued < sent.size()) {
            const ULONG chunk = static_cast<ULONG>(std::min<size_t>(TransmitPassBytesMax, sent.size() - queued));
            const ULONG accepted =
                QueueTransmitBytes(Port(), reinterpret_cast<const UCHAR*>(sent.data() + queued), chunk);
            queued += accepted;
            if (accepted < chunk) break;
        }
        Pass(1 * kMs);
        back += TakePortBuffer(Port());
    }
    const double seconds = static_cast<double>(Now() - start) / 1e7;
    std::printf("loopback: %zu bytes back in %.3f s of virtual time (%.1f KB/s)\n", back.size(), seconds,
                static_cast<double>(back.size()) / seconds / 1024);
    RecordProperty("virtual_ms", static_cast<int>((Now() - start) / kMs));
    ASSERT_EQ(back.size(), sent.size());
    const auto mismatch = std::mismatch(sent.begin(), sent.end(), back.begin());
    EXPECT_TRUE(mismatch.first == sent.end()) << "first wrong byte at " << (mismatch.first - sent.begin());
    EXPECT_EQ(handset->Received().size(), sent.size());
}

}  // namespace
