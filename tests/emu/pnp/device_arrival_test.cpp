#include <array>

#include "emu/io/device_objects.h"
#include "emu/pnp/device_arrival.h"
#include "emu/pnp/pnp_requests.h"
#include "tests/emu/pnp/pnp_fixture.h"

namespace {

using namespace emu::pnp;

constexpr char16_t kInstance[] = u"USB\\VID_22B8&PID_2D91\\0001";

TEST_F(PnpTest, ArrivalAddsTheDeviceThenQueriesRequirementsStartsItAndQueriesCapabilities) {
    PDEVICE_OBJECT pdo = bus.Plug(kInstance);
    ASSERT_EQ(ArriveDevice(function.driver, pdo), STATUS_SUCCESS);
    EXPECT_EQ(function.physicalDevices, std::vector<PDEVICE_OBJECT>{pdo});
    EXPECT_EQ(function.minors, (std::vector<UCHAR>{IRP_MN_QUERY_RESOURCE_REQUIREMENTS, IRP_MN_FILTER_RESOURCE_REQUIREMENTS,
                                                   IRP_MN_START_DEVICE, IRP_MN_QUERY_CAPABILITIES,
                                                   IRP_MN_QUERY_PNP_DEVICE_STATE}));
    EXPECT_NE(emu::io::TopOfStack(pdo), pdo);

    bus.Unplug(pdo);
    EXPECT_EQ(function.minors.back(), IRP_MN_REMOVE_DEVICE);
    EXPECT_EQ(function.minors[function.minors.size() - 2], IRP_MN_SURPRISE_REMOVAL);
    EXPECT_TRUE(emu::io::DevicesOf(function.driver).empty());
    EXPECT_FALSE(bus.Holds(pdo));
}

TEST_F(PnpTest, AFailedStartIsFollowedByTheRemovalAndTheDeviceStaysOnItsBus) {
    function.startAnswer = STATUS_INSUFFICIENT_RESOURCES;
    PDEVICE_OBJECT pdo = bus.Plug(kInstance);
    EXPECT_EQ(ArriveDevice(function.driver, pdo), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(function.minors, (std::vector<UCHAR>{IRP_MN_QUERY_RESOURCE_REQUIREMENTS, IRP_MN_FILTER_RESOURCE_REQUIREMENTS,
                                                   IRP_MN_START_DEVICE, IRP_MN_REMOVE_DEVICE}));
    EXPECT_TRUE(emu::io::DevicesOf(function.driver).empty());
    EXPECT_TRUE(bus.Holds(pdo));
    EXPECT_EQ(emu::io::TopOfStack(pdo), pdo);
}

TEST_F(PnpTest, RemovalOfADepartedDeviceWaitsForTheLastHandleOnItsStack) {
    PDEVICE_OBJECT pdo = bus.Plug(kInstance);
    ASSERT_EQ(ArriveDevice(function.driver, pdo), STATUS_SUCCESS);
    PDEVICE_OBJECT top = emu::io::TopOfStack(pdo);
    ASSERT_EQ(emu::io::OpenDeviceHandle(top), STATUS_SUCCESS);
    ASSERT_EQ(emu::io::OpenDeviceHandle(top), STATUS_SUCCESS);

    bus.Unplug(pdo);
    EXPECT_EQ(function.minors.back(), IRP_MN_SURPRISE_REMOVAL);
    EXPECT_TRUE(AwaitsRemoval(pdo));
    emu::io::CloseDeviceHandle(top);
    EXPECT_EQ(function.minors.back(), IRP_MN_SURPRISE_REMOVAL);
    EXPECT_TRUE(bus.Holds(pdo));

    emu::io::CloseDeviceHandle(top);
    EXPECT_EQ(function.minors.back(), IRP_MN_REMOVE_DEVICE);
    EXPECT_FALSE(AwaitsRemoval(pdo));
    EXPECT_FALSE(bus.Holds(pdo));
}

TEST_F(PnpTest, DepartureOfADeviceNeverStartedIsTheRemovalAlone) {
    PDEVICE_OBJECT pdo = bus.Plug(kInstance);
    ASSERT_EQ(AddDevice(function.driver, pdo), STATUS_SUCCESS);
    bus.Unplug(pdo);
    EXPECT_EQ(function.minors, std::vector<UCHAR>{IRP_MN_REMOVE_DEVICE});
    EXPECT_FALSE(bus.Holds(pdo));
}

TEST_F(PnpTest, EachRequestReachesTheTopOfTheStackWithItsMinorFunction) {
    struct Case {
        NTSTATUS (*send)(PDEVICE_OBJECT);
        UCHAR minor;
    };
    constexpr std::array<Case, 8> cases = {{
        {StartDevice, IRP_MN_START_DEVICE},
        {QueryStopDevice, IRP_MN_QUERY_STOP_DEVICE},
        {StopDevice, IRP_MN_STOP_DEVICE},
        {CancelStopDevice, IRP_MN_CANCEL_STOP_DEVICE},
        {QueryRemoveDevice, IRP_MN_QUERY_REMOVE_DEVICE},
        {CancelRemoveDevice, IRP_MN_CANCEL_REMOVE_DEVICE},
        {SurpriseRemoval, IRP_MN_SURPRISE_REMOVAL},
        {RemoveDevice, IRP_MN_REMOVE_DEVICE},
    }};
    PDEVICE_OBJECT pdo = bus.Plug(kInstance);
    ASSERT_EQ(AddDevice(function.driver, pdo), STATUS_SUCCESS);
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.minor));
        EXPECT_EQ(c.send(pdo), STATUS_SUCCESS);
        EXPECT_EQ(function.minors.back(), c.minor);
    }
    EXPECT_EQ(function.minors.size(), cases.size());
}

