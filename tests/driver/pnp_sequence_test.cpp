// Plug and Play sequences of a port that an application uses through its COM name: reads and
// writes in flight, opens held across a stop, a handset pulled out under an open handle. Each
// ends with every request completed once, both counts back and the port gone without a leak.
#include "driver/driver_state.h"
#include "driver/pnp.h"
#include "emu/handset/loopback.h"
#include "emu/io/application_io.h"
#include "emu/pnp/device_arrival.h"
#include "emu/pnp/pnp_requests.h"
#include "tests/driver/pnp_port.h"

namespace {

using emu::io::File;
using emu::io::ReadRequest;
using emu::io::WriteRequest;

constexpr char16_t ComLinkPath[] = u"\\DosDevices\\COM6";

class PnpSequenceTest : public PnpPortTest {
protected:
    void StartLoopback() {
        PlugAndStart();
        handset->SetBehaviour(std::make_shared<emu::handset::Loopback>());
    }
    std::unique_ptr<File> Open() {
        std::unique_ptr<File> file;
        EXPECT_EQ(File::Open(ComLinkPath, {}, &file), STATUS_SUCCESS);
        return file;
    }
    // The port as it is between opens: only the creation share and the notification reader's,
    // and no deferred work but the open share.
    void ExpectIdle() {
        EXPECT_EQ(Port()->PendingCount, 2);
        EXPECT_EQ(Port()->DeferredCount, 1);
    }
};

TEST_F(PnpSequenceTest, AStartedPortCarriesDataBothWays) {
    StartLoopback();
    std::unique_ptr<File> file = Open();
    const char text[] = "AT\r";
    char echo[sizeof(text) - 1] = {};
    std::shared_ptr<emu::io::Request> read = file->Start(ReadRequest(echo, sizeof(echo)));
    EXPECT_EQ(file->Call(WriteRequest(text, sizeof(text) - 1)).Status, STATUS_SUCCESS);
    ASSERT_EQ(read->Wait(), STATUS_SUCCESS);
    EXPECT_EQ(read->Result().Status, STATUS_SUCCESS);
    EXPECT_EQ(std::string(echo, sizeof(echo)), "AT\r");
    file->Close();
    ExpectIdle();
}

TEST_F(PnpSequenceTest, QueryStopIsRefusedWhileOpenAndAPortOpensAgainOnceRestarted) {
    StartLoopback();
    {
        std::unique_ptr<File> file = Open();
        EXPECT_EQ(emu::pnp::QueryStopDevice(pdo), STATUS_DEVICE_BUSY);
        EXPECT_EQ(emu::pnp::QueryRemoveDevice(pdo), STATUS_DEVICE_BUSY);
        EXPECT_EQ(Port()->PnpState, PnpStarted);
    }
    ASSERT_EQ(emu::pnp::QueryStopDevice(pdo), STATUS_SUCCESS);
    // No open while a stop is pending or done: the port has no device to talk to.
    std::unique_ptr<File> file;
    EXPECT_EQ(File::Open(ComLinkPath, {}, &file), STATUS_INSUFFICIENT_RESOURCES);
    ASSERT_EQ(emu::pnp::StopDevice(pdo), STATUS_SUCCESS);
    EXPECT_EQ(File::Open(ComLinkPath, {}, &file), STATUS_INSUFFICIENT_RESOURCES);
    ASSERT_EQ(emu::pnp::StartDevice(pdo), STATUS_SUCCESS);
    file = Open();

    const char text[] = "restarted";
    char echo[sizeof(text) - 1] = {};
    std::shared_ptr<emu::io::Request> read = file->Start(ReadRequest(echo, sizeof(echo)));
    EXPECT_EQ(file->Call(WriteRequest(text, sizeof(text) - 1)).Status, STATUS_SUCCESS);
    ASSERT_EQ(read->Wait(), STATUS_SUCCESS);
    EXPECT_EQ(std::string(echo, sizeof(echo)), "restarted");
    file->Close();
    ExpectIdle();
}

TEST_F(PnpSequenceTest, SurpriseRemovalEndsEveryRequestAtOnceAndTheRemovalFollowsTheClose) {
    StartLoopback();
    std::unique_ptr<File> file = Open();
    // Nothing leaves the port: the write stays in the driver behind a full transmit ring.
    handset->HoldEndpoint(emu::handset::kBulkOutEndpoint, true);
    std::vector<char> big(64 * 1024, 'x');
    char buffer[16];
    std::shared_ptr<emu::io::Request> read = file->Start(ReadRequest(buffer, sizeof(buffer)));
    std::shared_ptr<emu::io::Request> write = file->Start(WriteRequest(big.data(), static_cast<ULONG>(big.size())));
    PassVirtualTime(50 * kMs);
    ASSERT_FALSE(read->Done());
    ASSERT_FALSE(write->Done());

    Unplug();
    ASSERT_TRUE(read->Done());
    ASSERT_TRUE(write->Done());
    EXPECT_EQ(read->Result().Status, STATUS_CANCELLED);
    EXPECT_EQ(write->Result().Status, STATUS_CANCELLED);
    ASSERT_TRUE(emu::pnp::AwaitsRemoval(pdo));
    EXPECT_EQ(file->Call(ReadRequest(buffer, sizeof(buffer))).Status, STATUS_DELETE_PENDING);
    EXPECT_EQ(Port()->PendingCount, 1);

    file->Close();
    EXPECT_FALSE(emu::pnp::AwaitsRemoval(pdo));
    EXPECT_EQ(DeviceCount, 0);
    port = nullptr;
}

TEST_F(PnpSequenceTest, AQueryRemoveOfAClosedPortRefusesOpensAndTheRemovalDeletesIt) {
    StartLoopback();
    Open()->Close();
    ASSERT_EQ(emu::pnp::QueryRemoveDevice(pdo), STATUS_SUCCESS);
    std::unique_ptr<File> file;
    EXPECT_EQ(File::Open(ComLinkPath, {}, &file), STATUS_INSUFFICIENT_RESOURCES);
    ASSERT_EQ(emu::pnp::RemoveDevice(pdo), STATUS_SUCCESS);
    EXPECT_EQ(DeviceCount, 0);
    EXPECT_EQ(File::Open(ComLinkPath, {}, &file), STATUS_OBJECT_NAME_NOT_FOUND);
    port = nullptr;
}

}  // namespace
