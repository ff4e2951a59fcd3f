// The port's Plug and Play life on the emulated machine: the real start on a handset, stop and
// restart, cancel-stop, surprise removal with a handle open, removal, and what a port keeps from
// one arrival to the next.
#include <functional>

#include "driver/driver_state.h"
#include "driver/pnp.h"
#include "emu/io/device_objects.h"
#include "emu/pnp/device_arrival.h"
#include "emu/pnp/pnp_requests.h"
#include "emu/registry/hive.h"
#include "serial/admission.h"
#include "tests/driver/port_fixture.h"
#include "tests/driver/pnp_port.h"
#include "usb/uart_registers.h"

namespace {

using emu::handset::HandsetOptions;

// A request of the test's own kind through the port's flush entry, which the test replaces with
// a routine that follows the dispatch contract: counted in, held by admission while a stop is
// pending, refused after a removal, and otherwise kept inside the driver until the test lets it go.
struct HeldRequest {
    PIRP irp = nullptr;
    bool done = false;
    NTSTATUS status = STATUS_PENDING;
    int arrival = 0;  // order in which the dispatch routine admitted it
};

struct HeldRequests {
    PortExtension* port = nullptr;
    std::vector<HeldRequest*> inside;
    int admitted = 0;
};
HeldRequests held;

NTSTATUS NTAPI CountedDispatch(PDEVICE_OBJECT device, PIRP irp) {
    auto* port = static_cast<PortExtension*>(device->DeviceExtension);
    const NTSTATUS admitted = EnterRequest(irp, port);
    if (admitted == STATUS_PENDING) {
        LeaveRequest(port);
        return STATUS_PENDING;
    }
    if (admitted != STATUS_SUCCESS) {
        IofCompleteRequest(irp, IO_NO_INCREMENT);
        LeaveRequest(port);
        return admitted;
    }
    auto* request = static_cast<HeldRequest*>(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1);
    request->arrival = ++held.admitted;
    held.inside.push_back(request);
    IoMarkIrpPending(irp);
    return STATUS_PENDING;
}

NTSTATUS NTAPI SeeDone(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* request = static_cast<HeldRequest*>(context);
    request->status = irp->IoStatus.Status;
    request->done = true;
    return STATUS_MORE_PROCESSING_REQUIRED;
}

void Send(PDEVICE_OBJECT port, HeldRequest* request) {
    request->irp = IoAllocateIrp(port->StackSize, FALSE);
    IoSetCompletionRoutine(request->irp, SeeDone, request, TRUE, TRUE, TRUE);
    PIO_STACK_LOCATION location = IoGetNextIrpStackLocation(request->irp);
    location->MajorFunction = IRP_MJ_FLUSH_BUFFERS;
    location->Parameters.Others.Argument1 = request;
    IofCallDriver(port, request->irp);
}

// Completes the oldest request inside the driver, as its own completion would.
void FinishOldest() {
    ASSERT_FALSE(held.inside.empty());
    HeldRequest* request = held.inside.front();
    held.inside.erase(held.inside.begin());
    request->irp->IoStatus.Status = STATUS_SUCCESS;
    IofCompleteRequest(request->irp, IO_NO_INCREMENT);
    LeaveRequest(held.port);
}

void Free(HeldRequest* request) {
    if (request->irp != nullptr) IoFreeIrp(request->irp);
    request->irp = nullptr;
}

class PortLifeTest : public PnpPortTest {
protected:
    void UseCountedRequests() {
        held = HeldRequests{};
        held.port = Port();
        driver->MajorFunction[IRP_MJ_FLUSH_BUFFERS] = CountedDispatch;
    }
    NTSTATUS Minor(UCHAR minor) { return emu::pnp::SendPnpRequest(pdo, minor).status; }
    std::u16string ComLink() const { return LinkTarget(u"\\DosDevices\\COM6"); }
};

TEST_F(PortLifeTest, StartConfiguresTheHandsetGivesTheStartDefaultsAndPublishesTheName) {
    PlugAndStart();
    PortExtension* p = Port();
    EXPECT_EQ(p->PnpState, PnpStarted);
    EXPECT_EQ(p->LifecycleFlags, PortStarted);
    EXPECT_EQ(p->AdmissionFlags, 0u);
    EXPECT_EQ(ComLink(), Text(p->DeviceName));
    std::optional<emu::registry::Value> name = emu::registry::Get(DeviceKey(), u"PortName");
    ASSERT_TRUE(name.has_value());
    EXPECT_EQ(name->data.size(), sizeof(u"COM6"));

    EXPECT_EQ(p->BaudRate, 19200u);
    EXPECT_EQ(p->SettableBaudMask, 0x46B70u);
    EXPECT_EQ(p->LineSettings, 3);
    EXPECT_EQ(p->DataBitsMask, 0xFF);
    EXPECT_EQ(p->SerialChars.XonChar, 0x11);
    EXPECT_EQ(p->SerialChars.XoffChar, 0x13);
    EXPECT_EQ(p->Handflow.ControlHandShake, static_cast<ULONG>(SERIAL_DTR_CONTROL));
    EXPECT_EQ(p->Handflow.FlowReplace, static_cast<ULONG>(SERIAL_RTS_CONTROL));
    EXPECT_EQ(p->Handflow.XonLimit, 0);  // no receive buffer before the first open
    EXPECT_EQ(p->IntervalPollShort.QuadPart, -1);
    EXPECT_EQ(p->IntervalPollLong.QuadPart, -10000000);
    EXPECT_EQ(p->IntervalPollCutover.QuadPart, 200000000);
    EXPECT_EQ(p->TxChunkSize, 14u);     // "TxFIFO" 14
    EXPECT_EQ(p->RxFifoTrigger, 0x80);  // "RxFIFO" 8
    EXPECT_TRUE(p->PowerPolicyOwner);
    EXPECT_FALSE(p->IsOpen);

    // The capabilities of a USB device: D2 while asleep, D3 in hibernation and shutdown.
    const DEVICE_POWER_STATE map[] = {PowerDeviceUnspecified, PowerDeviceD0, PowerDeviceD2, PowerDeviceD2,
                                      PowerDeviceD2,          PowerDeviceD3, PowerDeviceD3};
    for (ULONG s = 0; s < SystemPowerStateCount; ++s) EXPECT_EQ(p->DeviceStateMap[s], map[s]) << "S" << s;
    // Lines down on the handset, and the notification reader out with its share of the count.
    EXPECT_FALSE(handset->Dtr());
    EXPECT_FALSE(handset->Rts());
    EXPECT_GE(TransfersOn(emu::handset::kNotifyEndpoint), 1u);
    EXPECT_EQ(p->PendingCount, 2);
}

TEST_F(PortLifeTest, APortWithoutNotificationsShowsDsrAfterItsStart) {
    HandsetOptions options;
    options.interruptEndpoint = false;
    PlugAndStart(options);
    EXPECT_EQ(Bridge()->Msr & (MsrDsr | MsrDeltaDsr), MsrDsr | MsrDeltaDsr);
    EXPECT_EQ(Port()->PendingCount, 1);
}

TEST_F(PortLifeTest, RelinquishedPowerPolicyIsReadAtTheFirstStart) {
    struct Case {
        const char* name;
        bool stored;
        uint32_t value;
        bool owner;
    };
    const Case cases[] = {{"absent", false, 0, true}, {"0", true, 0, true}, {"1", true, 1, false}};
    unsigned hubPort = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Plug({}, hubPort++);
        if (c.stored) emu::registry::SetDword(DeviceKey(), u"VODuraRelinquishPowerPolicy", c.value);
        ASSERT_EQ(Arrive(), STATUS_SUCCESS);
        EXPECT_EQ(Port()->PowerPolicyOwner, c.owner ? TRUE : FALSE);
        Unplug();
    }
}

