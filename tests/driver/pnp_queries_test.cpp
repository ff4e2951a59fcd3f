// The Plug and Play requests a port answers from what the lower stack says, and those it only
// passes down, on a port of a plain bus that needs no start.
#include "emu/kernel/faults.h"
#include "emu/pnp/pnp_requests.h"
#include "serial/admission.h"
#include "tests/driver/port_fixture.h"

namespace {

using namespace emu::pnp;

class PnpQueryTest : public PortTest {
protected:
    void SetUp() override { ASSERT_EQ(Load(), STATUS_SUCCESS); }
    // A port on a device with these capabilities.
    PortExtension* PortOn(const DEVICE_CAPABILITIES& capabilities = UsbDeviceCapabilities()) {
        pdo = bus.Plug(u"USB\\VID_22B8&PID_2D91\\0001", capabilities);
        PDEVICE_OBJECT port;
        EXPECT_EQ(AddPort(pdo, &port), STATUS_SUCCESS);
        return Extension(port);
    }
    PDEVICE_OBJECT pdo = nullptr;
};

TEST_F(PnpQueryTest, CapabilitiesAlwaysAllowSurpriseRemovalAndTheWorkingStatesMapToD0) {
    DEVICE_CAPABILITIES reported = UsbDeviceCapabilities();
    reported.Removable = 0;
    reported.SurpriseRemovalOK = 0;
    reported.DeviceState[PowerSystemUnspecified] = PowerDeviceD3;
    reported.DeviceState[PowerSystemWorking] = PowerDeviceD1;
    reported.DeviceState[PowerSystemSleeping1] = PowerDeviceD1;
    reported.DeviceWake = PowerDeviceD1;
    reported.SystemWake = PowerSystemSleeping1;
    PortExtension* port = PortOn(reported);

    DEVICE_CAPABILITIES answer;
    ASSERT_EQ(QueryCapabilities(pdo, &answer), STATUS_SUCCESS);
    EXPECT_EQ(answer.Removable, 1u);
    EXPECT_EQ(answer.SurpriseRemovalOK, 1u);
    const DEVICE_POWER_STATE map[] = {PowerDeviceUnspecified, PowerDeviceD0, PowerDeviceD1, PowerDeviceD2,
                                      PowerDeviceD2,          PowerDeviceD3, PowerDeviceD3};
    for (ULONG s = 0; s < SystemPowerStateCount; ++s) EXPECT_EQ(port->DeviceStateMap[s], map[s]) << "S" << s;
    EXPECT_EQ(port->DeviceWake, PowerDeviceD1);
    EXPECT_EQ(port->SystemWake, PowerSystemSleeping1);
    EXPECT_EQ(port->PendingCount, 1);
}

TEST_F(PnpQueryTest, WithoutPoolForTheWaitEventTheQueriesFailAndReachNothing) {
    PortExtension* port = PortOn();
    for (UCHAR minor : {UCHAR{IRP_MN_QUERY_CAPABILITIES}, UCHAR{IRP_MN_FILTER_RESOURCE_REQUIREMENTS}}) {
        SCOPED_TRACE(minor);
        DEVICE_CAPABILITIES capabilities{};
        IO_STACK_LOCATION parameters{};
        parameters.Parameters.DeviceCapabilities.Capabilities = &capabilities;
        emu::faults::FailNth(emu::faults::Kind::Pool, 1);
        EXPECT_EQ(SendPnpRequest(pdo, minor, parameters).status, STATUS_INSUFFICIENT_RESOURCES);
        emu::faults::Reset();
        EXPECT_EQ(capabilities.Removable, 0u);
        EXPECT_EQ(port->PendingCount, 1);
    }
}

TEST_F(PnpQueryTest, FilteredRequirementsTakeTheListGivenWhenTheLowerStackNamesNone) {
    PortExtension* port = PortOn();
    IO_RESOURCE_REQUIREMENTS_LIST list{};
    PIO_RESOURCE_REQUIREMENTS_LIST filtered = nullptr;
    EXPECT_EQ(FilterResourceRequirements(pdo, &list, &filtered), STATUS_SUCCESS);
    EXPECT_EQ(filtered, &list);
    // No list at all: the answer is the lower stack's, untouched.
    EXPECT_EQ(FilterResourceRequirements(pdo, nullptr, &filtered), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(port->PendingCount, 1);
}

TEST_F(PnpQueryTest, RequestsThePortDoesNotHandleGoDownUntouched) {
    PortExtension* port = PortOn();
    for (UCHAR minor : {UCHAR{IRP_MN_QUERY_PNP_DEVICE_STATE}, UCHAR{IRP_MN_QUERY_ID}, UCHAR{IRP_MN_QUERY_STOP_DEVICE}}) {
        SCOPED_TRACE(minor);
        // The bus answers a query-stop itself; the others keep the status they were sent with.
        const NTSTATUS expected = minor == IRP_MN_QUERY_STOP_DEVICE ? STATUS_SUCCESS : STATUS_NOT_SUPPORTED;
        EXPECT_EQ(SendPnpRequest(pdo, minor).status, expected);
        EXPECT_EQ(port->PnpState, 0u);
        EXPECT_EQ(port->AdmissionFlags, 0u);
        EXPECT_EQ(port->PendingCount, 1);
    }
}

}  // namespace
