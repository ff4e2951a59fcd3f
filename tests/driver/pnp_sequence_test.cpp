// Plug and Play sequences of a port that an application uses through its COM name: reads and
// writes in flight, opens held across a stop, a handset pulled out under an open handle. Each
// ends with every request completed once, both counts back and the port gone without a leak.
#include "driver/driver_state.h"
#include "driver/pnp.h"
#include "emu/handset/loopback.h"
#include "emu/io/application_io.h"
#include "emu/pnp/device_arrival.h"
#include "emu/pnp/pnp_requests.h"
#include "serial/admission.h"
#include "serial/dispatch_entry.h"
#include "serial/immediate_char.h"
#include "serial/queue_discipline.h"
#include "serial/wait_mask.h"
#include "tests/driver/pnp_port.h"

namespace {

using emu::io::File;
using emu::io::ReadRequest;
using emu::io::WriteRequest;

constexpr char16_t ComLinkPath[] = u"\\DosDevices\\COM6";

// The control requests a sequence keeps in flight, served as the port's control dispatch serves
// them: the wait masks through the mask queue, the immediate character made current; anything
// else succeeds.
NTSTATUS NTAPI MaskAndImmediateControl(PDEVICE_OBJECT device, PIRP irp) {
    NTSTATUS status;
    if (!AdmitRequest(device, irp, TRUE, &status)) return status;
    auto* port = static_cast<PortExtension*>(device->DeviceExtension);
    switch (IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_SERIAL_SET_WAIT_MASK:
    case IOCTL_SERIAL_WAIT_ON_MASK:
        return RunOrQueue(port, irp, &port->MaskQueue, &port->ActiveMaskRequest, StartMaskRequest);
    case IOCTL_SERIAL_IMMEDIATE_CHAR: {
        KIRQL irql;
        IoAcquireCancelSpinLock(&irql);
        NT_ASSERT(port->ActiveImmediate == nullptr);
        port->ActiveImmediate = irp;
        port->QueuedCharCount++;
        IoReleaseCancelSpinLock(irql);
        BeginImmediate(port);
        return STATUS_PENDING;
    }
    default:
        irp->IoStatus.Status = STATUS_SUCCESS;
        IofCompleteRequest(irp, IO_NO_INCREMENT);
        LeaveRequest(port);
        return STATUS_SUCCESS;
    }
}

// A read, a write, a wait-on-mask and an immediate character held in the driver: the handset
// takes nothing from the bulk OUT pipe, so the write fills the transmit ring and the immediate
// character finds no room; the wait watches for a ring signal that has not come.
struct InFlight {
    std::vector<char> written = std::vector<char>(64 * 1024, 'w');
    char readBuffer[16] = {};
    ULONG events = 0;
    UCHAR immediate = 'I';
    std::shared_ptr<emu::io::Request> read, write, wait, immediateChar;

    void Start(File& file) {
        const ULONG mask = SERIAL_EV_RING;
        EXPECT_EQ(file.Call(emu::io::DeviceControlRequest(IOCTL_SERIAL_SET_WAIT_MASK, &mask, sizeof(mask), nullptr, 0))
                      .Status,
                  STATUS_SUCCESS);
        read = file.Start(ReadRequest(readBuffer, sizeof(readBuffer)));
        write = file.Start(WriteRequest(written.data(), static_cast<ULONG>(written.size())));
        // Once the write has filled the ring, the immediate character waits behind it.
        PassVirtualTime(20 * kMs);
        wait = file.Start(emu::io::DeviceControlRequest(IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, &events, sizeof(events)));
        immediateChar = file.Start(
            emu::io::DeviceControlRequest(IOCTL_SERIAL_IMMEDIATE_CHAR, &immediate, sizeof(immediate), nullptr, 0));
    }
    std::vector<std::shared_ptr<emu::io::Request>> All() const { return {read, write, wait, immediateChar}; }
};

class PnpSequenceTest : public PnpPortTest {
protected:
    void StartLoopback() {
        PlugAndStart();
        handset->SetBehaviour(std::make_shared<emu::handset::Loopback>());
        driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = MaskAndImmediateControl;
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

TEST_F(PnpSequenceTest, RefusedQueriesLeaveTheRequestsInFlightToFinishAsTheyWould) {
    StartLoopback();
    std::unique_ptr<File> file = Open();
    handset->HoldEndpoint(emu::handset::kBulkOutEndpoint, true);
    InFlight inFlight;
    inFlight.Start(*file);
    PassVirtualTime(50 * kMs);
    for (const auto& request : inFlight.All()) ASSERT_FALSE(request->Done());

    EXPECT_EQ(emu::pnp::QueryStopDevice(pdo), STATUS_DEVICE_BUSY);
    EXPECT_EQ(emu::pnp::QueryRemoveDevice(pdo), STATUS_DEVICE_BUSY);
    ASSERT_EQ(emu::pnp::CancelRemoveDevice(pdo), STATUS_SUCCESS);
    for (const auto& request : inFlight.All()) EXPECT_FALSE(request->Done());

    // The handset takes the data again and rings: everything ends as it would have.
    handset->HoldEndpoint(emu::handset::kBulkOutEndpoint, false);
    handset->Ring();
    for (const auto& request : inFlight.All()) {
        ASSERT_EQ(request->Wait(), STATUS_SUCCESS);
        EXPECT_EQ(request->Result().Status, STATUS_SUCCESS);
    }
    EXPECT_EQ(inFlight.events & SERIAL_EV_RING, static_cast<ULONG>(SERIAL_EV_RING));
    file->Close();
    ExpectIdle();
}

TEST_F(PnpSequenceTest, SurpriseRemovalEndsEveryRequestAtOnceAndTheRemovalFollowsTheClose) {
    StartLoopback();
    std::unique_ptr<File> file = Open();
    handset->HoldEndpoint(emu::handset::kBulkOutEndpoint, true);
    InFlight inFlight;
    inFlight.Start(*file);
    PassVirtualTime(50 * kMs);
    for (const auto& request : inFlight.All()) ASSERT_FALSE(request->Done());

    Unplug();
    for (const auto& request : inFlight.All()) {
        ASSERT_TRUE(request->Done());
        EXPECT_EQ(request->Result().Status, STATUS_CANCELLED);
    }
    ASSERT_TRUE(emu::pnp::AwaitsRemoval(pdo));
    char buffer[4];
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