TEST_F(PortLifeTest, AFailedConfigurationFailsTheStartAndTheArrivalRemovesThePort) {
    Plug();
    handset->FailRequest(emu::usb::kGetDescriptor, emu::usb::Handshake::Stall);
    EXPECT_EQ(Arrive(), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(port, nullptr);
    EXPECT_EQ(DeviceCount, 0);
    EXPECT_EQ(NextDeviceNumber, 0);
    EXPECT_EQ(ComLink(), u"");
}

TEST_F(PortLifeTest, QueryStopAndQueryRemoveAreRefusedWhileOpenAndChangeNothing) {
    PlugAndStart();
    OpenPort();
    for (UCHAR minor : {UCHAR{IRP_MN_QUERY_STOP_DEVICE}, UCHAR{IRP_MN_QUERY_REMOVE_DEVICE}}) {
        SCOPED_TRACE(minor);
        EXPECT_EQ(Minor(minor), STATUS_DEVICE_BUSY);
        EXPECT_EQ(Port()->PnpState, PnpStarted);
        EXPECT_EQ(Port()->AdmissionFlags, 0u);
    }
}

TEST_F(PortLifeTest, StopDrainsTheRequestsInFlightAndTheRestartRedispatchesTheStalledInOrder) {
    PlugAndStart();
    UseCountedRequests();
    HeldRequest inFlight;
    Send(port, &inFlight);
    ASSERT_EQ(held.inside.size(), 1u);

    ASSERT_EQ(Minor(IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
    EXPECT_EQ(Port()->PnpState, PnpStopPending);
    HeldRequest stalled[3];
    for (HeldRequest& request : stalled) Send(port, &request);
    EXPECT_EQ(held.inside.size(), 1u);
    for (const HeldRequest& request : stalled) EXPECT_FALSE(request.done);
    // A stalled request holds no share: creation, the notification reader and the one in flight.
    EXPECT_EQ(Port()->PendingCount, 3);

    // The stop waits for the request in flight, which the machine finishes 50 ms later.
    const int64_t due = machine.Uptime() + 50 * kMs;
    machine.Schedule(due, [] { FinishOldest(); }, "request in flight finishes");
    ASSERT_EQ(Minor(IRP_MN_STOP_DEVICE), STATUS_SUCCESS);
    EXPECT_TRUE(inFlight.done);
    EXPECT_GE(machine.Uptime(), due);
    EXPECT_EQ(Port()->PnpState, PnpStopped);
    EXPECT_EQ(Port()->LifecycleFlags, PortStarted | PortStopped);
    EXPECT_EQ(Port()->PendingCount, 1);

    Port()->TxChunkSize = 4;
    Port()->RxFifoTrigger = 0x40;
    Port()->BaudRate = 9600;
    ASSERT_EQ(emu::pnp::StartDevice(pdo), STATUS_SUCCESS);
    EXPECT_EQ(Port()->PnpState, PnpStarted);
    EXPECT_EQ(Port()->LifecycleFlags, PortStarted);
    EXPECT_EQ(Port()->AdmissionFlags, 0u);
    // A restart keeps the port's own FIFO settings; the rest goes back to the start defaults.
    EXPECT_EQ(Port()->TxChunkSize, 4u);
    EXPECT_EQ(Port()->RxFifoTrigger, 0x40);
    EXPECT_EQ(Port()->BaudRate, 19200u);
    EXPECT_EQ(ComLink(), Text(Port()->DeviceName));
    ASSERT_EQ(held.inside.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(held.inside[static_cast<size_t>(i)], &stalled[i]);
    while (!held.inside.empty()) FinishOldest();
    for (HeldRequest& request : stalled) {
        EXPECT_EQ(request.status, STATUS_SUCCESS);
        Free(&request);
    }
    Free(&inFlight);
    EXPECT_EQ(Port()->PendingCount, 2);
}

TEST_F(PortLifeTest, CancelStopServesTheStalledRequestsAndQueryStopOnAStoppedPortPassesDown) {
    PlugAndStart();
    UseCountedRequests();
    ASSERT_EQ(Minor(IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
    HeldRequest stalled;
    Send(port, &stalled);
    EXPECT_TRUE(held.inside.empty());
    ASSERT_EQ(Minor(IRP_MN_CANCEL_STOP_DEVICE), STATUS_SUCCESS);
    EXPECT_EQ(Port()->PnpState, PnpStarted);
    EXPECT_EQ(Port()->AdmissionFlags, 0u);
    ASSERT_EQ(held.inside.size(), 1u);
    FinishOldest();
    EXPECT_EQ(stalled.status, STATUS_SUCCESS);
    Free(&stalled);

    // A cancel-stop without a query-stop, and a query-stop of a stopped port, change nothing.
    ASSERT_EQ(Minor(IRP_MN_CANCEL_STOP_DEVICE), STATUS_SUCCESS);
    EXPECT_EQ(Port()->PnpState, PnpStarted);
    ASSERT_EQ(Minor(IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
    ASSERT_EQ(Minor(IRP_MN_STOP_DEVICE), STATUS_SUCCESS);
    EXPECT_EQ(Minor(IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
    EXPECT_EQ(Port()->PnpState, PnpStopped);
    EXPECT_EQ(Port()->AdmissionFlags, 0u);
    ASSERT_EQ(emu::pnp::StartDevice(pdo), STATUS_SUCCESS);
}

TEST_F(PortLifeTest, QueryRemoveRefusesNewRequestsAndCancelRemoveAdmitsThemAgain) {
    PlugAndStart();
    UseCountedRequests();
    ASSERT_EQ(Minor(IRP_MN_QUERY_REMOVE_DEVICE), STATUS_SUCCESS);
    EXPECT_EQ(Port()->PnpState, PnpRemovePending);
    HeldRequest refused;
    Send(port, &refused);
    EXPECT_EQ(refused.status, STATUS_DELETE_PENDING);
    ASSERT_EQ(Minor(IRP_MN_CANCEL_REMOVE_DEVICE), STATUS_SUCCESS);
    EXPECT_EQ(Port()->PnpState, PnpStarted);
    HeldRequest admitted;
    Send(port, &admitted);
    ASSERT_EQ(held.inside.size(), 1u);
    FinishOldest();
    EXPECT_EQ(admitted.status, STATUS_SUCCESS);
    Free(&refused);
    Free(&admitted);
}

TEST_F(PortLifeTest, SurpriseRemovalWithAHandleOpenUnpublishesAtOnceAndTheRemovalFollowsTheClose) {
    PlugAndStart();
    OpenPort();
    UseCountedRequests();
    HeldRequest inFlight;
    Send(port, &inFlight);
    machine.Schedule(machine.Uptime() + 20 * kMs, [] { FinishOldest(); }, "request in flight finishes");

    bus.Unplug(device);
    EXPECT_TRUE(inFlight.done);
    EXPECT_TRUE(emu::pnp::AwaitsRemoval(pdo));
    EXPECT_EQ(Port()->AdmissionFlags & SurpriseRemoved, SurpriseRemoved);
    EXPECT_EQ(ComLink(), u"");
    EXPECT_EQ(Text(Port()->ComLinkName), u"");
    // The device's own share is back: a removal still waits for a request in flight.
    EXPECT_EQ(Port()->PendingCount, 1);
    HeldRequest refused;
    Send(port, &refused);
    EXPECT_EQ(refused.status, STATUS_DELETE_PENDING);
    EXPECT_EQ(DeviceCount, 1);

    ClosePort();
    EXPECT_FALSE(emu::pnp::AwaitsRemoval(pdo));
    EXPECT_EQ(DeviceCount, 0);
    EXPECT_EQ(NextDeviceNumber, 0);
    Free(&inFlight);
    Free(&refused);
    port = nullptr;
}

TEST_F(PortLifeTest, RemovalOfTheNewerOfTwoPortsGivesItsDeviceNumberBackAndOfTheOlderNot) {
    PlugAndStart({}, 1);
    auto first = device;
    PlugAndStart({}, 2);
    auto second = device;
    EXPECT_EQ(NextDeviceNumber, 2);
    bus.Unplug(second);
    EXPECT_EQ(NextDeviceNumber, 1);
    EXPECT_EQ(DeviceCount, 1);
    PlugAndStart({}, 2);
    bus.Unplug(first);
    EXPECT_EQ(NextDeviceNumber, 2);
    EXPECT_EQ(DeviceCount, 1);
}

TEST_F(PortLifeTest, AHandsetPluggedBackGetsItsOldComNameAndASecondOneANewName) {
    PlugAndStart({}, 1);
    EXPECT_EQ(Text(Port()->ComName), u"COM6");
    // The first handset leaves while an application still holds its port.
    PDEVICE_OBJECT oldPort = port;
    ASSERT_EQ(emu::io::OpenDeviceHandle(oldPort), STATUS_SUCCESS);
    auto first = device;
    bus.Unplug(first);
    ASSERT_TRUE(emu::pnp::AwaitsRemoval(first->Pdo()));

    // COM6 stays the first handset's, named by its "PortName": the second one takes COM7.
    PlugAndStart({}, 2);
    EXPECT_EQ(Text(Port()->ComName), u"COM7");
    EXPECT_EQ(LinkTarget(u"\\DosDevices\\COM7"), Text(Port()->DeviceName));
    emu::io::CloseDeviceHandle(oldPort);
    EXPECT_EQ(DeviceCount, 1);

    // Back in its own hub port, the first handset is the same device instance again.
    auto second = device;
    PlugAndStart({}, 1);
    EXPECT_EQ(Text(Port()->ComName), u"COM6");
    EXPECT_EQ(ComLink(), Text(Port()->DeviceName));
    bus.Unplug(second);
}

}  // namespace
