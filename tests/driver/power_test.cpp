// The port's power management on the emulated machine: system sleep and resume through the power
// manager, device power requests, and the wake on ring of a handset with remote wakeup.
#include "emu/io/device_objects.h"
#include "emu/pnp/system_power.h"
#include "emu/registry/hive.h"
#include "tests/driver/pnp_port.h"

namespace {

using emu::handset::HandsetOptions;
using emu::handset::kBulkInEndpoint;
using emu::handset::kNotifyEndpoint;

struct PowerAnswer {
    int calls = 0;
    NTSTATUS status = STATUS_PENDING;
};

VOID NTAPI SeePowerAnswer(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK status) {
    auto* answer = static_cast<PowerAnswer*>(context);
    ++answer->calls;
    answer->status = status->Status;
}

class PortPowerTest : public PnpPortTest {
protected:
    // A power request of the stack's own kind, as another driver or the power manager asks it.
    PowerAnswer Request(UCHAR minor, POWER_STATE state) {
        PowerAnswer answer;
        EXPECT_EQ(PoRequestPowerIrp(pdo, minor, state, SeePowerAnswer, &answer, nullptr), STATUS_PENDING);
        machine.Settle();
        EXPECT_EQ(answer.calls, 1);
        return answer;
    }
    PowerAnswer RequestDevice(UCHAR minor, DEVICE_POWER_STATE device) {
        POWER_STATE state;
        state.DeviceState = device;
        return Request(minor, state);
    }
    // An open port whose bulk IN reader runs.
    void StartOpen(const HandsetOptions& options = {}) {
        PlugAndStart(options);
        OpenPort();
        PassVirtualTime(200 * kMs);
        ASSERT_TRUE(Bridge()->RxReaderActive);
    }
    // Whether the bus holds a transfer of the port on `endpoint`.
    bool TransferOut(uint8_t endpoint) const {
        for (const emu::usb::UrbRecord& record : device->Requests()) {
            if (record.function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER && record.endpoint == endpoint &&
                record.completed < 0) {
                return true;
            }
        }
        return false;
    }
    DEVICE_POWER_STATE Recorded() const {
        return emu::io::RecordedPowerState(port, DevicePowerState).DeviceState;
    }
};

TEST_F(PortPowerTest, SleepStopsBothReadersAndResumeRestartsThemAndPulsesTheLines) {
    struct Case {
        const char* name;
        SYSTEM_POWER_STATE system;
        DEVICE_POWER_STATE device;
    };
    const Case cases[] = {{"S3", PowerSystemSleeping3, PowerDeviceD2}, {"hibernation", PowerSystemHibernate, PowerDeviceD3}};
    unsigned hubPort = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Plug({}, hubPort++);
        ASSERT_EQ(Arrive(), STATUS_SUCCESS);
        OpenPort();
        PassVirtualTime(200 * kMs);

        ASSERT_EQ(emu::pnp::SleepSystem(pdo, c.system), STATUS_SUCCESS);
        machine.Settle();
        EXPECT_EQ(Port()->CurrentDevicePower, c.device);
        EXPECT_EQ(Recorded(), c.device);
        EXPECT_TRUE(handset->IsSuspended());
        EXPECT_FALSE(TransferOut(kNotifyEndpoint));
        EXPECT_FALSE(TransferOut(kBulkInEndpoint));
        // Neither reader comes back by itself below D0.
        const size_t notifies = TransfersOn(kNotifyEndpoint);
        const size_t bulkIns = TransfersOn(kBulkInEndpoint);
        PassVirtualTime(100 * kMs);
        EXPECT_EQ(TransfersOn(kNotifyEndpoint), notifies);
        EXPECT_EQ(TransfersOn(kBulkInEndpoint), bulkIns);
        EXPECT_EQ(Port()->PendingCount, 1);

        const size_t from = UrbCount();
        ASSERT_EQ(emu::pnp::WakeSystem(pdo), STATUS_SUCCESS);
        machine.Settle();
        EXPECT_EQ(Port()->CurrentDevicePower, PowerDeviceD0);
        EXPECT_EQ(Recorded(), PowerDeviceD0);
        EXPECT_FALSE(handset->IsSuspended());
        EXPECT_TRUE(TransferOut(kNotifyEndpoint));
        EXPECT_TRUE(TransferOut(kBulkInEndpoint));
        // Both lines off, then back as the port had them (DTR and RTS up).
        EXPECT_EQ(ControlLineStatesSent(from), (std::vector<uint16_t>{0x0, 0x3}));
        EXPECT_TRUE(handset->Dtr() && handset->Rts());
        ClosePort();
        Unplug();
    }
}

