/*
 * Follows a port's COM name into the arbiter's ComDB bitmap, where COMn is bit (n - 1) % 8 of byte
 * (n - 1) / 8. The first test tries the name parser alone. The others plug a device into the
 * simple bus, let it arrive under the function driver and compare the bitmap's bytes. Where a name
 * is wanted, PortName is written before the arrival, as the mark is expected once ArriveDevice
 * returns.
 */
#include <array>
#include <optional>

#include "emu/pnp/device_arrival.h"
#include "emu/pnp/device_keys.h"
#include "emu/pnp/ports_class.h"
#include "emu/registry/hive.h"
#include "tests/emu/pnp/pnp_fixture.h"

namespace {

using namespace emu::pnp;

constexpr char16_t kInstance[] = u"USB\\VID_22B8&PID_2D91\\0001";

std::vector<uint8_t> ComDb() { return emu::registry::Get(kArbiterKeyPath, u"ComDB").value().data; }

TEST(ComNumberOfName, TakesComAndADecimalNumberTheArbiterCanHold) {
    struct Case {
        const char16_t* name;
        std::optional<uint32_t> number;
    };
    // Numbers run from 1 to 4096, so 0 and 4097 mark both edges; a trailing character rejects the
    // whole name.
    constexpr std::array<Case, 8> cases = {{
        {u"COM7", 7},
        {u"com12", 12},
        {u"COM4096", 4096},
        {u"COM4097", std::nullopt},
        {u"COM0", std::nullopt},
        {u"COM", std::nullopt},
        {u"COM7x", std::nullopt},
        {u"LPT1", std::nullopt},
    }};
    for (const Case& c : cases) EXPECT_EQ(ComNumberOfName(c.name), c.number);
}

TEST_F(PnpTest, AStartedPortMarksItsNumberInTheArbiterUntilItsDeviceIsUninstalled) {
    emu::registry::SetString(DeviceParametersPath(kInstance), u"PortName", u"COM7");
    std::vector<uint8_t> before = ComDb();
    PDEVICE_OBJECT pdo = bus.Plug(kInstance);
    ASSERT_EQ(ArriveDevice(function.driver, pdo), STATUS_SUCCESS);

    std::vector<uint8_t> expected = before;
    // COM7 has index 6: byte 0, bit 6, which is 0x40.
    expected[0] |= 0x40;
    EXPECT_EQ(ComDb(), expected);
    EXPECT_TRUE(ComNumberTaken(7));

    // Unplugged, the device keeps its number for its return.
    bus.Unplug(pdo);
    EXPECT_EQ(ComDb(), expected);

    UninstallDevice(kInstance);
    EXPECT_EQ(ComDb(), before);
    EXPECT_FALSE(emu::registry::KeyExists(HardwareKeyPath(kInstance)));
}

TEST_F(PnpTest, AStartedDeviceWithoutAComNameLeavesTheArbiterAlone) {
    std::vector<uint8_t> before = ComDb();
    PDEVICE_OBJECT pdo = bus.Plug(kInstance);
    ASSERT_EQ(ArriveDevice(function.driver, pdo), STATUS_SUCCESS);
    EXPECT_EQ(ComDb(), before);
    bus.Unplug(pdo);
}

TEST_F(PnpTest, ANumberBeyondTheBitmapGrowsItByBlocks) {
    emu::registry::SetString(DeviceParametersPath(kInstance), u"PortName", u"COM300");
    PDEVICE_OBJECT pdo = bus.Plug(kInstance);
    ASSERT_EQ(ArriveDevice(function.driver, pdo), STATUS_SUCCESS);
    std::vector<uint8_t> bitmap = ComDb();
    // COM300 has index 299, so byte 37, bit 3. A fresh bitmap has 32 bytes; growing just far
    // enough would give 38, while growing by whole blocks gives 64.
    ASSERT_EQ(bitmap.size(), 64u);
    EXPECT_EQ(bitmap[299 / 8], 1u << (299 % 8));
    bus.Unplug(pdo);
    UninstallDevice(kInstance);
    EXPECT_FALSE(ComNumberTaken(300));
}

}  // namespace
