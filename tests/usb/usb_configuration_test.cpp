// Configuration of the handset at start, and the switch of the data interface's setting.
#include <gtest/gtest.h>

#include "emu/handset/descriptor_set.h"
#include "tests/usb/usb_port_fixture.h"
#include "usb/usb_configuration.h"

using emu::handset::DescriptorSet;
using emu::handset::Handset;
using emu::handset::HandsetOptions;

namespace {

class ConfigurationTest : public UsbPortTest {};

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
    Attach(std::make_shared<Handset>(emu::handset::HandsetDescriptors{
        emu::handset::DeviceDescriptor(0x1234, 0x5678), DescriptorSet().Build(), {}}));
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
    const std::vector<uint8_t> set = DescriptorSet()
                                         .Interface(0, 0, 0x02, 0x02, 0x01)
                                         .Endpoint(0x81, 0x03, 16, 16)
                                         .Interface(1, 0, 0x0A, 0, 0)
                                         .Endpoint(0x82, 0x02, 64)
                                         .Endpoint(0x02, 0x02, 64)
                                         .Interface(2, 0, 0xFF, 0, 0)
                                         .Endpoint(0x84, 0x02, 64)
                                         .Endpoint(0x04, 0x02, 64)
                                         .Endpoint(0x85, 0x03, 8, 4)
                                         .Build();
    Attach(std::make_shared<Handset>(
        emu::handset::HandsetDescriptors{emu::handset::DeviceDescriptor(0x1234, 0x5678), set, {}}));
    ASSERT_EQ(ConfigureDevice(port), STATUS_SUCCESS);
    EXPECT_EQ(Bridge()->BulkInPipe.EndpointAddress, 0x84);
    EXPECT_EQ(Bridge()->BulkOutPipe.EndpointAddress, 0x04);
    EXPECT_EQ(Bridge()->NotifyPipe.EndpointAddress, 0x85);
    EXPECT_EQ(Bridge()->ControlInterface, 2);
}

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

}  // namespace