TEST_F(PortPowerTest, APowerUpInD0RestartsNothing) {
    StartOpen();
    const size_t notifies = TransfersOn(kNotifyEndpoint);
    const size_t requests = UrbCount();
    EXPECT_EQ(RequestDevice(IRP_MN_SET_POWER, PowerDeviceD0).status, STATUS_SUCCESS);
    EXPECT_EQ(TransfersOn(kNotifyEndpoint), notifies);
    EXPECT_EQ(UrbCount(), requests);
    EXPECT_EQ(Port()->PendingCount, 2);  // creation and the one notification reader
}

TEST_F(PortPowerTest, AFailedPowerUpIsReportedAndALaterOneStillWorks) {
    StartOpen();
    ASSERT_EQ(RequestDevice(IRP_MN_SET_POWER, PowerDeviceD3).status, STATUS_SUCCESS);
    const size_t notifies = TransfersOn(kNotifyEndpoint);
    const size_t requests = UrbCount();

    device->FailNextPowerUp(STATUS_UNSUCCESSFUL);
    EXPECT_EQ(RequestDevice(IRP_MN_SET_POWER, PowerDeviceD0).status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Port()->CurrentDevicePower, PowerDeviceD3);
    EXPECT_EQ(Port()->EnteringDevicePower, PowerDeviceD3);
    EXPECT_EQ(TransfersOn(kNotifyEndpoint), notifies);
    EXPECT_EQ(UrbCount(), requests);

    EXPECT_EQ(RequestDevice(IRP_MN_SET_POWER, PowerDeviceD0).status, STATUS_SUCCESS);
    EXPECT_EQ(Port()->CurrentDevicePower, PowerDeviceD0);
    EXPECT_TRUE(TransferOut(kNotifyEndpoint));
    EXPECT_TRUE(TransferOut(kBulkInEndpoint));
}

TEST_F(PortPowerTest, ADeviceStateTheDeviceCannotWakeFromIsRefusedWhileWakeIsWanted) {
    struct Case {
        const char* name;
        bool remoteWakeup;
        bool wakeEnabled;
        DEVICE_POWER_STATE queried;
        NTSTATUS expected;
    };
    const Case cases[] = {
        {"remote wakeup, deeper than DeviceWake", true, false, PowerDeviceD3, STATUS_INVALID_DEVICE_STATE},
        {"remote wakeup, DeviceWake itself", true, false, PowerDeviceD2, STATUS_SUCCESS},
        {"no wake wanted", false, false, PowerDeviceD3, STATUS_SUCCESS},
        {"wake enabled without remote wakeup", false, true, PowerDeviceD3, STATUS_INVALID_DEVICE_STATE},
    };
    unsigned hubPort = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HandsetOptions options;
        options.remoteWakeup = c.remoteWakeup;
        PlugAndStart(options, hubPort++);
        Port()->WakeEnabled = c.wakeEnabled ? TRUE : FALSE;
        EXPECT_EQ(RequestDevice(IRP_MN_QUERY_POWER, c.queried).status, c.expected);
        Unplug();
    }
}

TEST_F(PortPowerTest, WithWakeOnRingASleepArmsOneWaitWakeAndARingWakesThePort) {
    HandsetOptions options;
    options.remoteWakeup = true;
    Plug(options);
    emu::registry::SetDword(DeviceKey(), u"WakeOnRing", 1);
    ASSERT_EQ(Arrive(), STATUS_SUCCESS);
    OpenPort();
    PassVirtualTime(200 * kMs);
    EXPECT_EQ(Port()->SystemWake, PowerSystemSleeping3);

    ASSERT_EQ(emu::pnp::SleepSystem(pdo, PowerSystemSleeping3), STATUS_SUCCESS);
    machine.Settle();
    EXPECT_EQ(Port()->WakeOnRing, 1u);
    EXPECT_EQ(Port()->WaitWakeArmed, 1);
    PIRP armed = Port()->WaitWakeIrp;
    ASSERT_NE(armed, nullptr);
    // A second query while the wait-wake is out asks for no other.
    ASSERT_EQ(emu::pnp::QuerySystemPower(pdo, PowerSystemSleeping3), STATUS_SUCCESS);
    EXPECT_EQ(Port()->WaitWakeIrp, armed);
    ASSERT_TRUE(handset->IsSuspended());

    const size_t from = UrbCount();
    handset->Ring();
    // The power-up runs on the power manager's thread; its requests to the handset take bus time.
    PassVirtualTime(20 * kMs);
    EXPECT_EQ(Port()->CurrentDevicePower, PowerDeviceD0);
    EXPECT_EQ(Port()->WaitWakeArmed, 0);
    EXPECT_EQ(Port()->WaitWakeIrp, nullptr);
    EXPECT_FALSE(handset->IsSuspended());
    EXPECT_TRUE(TransferOut(kBulkInEndpoint));
    EXPECT_EQ(ControlLineStatesSent(from), (std::vector<uint16_t>{0x0, 0x3}));
    EXPECT_EQ(Port()->PendingCount, 2);

    // The system's own wake then finds the port up: nothing is sent again.
    const size_t after = UrbCount();
    ASSERT_EQ(emu::pnp::WakeSystem(pdo), STATUS_SUCCESS);
    machine.Settle();
    EXPECT_EQ(UrbCount(), after);
}