TEST_F(PnpTest, ARequestNobodyHandlesAnswersNotSupported) {
    PDEVICE_OBJECT pdo = bus.Plug(kInstance);
    ASSERT_EQ(AddDevice(function.driver, pdo), STATUS_SUCCESS);
    EXPECT_EQ(SendPnpRequest(pdo, IRP_MN_QUERY_DEVICE_TEXT).status, STATUS_NOT_SUPPORTED);
    EXPECT_EQ(function.minors, std::vector<UCHAR>{IRP_MN_QUERY_DEVICE_TEXT});
    RemoveDevice(pdo);
}

TEST_F(PnpTest, ARequestCompletedLaterIsWaitedForInVirtualTime) {
    function.startDelay = 250 * 10000;
    PDEVICE_OBJECT pdo = bus.Plug(kInstance);
    ASSERT_EQ(AddDevice(function.driver, pdo), STATUS_SUCCESS);
    const int64_t before = machine.Uptime();
    EXPECT_EQ(StartDevice(pdo), STATUS_SUCCESS);
    EXPECT_GE(machine.Uptime() - before, function.startDelay);
    RemoveDevice(pdo);
}

TEST_F(PnpTest, CapabilitiesComeFromTheBusInTheStructureAsSent) {
    DEVICE_CAPABILITIES reported = UsbDeviceCapabilities();
    reported.DeviceWake = PowerDeviceD3;
    reported.Address = 4;
    PDEVICE_OBJECT pdo = bus.Plug(kInstance, reported);
    ASSERT_EQ(AddDevice(function.driver, pdo), STATUS_SUCCESS);

    DEVICE_CAPABILITIES answer;
    ASSERT_EQ(QueryCapabilities(pdo, &answer), STATUS_SUCCESS);
    EXPECT_EQ(answer.Size, sizeof(DEVICE_CAPABILITIES));
    EXPECT_EQ(answer.Version, 1);
    EXPECT_EQ(answer.DeviceWake, PowerDeviceD3);
    EXPECT_EQ(answer.Address, 4u);
    EXPECT_EQ(answer.SystemWake, PowerSystemSleeping3);
    EXPECT_EQ(answer.DeviceState[PowerSystemWorking], PowerDeviceD0);
    EXPECT_EQ(answer.SurpriseRemovalOK, 1u);

    PIO_RESOURCE_REQUIREMENTS_LIST requirements = reinterpret_cast<PIO_RESOURCE_REQUIREMENTS_LIST>(1);
    EXPECT_EQ(QueryResourceRequirements(pdo, &requirements), STATUS_SUCCESS);
    EXPECT_EQ(requirements, nullptr);
    RemoveDevice(pdo);
}

}  // namespace
