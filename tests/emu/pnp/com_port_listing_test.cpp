#include "emu/pnp/com_port_listing.h"
#include "emu/pnp/device_keys.h"
#include "emu/registry/hive.h"
#include "platform/serial.h"
#include "tests/emu/pnp/pnp_fixture.h"

namespace {

using namespace emu::pnp;

constexpr char16_t kInstance[] = u"USB\\VID_22B8&PID_2D91\\0001";

TEST_F(PnpTest, EnabledComPortInterfacesAreListedWithTheirDeviceAndPortName) {
    emu::registry::SetString(DeviceParametersPath(kInstance), u"PortName", u"COM7");
    PDEVICE_OBJECT pdo = bus.Plug(kInstance);
    PDEVICE_OBJECT unnamed = bus.Plug(u"USB\\VID_22B8&PID_2D91\\0002");
    UNICODE_STRING first{};
    UNICODE_STRING second{};
    ASSERT_EQ(IoRegisterDeviceInterface(pdo, &GUID_DEVINTERFACE_COMPORT, nullptr, &first), STATUS_SUCCESS);
    ASSERT_EQ(IoRegisterDeviceInterface(unnamed, &GUID_DEVINTERFACE_COMPORT, nullptr, &second), STATUS_SUCCESS);
    EXPECT_TRUE(EnabledComPorts().empty());

    ASSERT_EQ(IoSetDeviceInterfaceState(&first, TRUE), STATUS_SUCCESS);
    ASSERT_EQ(IoSetDeviceInterfaceState(&second, TRUE), STATUS_SUCCESS);
    std::vector<ComPortInterface> ports = EnabledComPorts();
    ASSERT_EQ(ports.size(), 2u);
    EXPECT_EQ(ports[0].symbolicLink, std::u16string(first.Buffer, first.Length / sizeof(WCHAR)));
    EXPECT_EQ(ports[0].instanceId, kInstance);
    EXPECT_EQ(ports[0].portName, u"COM7");
    EXPECT_EQ(ports[1].instanceId, u"USB\\VID_22B8&PID_2D91\\0002");
    EXPECT_EQ(ports[1].portName, u"");

    ASSERT_EQ(IoSetDeviceInterfaceState(&first, FALSE), STATUS_SUCCESS);
    ports = EnabledComPorts();
    ASSERT_EQ(ports.size(), 1u);
    EXPECT_EQ(ports[0].instanceId, u"USB\\VID_22B8&PID_2D91\\0002");
    RtlFreeUnicodeString(&first);
    RtlFreeUnicodeString(&second);
}

}  // namespace
