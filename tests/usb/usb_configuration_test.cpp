// Configuration of the handset at start, and the switch of the data interface's setting.
#include <gtest/gtest.h>

#include <functional>

#include "emu/handset/descriptor_set.h"
#include "tests/usb/usb_port_fixture.h"
#include "usb/usb_configuration.h"

using emu::handset::DescriptorSet;
using emu::handset::Handset;
using emu::handset::HandsetOptions;

namespace {

class ConfigurationTest : public UsbPortTest {};

// The communication interface 0 with its interrupt endpoint and the data interface 1.
DescriptorSet AcmFunction() {
    return DescriptorSet()
        .Interface(0, 0, 0x02, 0x02, 0x01)
        .Endpoint(0x81, 0x03, 16, 16)
        .Interface(1, 0, 0x0A, 0, 0)
        .Endpoint(0x82, 0x02, 64)
        .Endpoint(0x02, 0x02, 64);
}

std::vector<uint32_t> DescriptorFetches(const std::vector<emu::usb::UrbRecord>& records) {
    std::vector<uint32_t> lengths;
    for (const auto& record : records) {
        if (record.function == URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE) lengths.push_back(record.length);
    }
    return lengths;
}

TEST_F(ConfigurationTest, RecordsTheThreePipesOfAHandset) {
    AttachConfigured();
    UartBridge* bridge = Bridge();
    EXPECT_EQ(bridge->NotifyPipe.EndpointAddress, 0x81);
    EXPECT_EQ(bridge->NotifyPipe.PipeType, UsbdPipeTypeInterrupt);
    EXPECT_NE(bridge->NotifyPipe.PipeHandle, nullptr);
    EXPECT_EQ(bridge->BulkInPipe.EndpointAddress, 0x82);
    EXPECT_EQ(bridge->BulkOutPipe.EndpointAddress, 0x02);
    EXPECT_EQ(bridge->BulkInPipe.MaximumPacketSize, 64);
    EXPECT_EQ(bridge->ControlInterface, 0);
    EXPECT_FALSE(bridge->DataSettingSwitch);
    EXPECT_NE(bridge->ConfigurationHandle, nullptr);
    EXPECT_EQ(handset->Configuration(), 1);
    EXPECT_EQ(DescriptorFetches(Requests()), std::vector<uint32_t>{521});
    EXPECT_FALSE(Port()->RemoteWakeCapable);
}

TEST_F(ConfigurationTest, RemoteWakeupComesFromTheConfiguration) {
    HandsetOptions options;
    options.remoteWakeup = true;
    AttachConfigured(options);
    EXPECT_TRUE(Port()->RemoteWakeCapable);
}

TEST_F(ConfigurationTest, ALongDescriptorSetIsFetchedAgainAtItsFullLength) {
    HandsetOptions options;
    options.minimumConfigurationLength = 700;
    options.vendorInterfaces = 3;
    AttachConfigured(options);
    EXPECT_EQ(DescriptorFetches(Requests()), (std::vector<uint32_t>{521, 700}));
    EXPECT_EQ(Bridge()->BulkInPipe.EndpointAddress, 0x82);
}

TEST_F(ConfigurationTest, ZeroInterfacesFailWithoutASelection) {
    AttachWithSet(DescriptorSet().Build());
    EXPECT_EQ(ConfigureDevice(port), STATUS_INSUFFICIENT_RESOURCES);
    for (const auto& record : Requests()) EXPECT_NE(record.function, URB_FUNCTION_SELECT_CONFIGURATION);
    EXPECT_EQ(Bridge()->BulkInPipe.PipeHandle, nullptr);
}

TEST_F(ConfigurationTest, WithoutAnInterruptEndpointTheNotifyPipeStaysEmpty) {
    HandsetOptions options;
    options.interruptEndpoint = false;
    AttachConfigured(options);
    EXPECT_EQ(Bridge()->NotifyPipe.PipeHandle, nullptr);
    EXPECT_NE(Bridge()->BulkInPipe.PipeHandle, nullptr);
    EXPECT_NE(Bridge()->BulkOutPipe.PipeHandle, nullptr);
}

TEST_F(ConfigurationTest, PipesOfALaterInterfaceWin) {
    const std::vector<uint8_t> set = AcmFunction()
                                         .Interface(2, 0, 0xFF, 0, 0)
                                         .Endpoint(0x84, 0x02, 64)
                                         .Endpoint(0x04, 0x02, 64)
                                         .Endpoint(0x85, 0x03, 8, 4)
                                         .Build();
    AttachWithSet(set);
    ASSERT_EQ(ConfigureDevice(port), STATUS_SUCCESS);
    EXPECT_EQ(Bridge()->BulkInPipe.EndpointAddress, 0x84);
    EXPECT_EQ(Bridge()->BulkOutPipe.EndpointAddress, 0x04);
    EXPECT_EQ(Bridge()->NotifyPipe.EndpointAddress, 0x85);
    EXPECT_EQ(Bridge()->ControlInterface, 2);
}

// Only an interrupt IN endpoint carries notifications; an interrupt OUT one is no notification pipe
// and does not move the control interface.
struct NotifyPipeCase {
    const char* name;
    std::vector<uint8_t> set;
    UCHAR notifyEndpoint;  // 0: no notification pipe
    UCHAR controlInterface;
};

class NotifyPipeTest : public ConfigurationTest, public testing::WithParamInterface<NotifyPipeCase> {};

TEST_P(NotifyPipeTest, IsTheLastInterruptInEndpoint) {
    AttachWithSet(GetParam().set);
    ASSERT_EQ(ConfigureDevice(port), STATUS_SUCCESS);
    if (GetParam().notifyEndpoint == 0) {
        EXPECT_EQ(Bridge()->NotifyPipe.PipeHandle, nullptr);
    } else {
        EXPECT_NE(Bridge()->NotifyPipe.PipeHandle, nullptr);
        EXPECT_EQ(Bridge()->NotifyPipe.EndpointAddress, GetParam().notifyEndpoint);
        EXPECT_EQ(Bridge()->ControlInterface, GetParam().controlInterface);
    }
    EXPECT_EQ(Bridge()->BulkInPipe.EndpointAddress, 0x82);
}

INSTANTIATE_TEST_SUITE_P(
    Pipes, NotifyPipeTest,
    testing::Values(NotifyPipeCase{"InterruptIn", AcmFunction().Build(), 0x81, 0},
                    NotifyPipeCase{"InterruptOutOnly",
                                   DescriptorSet()
                                       .Interface(0, 0, 0x02, 0x02, 0x01)
                                       .Endpoint(0x01, 0x03, 16, 16)
                                       .Interface(1, 0, 0x0A, 0, 0)
                                       .Endpoint(0x82, 0x02, 64)
                                       .Endpoint(0x02, 0x02, 64)
                                       .Build(),
                                   0, 0},
                    NotifyPipeCase{"InterruptOutAfterIn",
                                   AcmFunction().Interface(2, 0, 0xFF, 0, 0).Endpoint(0x05, 0x03, 8, 4).Build(), 0x81, 0}),
    [](const testing::TestParamInfo<NotifyPipeCase>& info) { return std::string(info.param.name); });

TEST_F(ConfigurationTest, TheDataSettingSwitchSelectsTheBulkPipesOfSettingOne) {
    HandsetOptions options;
    options.dataSettingSwitch = true;
    AttachConfigured(options);
    UartBridge* bridge = Bridge();
    EXPECT_TRUE(bridge->DataSettingSwitch);
    EXPECT_EQ(bridge->ControlInterface, 2);
    EXPECT_EQ(bridge->BulkInPipe.EndpointAddress, 0x82);

    ASSERT_EQ(SelectDataSetting(port, 3, 1), STATUS_SUCCESS);
    EXPECT_EQ(handset->AlternateSetting(3), 1);
    EXPECT_EQ(bridge->BulkInPipe.EndpointAddress, 0x83);
    EXPECT_EQ(bridge->BulkOutPipe.EndpointAddress, 0x03);
    EXPECT_EQ(bridge->BulkInPipe.MaximumTransferSize, 4096u);

    // Setting 0 has no endpoints: the bus takes the request (no verifier report) and the
    // recorded pipes stay.
    const USBD_PIPE_HANDLE selected = bridge->BulkInPipe.PipeHandle;
    EXPECT_EQ(SelectDataSetting(port, 3, 0), STATUS_SUCCESS);
    EXPECT_EQ(handset->AlternateSetting(3), 0);
    EXPECT_EQ(bridge->BulkInPipe.PipeHandle, selected);

    EXPECT_EQ(SelectDataSetting(port, 3, 2), STATUS_INVALID_PARAMETER);
}

TEST_F(ConfigurationTest, ASettingTheBusFailsToSelectKeepsTheRecordedPipes) {
    HandsetOptions options;
    options.dataSettingSwitch = true;
    AttachConfigured(options);
    const USBD_PIPE_INFORMATION bulkIn = Bridge()->BulkInPipe;
    const USBD_PIPE_INFORMATION bulkOut = Bridge()->BulkOutPipe;
    handset->FailRequest(emu::usb::kSetInterface, emu::usb::Handshake::Stall, 1);
    EXPECT_EQ(SelectDataSetting(port, 3, 1), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Requests().back().function, URB_FUNCTION_SELECT_INTERFACE);
    EXPECT_EQ(handset->AlternateSetting(3), 0);
    EXPECT_EQ(Bridge()->BulkInPipe.EndpointAddress, bulkIn.EndpointAddress);
    EXPECT_EQ(Bridge()->BulkInPipe.PipeHandle, bulkIn.PipeHandle);
    EXPECT_EQ(Bridge()->BulkOutPipe.EndpointAddress, bulkOut.EndpointAddress);
    EXPECT_EQ(Bridge()->BulkOutPipe.PipeHandle, bulkOut.PipeHandle);
}

struct FailedReconfiguration {
    const char* name;
    std::function<void(Handset&)> fault;
    NTSTATUS status;
    bool descriptorKept;
};

class ReconfigurationTest : public ConfigurationTest, public testing::WithParamInterface<FailedReconfiguration> {};

// A restart whose configuration fails leaves nothing of the earlier one behind, so that a later
// switch of the data setting cannot use a descriptor or pipes that are gone.
TEST_P(ReconfigurationTest, AFailedReconfigurationForgetsTheEarlierOne) {
    HandsetOptions options;
    options.dataSettingSwitch = true;
    options.remoteWakeup = true;
    AttachConfigured(options);
    ASSERT_TRUE(Bridge()->DataSettingSwitch);
    ASSERT_EQ(Bridge()->ControlInterface, 2);

    GetParam().fault(*handset);
    EXPECT_EQ(ConfigureDevice(port), GetParam().status);
    UartBridge* bridge = Bridge();
    EXPECT_FALSE(bridge->DataSettingSwitch);
    EXPECT_EQ(bridge->ControlInterface, 0);
    EXPECT_EQ(Port()->RemoteWakeCapable, GetParam().descriptorKept);
    EXPECT_EQ(bridge->ConfigDescriptor != nullptr, GetParam().descriptorKept);
    for (const USBD_PIPE_INFORMATION* pipe : {&bridge->NotifyPipe, &bridge->BulkInPipe, &bridge->BulkOutPipe}) {
        EXPECT_EQ(pipe->PipeHandle, nullptr);
    }
    if (!GetParam().descriptorKept) {
        const size_t sent = Requests().size();
        EXPECT_EQ(SelectDataSetting(port, 3, 1), STATUS_INVALID_DEVICE_STATE);
        EXPECT_EQ(Requests().size(), sent);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ReconfigurationTest,
    testing::Values(
        FailedReconfiguration{"DescriptorUnreadable", [](Handset& h) { h.TruncateConfiguration(8); },
                              STATUS_INSUFFICIENT_RESOURCES, false},
        FailedReconfiguration{"SelectionRefused",
                              [](Handset& h) { h.FailRequest(emu::usb::kSetConfiguration, emu::usb::Handshake::Stall, 1); },
                              STATUS_UNSUCCESSFUL, true}),
    [](const testing::TestParamInfo<FailedReconfiguration>& info) { return info.param.name; });

}  // namespace

namespace {

using emu::usb::Handshake;
using emu::usb::SetupPacket;

// A handset whose descriptor set claims to have grown when it is fetched at its full length.
class GrowingHandset : public Handset {
public:
    GrowingHandset() : Handset(Options()) {}
    static HandsetOptions Options() {
        HandsetOptions options;
        options.minimumConfigurationLength = 700;
        return options;
    }
    Handshake Control(const SetupPacket& setup, const std::vector<uint8_t>& out, std::vector<uint8_t>* in) override {
        const Handshake answer = Handset::Control(setup, out, in);
        if (setup.bRequest == emu::usb::kGetDescriptor && setup.wLength == 700 && in->size() >= 4) (*in)[3] = 0x03;
        return answer;
    }
};

class MisbehavingDeviceTest : public UsbPortTest {
protected:
    void ExpectConfigurationFails() {
        EXPECT_EQ(ConfigureDevice(port), STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(Bridge()->ConfigDescriptor, nullptr);
        for (const auto& record : Requests()) EXPECT_NE(record.function, URB_FUNCTION_SELECT_CONFIGURATION);
    }
};

TEST_F(MisbehavingDeviceTest, ADescriptorAnswerShorterThanItsHeaderFailsConfiguration) {
    Attach(std::make_shared<Handset>());
    handset->TruncateConfiguration(8);
    ExpectConfigurationFails();
}

// The 8 bytes answered are all that wTotalLength claims, but not yet a configuration descriptor.
TEST_F(MisbehavingDeviceTest, ADescriptorAnswerShorterThanItsHeaderFailsEvenWithASmallTotalLength) {
    AttachWithSet(AcmFunction().Build(0x80, 50, 2, 8));
    handset->TruncateConfiguration(8);
    ExpectConfigurationFails();
}

TEST_F(MisbehavingDeviceTest, ADescriptorAnswerShorterThanItsTotalLengthFailsConfiguration) {
    Attach(std::make_shared<Handset>());
    handset->TruncateConfiguration(40);
    ExpectConfigurationFails();
}

TEST_F(MisbehavingDeviceTest, AShortAnswerToTheSecondFetchFailsConfiguration) {
    Attach(std::make_shared<Handset>(GrowingHandset::Options()));
    handset->TruncateConfiguration(600);
    ExpectConfigurationFails();
}

TEST_F(MisbehavingDeviceTest, ASetThatGrowsAgainIsNotFetchedAThirdTime) {
    Attach(std::make_shared<GrowingHandset>());
    const size_t enumeration = Requests().size();
    ExpectConfigurationFails();
    std::vector<uint32_t> lengths;
    for (const auto& record : Requests(enumeration)) lengths.push_back(record.length);
    EXPECT_EQ(lengths, (std::vector<uint32_t>{521, 700}));
}

// Interfaces 0 to 2 of a handset with the data setting switch, and interface 3 setting 0; the
// tail describes interface 3 setting 1.
std::vector<uint8_t> SwitchedSet(const std::vector<uint8_t>& tail) {
    return AcmFunction()
        .Interface(2, 0, 0x02, 0x0B, 0)
        .Interface(3, 0, 0x0A, 0, 0)
        .Raw(tail)
        .Build(0x80, 50, 4, -1);
}

std::vector<uint8_t> WithTotalLength(std::vector<uint8_t> set) {
    set[2] = static_cast<uint8_t>(set.size());
    set[3] = static_cast<uint8_t>(set.size() >> 8);
    return set;
}

const std::vector<uint8_t> kSettingOneWithTwoEndpoints = {9, 4, 3, 1, 2, 0x0A, 0, 0, 0};
const std::vector<uint8_t> kBulkIn = {7, 5, 0x83, 0x02, 64, 0, 0};
const std::vector<uint8_t> kBulkOut = {7, 5, 0x03, 0x02, 64, 0, 0};

std::vector<uint8_t> Concatenated(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

TEST_F(MisbehavingDeviceTest, EndpointDescriptorsAreFoundByTheirOwnLengths) {
    const std::vector<uint8_t> classDescriptor = {5, 0x24, 0x00, 0x10, 0x01};
    AttachWithSet(WithTotalLength(SwitchedSet(Concatenated({kSettingOneWithTwoEndpoints, kBulkIn, classDescriptor, kBulkOut}))));
    ASSERT_EQ(ConfigureDevice(port), STATUS_SUCCESS);
    ASSERT_EQ(SelectDataSetting(port, 3, 1), STATUS_SUCCESS);
    EXPECT_EQ(Bridge()->BulkInPipe.EndpointAddress, 0x83);
    EXPECT_EQ(Bridge()->BulkOutPipe.EndpointAddress, 0x03);
}

struct BrokenTail {
    const char* name;
    std::vector<uint8_t> tail;
};

class BrokenSettingTest : public MisbehavingDeviceTest, public testing::WithParamInterface<BrokenTail> {};

TEST_P(BrokenSettingTest, FewerEndpointsThanAnnouncedRefuseTheSettingWithoutARequest) {
    AttachWithSet(WithTotalLength(SwitchedSet(Concatenated({kSettingOneWithTwoEndpoints, GetParam().tail}))));
    ASSERT_EQ(ConfigureDevice(port), STATUS_SUCCESS);
    const size_t sent = Requests().size();
    EXPECT_EQ(SelectDataSetting(port, 3, 1), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Requests().size(), sent);
    EXPECT_EQ(Bridge()->BulkInPipe.EndpointAddress, 0x82);
}

INSTANTIATE_TEST_SUITE_P(
    Tails, BrokenSettingTest,
    testing::Values(BrokenTail{"OneEndpoint", kBulkIn},
                    BrokenTail{"NextSettingFollows", Concatenated({kBulkIn, {9, 4, 3, 2, 1, 0x0A, 0, 0, 0}, kBulkOut})},
                    BrokenTail{"ZeroLength", Concatenated({kBulkIn, {0, 5, 0x03, 0x02, 64, 0, 0}})},
                    BrokenTail{"LengthOne", Concatenated({kBulkIn, {1, 5}})},
                    BrokenTail{"PastTheEnd", Concatenated({kBulkIn, {7, 5, 0x03, 0x02}})},
                    BrokenTail{"ShortEndpoint", Concatenated({kBulkIn, {5, 5, 0x03, 0x02, 64}})}),
    [](const testing::TestParamInfo<BrokenTail>& info) { return info.param.name; });

// The bus refuses a set that contradicts its own counts, as the system's hub driver does; the driver
// that built its request from those counts is not at fault, and the configuration fails cleanly.
struct ContradictingSet {
    const char* name;
    std::vector<uint8_t> set;
};

class ContradictingSetTest : public ConfigurationTest, public testing::WithParamInterface<ContradictingSet> {};

TEST_P(ContradictingSetTest, IsRefusedAndLeavesNoPipes) {
    AttachWithSet(GetParam().set);
    EXPECT_FALSE(NT_SUCCESS(ConfigureDevice(port)));
    EXPECT_EQ(Bridge()->BulkInPipe.PipeHandle, nullptr);
    EXPECT_EQ(Bridge()->NotifyPipe.PipeHandle, nullptr);
}

const std::vector<uint8_t> kInterfaceTwoAnnouncingTwo = {9, 4, 2, 0, 2, 0xFF, 0, 0, 0};
const std::vector<uint8_t> kInterfaceTwoAnnouncingNone = {9, 4, 2, 0, 0, 0xFF, 0, 0, 0};
const std::vector<uint8_t> kBulkInOfInterfaceTwo = {7, 5, 0x84, 0x02, 64, 0, 0};

INSTANTIATE_TEST_SUITE_P(
    Counts, ContradictingSetTest,
    testing::Values(
        ContradictingSet{"MoreEndpointsAnnouncedThanFollow",
                         WithTotalLength(AcmFunction().Raw(kInterfaceTwoAnnouncingTwo).Build(0x80, 50, 3, -1))},
        ContradictingSet{"FewerEndpointsAnnouncedThanFollow",
                         WithTotalLength(AcmFunction().Raw(kInterfaceTwoAnnouncingNone).Raw(kBulkInOfInterfaceTwo).Build(0x80, 50, 3, -1))},
        ContradictingSet{"FewerInterfacesAnnouncedThanTheSetHolds", WithTotalLength(AcmFunction().Build(0x80, 50, 1, -1))}),
    [](const testing::TestParamInfo<ContradictingSet>& info) { return std::string(info.param.name); });

}  // namespace