// The bus completes the cancelled wait-wake inside IoCancelIrp: the completion routine comes
// second to the canceller's exchange of the request and leaves the request to it, which finishes
// it once (the verifier reports a second completion).
TEST_F(PortPowerTest, TheWorkingStateCancelsAnArmedWaitWake) {
    HandsetOptions options;
    options.remoteWakeup = true;
    Plug(options);
    emu::registry::SetDword(DeviceKey(), u"WakeOnRing", 1);
    ASSERT_EQ(Arrive(), STATUS_SUCCESS);
    ASSERT_EQ(emu::pnp::SleepSystem(pdo, PowerSystemSleeping3), STATUS_SUCCESS);
    machine.Settle();
    ASSERT_EQ(Port()->WaitWakeArmed, 1);

    ASSERT_EQ(emu::pnp::WakeSystem(pdo), STATUS_SUCCESS);
    machine.Settle();
    EXPECT_EQ(Port()->WaitWakeArmed, 0);
    EXPECT_EQ(Port()->WaitWakeIrp, nullptr);
    EXPECT_EQ(Port()->CurrentDevicePower, PowerDeviceD0);
    EXPECT_EQ(Port()->PendingCount, 2);
}

TEST_F(PortPowerTest, WithoutWakeOnRingOrRemoteWakeupNoWaitWakeIsArmedOrAccepted) {
    HandsetOptions options;
    options.remoteWakeup = true;
    PlugAndStart(options, 1);
    ASSERT_EQ(emu::pnp::SleepSystem(pdo, PowerSystemSleeping3), STATUS_SUCCESS);
    machine.Settle();
    EXPECT_EQ(Port()->WaitWakeArmed, 0);
    ASSERT_EQ(emu::pnp::WakeSystem(pdo), STATUS_SUCCESS);
    Unplug();

    PlugAndStart({}, 2);
    POWER_STATE s3;
    s3.SystemState = PowerSystemSleeping3;
    EXPECT_EQ(Request(IRP_MN_WAIT_WAKE, s3).status, STATUS_NOT_SUPPORTED);
}

TEST_F(PortPowerTest, AStackWhosePolicyIsRelinquishedOnlyPassesTheSystemStateDown) {
    Plug();
    emu::registry::SetDword(DeviceKey(), u"VODuraRelinquishPowerPolicy", 1);
    ASSERT_EQ(Arrive(), STATUS_SUCCESS);
    ASSERT_EQ(emu::pnp::SleepSystem(pdo, PowerSystemSleeping3), STATUS_SUCCESS);
    machine.Settle();
    EXPECT_EQ(Port()->CurrentDevicePower, PowerDeviceD0);
    EXPECT_FALSE(handset->IsSuspended());
    EXPECT_EQ(emu::io::RecordedPowerState(port, SystemPowerState).SystemState, PowerSystemUnspecified);
    // A device request from the owner elsewhere is still handled.
    EXPECT_EQ(RequestDevice(IRP_MN_SET_POWER, PowerDeviceD2).status, STATUS_SUCCESS);
    EXPECT_EQ(Port()->CurrentDevicePower, PowerDeviceD2);
    EXPECT_EQ(RequestDevice(IRP_MN_SET_POWER, PowerDeviceD0).status, STATUS_SUCCESS);
}

}  // namespace
