#include <filesystem>
#include <optional>

#include "driver/device_naming.h"
#include "driver/dispatch.h"
#include "emu/io/device_objects.h"
#include "emu/kernel/faults.h"
#include "emu/kernel/pool.h"
#include "emu/pnp/device_keys.h"
#include "emu/pnp/ports_class.h"
#include "emu/pnp/simple_bus.h"
#include "emu/registry/hive_file.h"
#include "emu/registry/machine_hive.h"
#include "tests/driver/port_fixture.h"
#include "usb/uart_bridge.h"

namespace {

using emu::registry::SetBinary;
using emu::registry::SetString;

struct SweepCase {
    const char* what;
    std::optional<std::vector<uint8_t>> arbiter;  // nothing: the arbiter has no "ComDB"
    std::vector<uint8_t> privateAfter;
};

void PrintTo(const SweepCase& c, std::ostream* out) { *out << c.what; }

class SweepTest : public PortTest, public testing::WithParamInterface<SweepCase> {};

// The leftovers' handsets still have their "PortName": their numbers stay taken, whether the
// private bitmap is then seeded from the arbiter's or kept from the earlier load.
TEST_P(SweepTest, TheLoadSweepsLeftoverPortsFromTheDeviceMapAndKeepsTheirNumbers) {
    SetString(SerialCommKeyPath, u"\\Device\\VUV_Avaroz0", u"COM6");
    SetString(SerialCommKeyPath, u"\\Device\\VUV_Avaroz150", u"COM9");
    SetString(SerialCommKeyPath, u"\\Device\\Serial0", u"COM1");
    if (GetParam().arbiter) {
        SetBinary(ArbiterKey, u"ComDB", *GetParam().arbiter);
    } else {
        emu::registry::DeleteValue(ArbiterKey, u"ComDB");
    }
    SetBinary(ServiceKey, u"ComDB", {0x60, 0x01});
    ASSERT_EQ(Load(), STATUS_SUCCESS);

    EXPECT_EQ(emu::registry::List(SerialCommKeyPath)->values, std::vector<std::u16string>{u"\\Device\\Serial0"});
    EXPECT_EQ(PrivateBitmap(), GetParam().privateAfter);
}

INSTANTIATE_TEST_SUITE_P(Arbiters, SweepTest,
                         testing::Values(SweepCase{"arbiter's value present", std::vector<uint8_t>{0x21, 0x01},
                                                   {0x21, 0x01}},
                                         SweepCase{"arbiter's value absent", std::nullopt, {0x60, 0x01}}));

TEST_F(PortTest, WithoutLeftoversTheSweepReleasesNothing) {
    emu::registry::DeleteValue(ArbiterKey, u"ComDB");
    SetBinary(ServiceKey, u"ComDB", {0xE0, 0x01});
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    EXPECT_EQ(PrivateBitmap(), (std::vector<uint8_t>{0xE0, 0x01}));
}

TEST_F(PortTest, TheLoadSeedsThePrivateBitmapFromTheArbitersWhichItNeverWrites) {
    SetBinary(ArbiterKey, u"ComDB", {0x03, 0x80});
    SetBinary(ServiceKey, u"ComDB", {0xFF, 0xFF, 0xFF});
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    EXPECT_EQ(PrivateBitmap(), (std::vector<uint8_t>{0x03, 0x80}));

    PDEVICE_OBJECT device;
    ASSERT_EQ(AddPort(Plug(u"1"), &device), STATUS_SUCCESS);
    EXPECT_EQ(Extension(device)->Bridge->ComNumber, 6);
    EXPECT_EQ(emu::registry::Get(ArbiterKey, u"ComDB")->data, (std::vector<uint8_t>{0x03, 0x80}));
}

TEST_F(PortTest, ReleasingANumberTheBitmapDoesNotHoldChangesNothing) {
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    const std::vector<uint8_t> bitmap = {0x20, 0x81};
    SetBinary(ServiceKey, u"ComDB", bitmap);
    for (LONG number : {0, -1, -2147483647 - 1, 17, 2147483647}) {
        ReleasePortNumber(number);
        EXPECT_EQ(PrivateBitmap(), bitmap) << number;
    }
    ReleasePortNumber(16);
    EXPECT_EQ(PrivateBitmap(), (std::vector<uint8_t>{0x20, 0x01}));
    ReleasePortNumber(6);
    EXPECT_EQ(PrivateBitmap(), (std::vector<uint8_t>{0x00, 0x01}));

    emu::registry::DeleteValue(ServiceKey, u"ComDB");
    ReleasePortNumber(6);
    EXPECT_FALSE(emu::registry::Get(ServiceKey, u"ComDB").has_value());
}

// One run of a machine that keeps its hive in a file: the driver loads, the devices of
// `serials` arrive and are published as their start would, the COM numbers they got come back,
// and the hive is saved.
std::vector<LONG> RunWithHive(const std::string& file, const std::vector<std::u16string>& serials) {
    std::vector<LONG> numbers;
    emu::Machine machine;
    std::string error;
    EXPECT_TRUE(emu::registry::StartFromHiveFile(file, &error)) << error;
    PDRIVER_OBJECT driver;
    EXPECT_EQ(emu::io::LoadDriver(DriverEntry, ServiceKey, &driver), STATUS_SUCCESS);
    {
        emu::pnp::SimpleBus bus;
        std::vector<PDEVICE_OBJECT> physicalDevices;
        for (const std::u16string& serial : serials) {
            PDEVICE_OBJECT pdo = bus.Plug(u"USB\\VID_22B8&PID_2D91\\" + serial);
            EXPECT_EQ(AddPortDevice(driver, pdo), STATUS_SUCCESS);
            auto* port = static_cast<PortExtension*>(emu::io::TopOfStack(pdo)->DeviceExtension);
            EXPECT_EQ(PublishPort(port), STATUS_SUCCESS);
            emu::pnp::ClaimComNumberOfPort(pdo);
            numbers.push_back(port->Bridge->ComNumber);
            physicalDevices.push_back(pdo);
        }
        EXPECT_TRUE(emu::registry::SaveHive(file, &error)) << error;
        for (PDEVICE_OBJECT pdo : physicalDevices) DeletePort(emu::io::TopOfStack(pdo));
    }
    emu::io::UnloadDriver(driver);
    return numbers;
}

TEST(PortNumberPersistence, ADeviceKeepsItsComNumberAcrossASavedHiveAndANewLoad) {
    const std::string file = (std::filesystem::temp_directory_path() /
                              ("comx-hive-" + std::to_string(::getpid()) + ".txt")).string();
    std::filesystem::remove(file);
    EXPECT_EQ(RunWithHive(file, {u"A"}), std::vector<LONG>{6});
    // The arbiter remembers COM6 for A, so B, new on this machine, is given COM7.
    EXPECT_EQ(RunWithHive(file, {u"B", u"A"}), (std::vector<LONG>{7, 6}));
    std::filesystem::remove(file);
}

}  // namespace
