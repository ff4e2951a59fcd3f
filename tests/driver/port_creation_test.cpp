#include <optional>
#include <tuple>

#include "driver/device_naming.h"
#include "driver/dispatch.h"
#include "emu/io/device_objects.h"
#include "emu/io/physical_device.h"
#include "emu/kernel/faults.h"
#include "emu/kernel/pool.h"
#include "emu/pnp/device_arrival.h"
#include "tests/driver/port_fixture.h"
#include "usb/uart_bridge.h"

namespace {

using emu::registry::SetBinary;
using emu::registry::SetString;

std::vector<uint8_t> Bytes(size_t count, uint8_t value) { return std::vector<uint8_t>(count, value); }

// The outcome of a creation that should give `comNumber`, or no device at all when it is nothing.
void ExpectComNumber(NTSTATUS status, PDEVICE_OBJECT device, std::optional<LONG> comNumber) {
    if (comNumber) {
        ASSERT_EQ(status, STATUS_SUCCESS);
        EXPECT_EQ(static_cast<PortExtension*>(device->DeviceExtension)->Bridge->ComNumber, *comNumber);
    } else {
        EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(device, nullptr);
        EXPECT_EQ(DeviceCount, 0);
    }
}

TEST_F(PortTest, DevicesAreNamedFromZeroWithDosLinksOfTheSameStem) {
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    PDEVICE_OBJECT first;
    PDEVICE_OBJECT second;
    ASSERT_EQ(AddPort(Plug(u"1"), &first), STATUS_SUCCESS);
    ASSERT_EQ(AddPort(Plug(u"2"), &second), STATUS_SUCCESS);

    EXPECT_EQ(emu::io::DeviceName(first), u"\\Device\\VUV_Avaroz0");
    EXPECT_EQ(LinkTarget(u"\\DosDevices\\VUV_Avaroz0"), u"\\Device\\VUV_Avaroz0");
    EXPECT_EQ(emu::io::DeviceName(second), u"\\Device\\VUV_Avaroz1");
    EXPECT_EQ(LinkTarget(u"\\DosDevices\\VUV_Avaroz1"), u"\\Device\\VUV_Avaroz1");
    EXPECT_EQ(Extension(first)->Bridge->DeviceNumber, 0);
    EXPECT_EQ(Extension(second)->Bridge->DeviceNumber, 1);
    EXPECT_EQ(DeviceCount, 2);
    EXPECT_EQ(NextDeviceNumber, 2);
}

TEST_F(PortTest, ANewPortHasItsCreationDefaultsAndJoinsTheStack) {
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    PDEVICE_OBJECT pdo = Plug(u"1");
    PDEVICE_OBJECT device;
    ASSERT_EQ(AddPort(pdo, &device), STATUS_SUCCESS);
    const PortExtension& port = *Extension(device);

    EXPECT_EQ(port.PortDevice, device);
    EXPECT_EQ(port.PhysicalDevice, pdo);
    EXPECT_EQ(port.LowerDevice, pdo);
    EXPECT_EQ(port.PendingCount, 1);
    EXPECT_EQ(port.DeferredCount, 1);
    EXPECT_TRUE(port.PowerPolicyOwner);
    EXPECT_EQ(port.TxChunkSize, 14u);
    EXPECT_EQ(port.CurrentDevicePower, PowerDeviceD0);
    EXPECT_EQ(port.EnteringDevicePower, PowerDeviceD0);
    EXPECT_EQ(port.WakeOnRing, 0u);
    for (const LIST_ENTRY* list : {&port.ReadQueue, &port.WriteQueue, &port.MaskQueue, &port.PurgeQueue,
                                   &port.StalledQueue}) {
        EXPECT_TRUE(IsListEmpty(list));
    }
    EXPECT_EQ(KeReadStateEvent(const_cast<PKEVENT>(&port.PendingIdleEvent)), 0);

    // The device name is NUL-terminated: it also serves as a plain string.
    EXPECT_EQ(Text(port.DeviceName), u"\\Device\\VUV_Avaroz0");
    EXPECT_EQ(port.DeviceName.MaximumLength, port.DeviceName.Length + sizeof(WCHAR));
    EXPECT_EQ(port.DeviceName.Buffer[port.DeviceName.Length / sizeof(WCHAR)], 0);
    EXPECT_EQ(Text(port.DeviceLinkName), u"\\DosDevices\\VUV_Avaroz0");
    EXPECT_EQ(port.DeviceLinkName.MaximumLength, 256);
    EXPECT_EQ(port.ComLinkName.Buffer, nullptr);
    EXPECT_EQ(port.ComName.Buffer, nullptr);
    EXPECT_EQ(port.InterfaceName.Buffer, nullptr);

    EXPECT_EQ(device->DeviceType, static_cast<ULONG>(FILE_DEVICE_SERIAL_PORT));
    EXPECT_EQ(device->Flags & (DO_BUFFERED_IO | DO_POWER_PAGABLE | DO_DEVICE_INITIALIZING),
              static_cast<ULONG>(DO_BUFFERED_IO | DO_POWER_PAGABLE));
    EXPECT_EQ(emu::io::TopOfStack(pdo), device);
    // The fresh arbiter marks nothing taken, so the first claim is COM6.
    EXPECT_EQ(port.Bridge->ComNumber, 6);
}

TEST_F(PortTest, APortCannotBeOpenedUntilItsAddingIsDone) {
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    // Every allocation made while the port is added is a moment at which an open could come.
    int moments = 0;
    emu::faults::OnRequest(emu::faults::Kind::Pool, [&](uint64_t) {
        for (PDEVICE_OBJECT device : emu::io::DevicesOf(driver)) {
            ++moments;
            EXPECT_NE(device->Flags & DO_DEVICE_INITIALIZING, 0u);
        }
    });
    PDEVICE_OBJECT device;
    ASSERT_EQ(AddPort(Plug(u"1"), &device), STATUS_SUCCESS);
    emu::faults::OnRequest(emu::faults::Kind::Pool, nullptr);
    // The bridge's allocations come after the device exists.
    EXPECT_GE(moments, 3);
    EXPECT_EQ(device->Flags & DO_DEVICE_INITIALIZING, 0u);
}

struct BitmapCase {
    const char* what;
    std::vector<uint8_t> arbiter;    // seeded into the private bitmap at load
    std::optional<LONG> comNumber;   // nothing: no number, no device
    std::vector<uint8_t> afterward;  // the private bitmap after the creation
};

void PrintTo(const BitmapCase& c, std::ostream* out) { *out << c.what; }

class PortNumberTest : public PortTest, public testing::WithParamInterface<BitmapCase> {};

TEST_P(PortNumberTest, ADeviceWithoutPortNameTakesTheLowestFreeNumberFromSix) {
    SetBinary(ArbiterKey, u"ComDB", GetParam().arbiter);
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    PDEVICE_OBJECT device;
    const NTSTATUS status = AddPort(Plug(u"1"), &device);
    ExpectComNumber(status, device, GetParam().comNumber);
    EXPECT_EQ(PrivateBitmap(), GetParam().afterward);
}

std::vector<uint8_t> Then(std::vector<uint8_t> bytes, std::vector<uint8_t> more) {
    bytes.insert(bytes.end(), more.begin(), more.end());
    return bytes;
}

INSTANTIATE_TEST_SUITE_P(
    Bitmaps, PortNumberTest,
    testing::Values(BitmapCase{"first byte 0x1F", {0x1F}, 6, {0x3F}},
                    BitmapCase{"first byte full, second empty", {0xFF, 0x00}, 9, {0xFF, 0x01}},
                    BitmapCase{"COM1 to COM5 free are never taken", {0xE0}, 9, {0xE0, 0x01}},
                    BitmapCase{"empty value", {}, 1, {0x01}},
                    BitmapCase{"12 full bytes", Bytes(12, 0xFF), 97, Then(Bytes(12, 0xFF), {0x01})},
                    BitmapCase{"only COM99 free", Then(Bytes(12, 0xFF), {0xFB}), 99, Bytes(13, 0xFF)},
                    BitmapCase{"13 full bytes", Bytes(13, 0xFF), std::nullopt, Bytes(13, 0xFF)},
                    BitmapCase{"free bit above 99", Then(Bytes(13, 0xFF), {0x00}), std::nullopt,
                               Then(Bytes(13, 0xFF), {0x00})}));

TEST_F(PortTest, NoBitmapToClaimFromMeansNoDevice) {
    emu::registry::DeleteValue(ArbiterKey, u"ComDB");
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    EXPECT_EQ(AddPort(Plug(u"1")), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_TRUE(emu::io::DevicesOf(driver).empty());
}

// The fresh arbiter's bitmap with the bits of `numbers` set.
std::vector<uint8_t> FreshBitmapWith(std::initializer_list<LONG> numbers) {
    std::vector<uint8_t> bitmap(32, 0);
    for (LONG n : numbers) bitmap[(n - 1) / 8] |= static_cast<uint8_t>(1u << ((n - 1) % 8));
    return bitmap;
}

struct PortNameCase {
    const char* what;
    ULONG type;
    std::vector<uint8_t> data;
    LONG comNumber;  // the stored number when honoured, COM6 from the bitmap when not
};

void PrintTo(const PortNameCase& c, std::ostream* out) { *out << c.what; }

std::vector<uint8_t> Unterminated(std::u16string_view text) {
    std::vector<uint8_t> bytes = emu::registry::StringBytes(text);
    bytes.resize(bytes.size() - sizeof(char16_t));
    return bytes;
}

class PortNameTest : public PortTest, public testing::WithParamInterface<PortNameCase> {};

TEST_P(PortNameTest, AStoredPortNameIsHonouredOnlyWhenItIsAComNameUpToNinetyNine) {
    emu::registry::Set(DeviceKey(u"1"), u"PortName", GetParam().type, GetParam().data);
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    PDEVICE_OBJECT device;
    ASSERT_EQ(AddPort(Plug(u"1"), &device), STATUS_SUCCESS);
    EXPECT_EQ(Extension(device)->Bridge->ComNumber, GetParam().comNumber);
    // An honoured number is marked as well, so that no claim hands it to another device.
    EXPECT_EQ(PrivateBitmap(), FreshBitmapWith({GetParam().comNumber}));
}

using emu::registry::StringBytes;

TEST_F(PortTest, TwoDevicesAddedWithTheSameStoredPortNameBeforeEitherStartsGetTwoNumbers) {
    emu::registry::SetString(DeviceKey(u"1"), u"PortName", u"COM9");
    emu::registry::SetString(DeviceKey(u"2"), u"PortName", u"COM9");
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    PDEVICE_OBJECT first;
    PDEVICE_OBJECT second;
    ASSERT_EQ(AddPort(Plug(u"1"), &first), STATUS_SUCCESS);
    ASSERT_EQ(AddPort(Plug(u"2"), &second), STATUS_SUCCESS);
    EXPECT_EQ(Extension(first)->Bridge->ComNumber, 9);
    EXPECT_EQ(Extension(second)->Bridge->ComNumber, 6);
}

INSTANTIATE_TEST_SUITE_P(
    PortNames, PortNameTest,
    testing::Values(PortNameCase{"COM7", REG_SZ, StringBytes(u"COM7"), 7},
                    PortNameCase{"COM99", REG_SZ, StringBytes(u"COM99"), 99},
                    PortNameCase{"COM1, which claims never give", REG_SZ, StringBytes(u"COM1"), 1},
                    PortNameCase{"COM100, above the limit", REG_SZ, StringBytes(u"COM100"), 6},
                    PortNameCase{"COM0", REG_SZ, StringBytes(u"COM0"), 6},
                    PortNameCase{"leading zero", REG_SZ, StringBytes(u"COM07"), 6},
                    PortNameCase{"no digits", REG_SZ, StringBytes(u"COM"), 6},
                    PortNameCase{"another prefix", REG_SZ, StringBytes(u"TTY12"), 6},
                    PortNameCase{"lower case", REG_SZ, StringBytes(u"com7"), 6},
                    PortNameCase{"a NUL among the digits", REG_SZ, StringBytes(std::u16string(u"COM7\0", 5)), 6},
                    PortNameCase{"no terminator", REG_SZ, Unterminated(u"COM7"), 6},
                    PortNameCase{"odd length", REG_SZ, Then(StringBytes(u"COM7"), {0}), 6},
                    PortNameCase{"REG_EXPAND_SZ", REG_EXPAND_SZ, StringBytes(u"COM7"), 6},
                    PortNameCase{"REG_BINARY", REG_BINARY, StringBytes(u"COM7"), 6}));

struct HonouredCase {
    const char* what;
    std::optional<std::vector<uint8_t>> arbiter;  // nothing: neither bitmap exists
    std::u16string portName;
    std::optional<std::vector<uint8_t>> afterward;
};

void PrintTo(const HonouredCase& c, std::ostream* out) { *out << c.what; }

class HonouredNumberTest : public PortTest, public testing::WithParamInterface<HonouredCase> {};

TEST_P(HonouredNumberTest, AnHonouredNumberIsMarkedWhereverTheBitmapStands) {
    if (GetParam().arbiter) {
        SetBinary(ArbiterKey, u"ComDB", *GetParam().arbiter);
    } else {
        emu::registry::DeleteValue(ArbiterKey, u"ComDB");
    }
    SetString(DeviceKey(u"1"), u"PortName", GetParam().portName);
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    PDEVICE_OBJECT device;
    ASSERT_EQ(AddPort(Plug(u"1"), &device), STATUS_SUCCESS);
    std::optional<emu::registry::Value> bitmap = emu::registry::Get(ServiceKey, u"ComDB");
    EXPECT_EQ(bitmap ? std::optional(bitmap->data) : std::nullopt, GetParam().afterward);
}

INSTANTIATE_TEST_SUITE_P(
    Bitmaps, HonouredNumberTest,
    testing::Values(HonouredCase{"beyond the bitmap's end", std::vector<uint8_t>{0xFF}, u"COM20",
                                 std::vector<uint8_t>{0xFF, 0x00, 0x08}},
                    // Every number is taken, yet the device still has its own.
                    HonouredCase{"all taken", Bytes(13, 0xFF), u"COM7", Bytes(13, 0xFF)},
                    HonouredCase{"no bitmap", std::nullopt, u"COM7", std::nullopt}));

TEST_F(PortTest, APortNameAnotherPortHoldsGivesAFreshNumberWhichPublishingStores) {
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    SetString(DeviceKey(u"1"), u"PortName", u"COM7");
    SetString(DeviceKey(u"2"), u"PortName", u"COM7");
    PDEVICE_OBJECT holder;
    ASSERT_EQ(AddPort(Plug(u"1"), &holder), STATUS_SUCCESS);
    ASSERT_EQ(PublishPort(Extension(holder)), STATUS_SUCCESS);
    ASSERT_EQ(Text(Extension(holder)->DeviceName), u"\\Device\\VUV_Avaroz0");

    PDEVICE_OBJECT device;
    ASSERT_EQ(AddPort(Plug(u"2"), &device), STATUS_SUCCESS);
    EXPECT_EQ(Extension(device)->Bridge->ComNumber, 6);
    ASSERT_EQ(PublishPort(Extension(device)), STATUS_SUCCESS);
    EXPECT_EQ(emu::registry::GetString(DeviceKey(u"2"), u"PortName"), u"COM6");
    EXPECT_EQ(LinkTarget(u"\\DosDevices\\COM7"), u"\\Device\\VUV_Avaroz0");
    EXPECT_EQ(LinkTarget(u"\\DosDevices\\COM6"), u"\\Device\\VUV_Avaroz1");
    RemovePort(device);

    // Device numbers are 8-bit: a port numbered above 99 holds its name too. A mapping to
    // another name is no obstacle.
    SetString(SerialCommKeyPath, u"\\Device\\VUV_Avaroz200", u"COM8");
    SetString(DeviceKey(u"3"), u"PortName", u"COM8");
    SetString(DeviceKey(u"4"), u"PortName", u"COM20");
    ASSERT_EQ(AddPort(Plug(u"3"), &device), STATUS_SUCCESS);
    // COM8 is free in the bitmap, as if its mark had been lost, and is passed over all the same.
    EXPECT_EQ(Extension(device)->Bridge->ComNumber, 9);
    ASSERT_EQ(AddPort(Plug(u"4"), &device), STATUS_SUCCESS);
    EXPECT_EQ(Extension(device)->Bridge->ComNumber, 20);
}

TEST_F(PortTest, DeviceMapValuesThatAreNoNamesAreNotTakenForOne) {
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    SetString(DeviceKey(u"1"), u"PortName", u"COM7");
    // Neither may overrun the string the entry is read into.
    emu::registry::Set(SerialCommKeyPath, u"\\Device\\VUV_Avaroz1", REG_BINARY, Bytes(600, 0x41));
    SetString(SerialCommKeyPath, u"\\Device\\VUV_Avaroz2", std::u16string(300, u'C'));
    PDEVICE_OBJECT device;
    ASSERT_EQ(AddPort(Plug(u"1"), &device), STATUS_SUCCESS);
    EXPECT_EQ(Extension(device)->Bridge->ComNumber, 7);
}

TEST_F(PortTest, AHandsetKeepsItsNumberWhileAwayAndGetsItBackOnReturn) {
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    PDEVICE_OBJECT pdo = Plug(u"A");
    PDEVICE_OBJECT device;
    ASSERT_EQ(AddPort(pdo, &device), STATUS_SUCCESS);
    ASSERT_EQ(PublishPort(Extension(device)), STATUS_SUCCESS);
    ASSERT_EQ(Extension(device)->Bridge->ComNumber, 6);
    RemovePort(device);

    // A new handset while A is away is not given A's number.
    PDEVICE_OBJECT other;
    ASSERT_EQ(AddPort(Plug(u"B"), &other), STATUS_SUCCESS);
    ASSERT_EQ(PublishPort(Extension(other)), STATUS_SUCCESS);
    EXPECT_EQ(Extension(other)->Bridge->ComNumber, 7);

    ASSERT_EQ(AddPort(pdo, &device), STATUS_SUCCESS);
    EXPECT_EQ(Extension(device)->Bridge->ComNumber, 6);
    EXPECT_EQ(PublishPort(Extension(device)), STATUS_SUCCESS);
    EXPECT_EQ(LinkTarget(u"\\DosDevices\\COM6"), Text(Extension(device)->DeviceName));
}

TEST_F(PortTest, ADeviceWhoseKeyCannotBeMadeTakesANumberFromTheBitmap) {
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    PDEVICE_OBJECT pdo = Plug(u"1");
    ASSERT_FALSE(emu::registry::KeyExists(DeviceKey(u"1")));
    emu::faults::FailNth(emu::faults::Kind::KeyCreation, 1);
    PDEVICE_OBJECT device;
    ASSERT_EQ(AddPort(pdo, &device), STATUS_SUCCESS);
    EXPECT_EQ(Extension(device)->Bridge->ComNumber, 6);
    EXPECT_EQ(emu::faults::Requests(emu::faults::Kind::KeyCreation), 1u);
}

TEST_F(PortTest, AddDeviceWithoutAPhysicalDeviceReturnsNoMoreEntries) {
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    EXPECT_EQ(AddPortDevice(driver, nullptr), STATUS_NO_MORE_ENTRIES);
    EXPECT_TRUE(emu::io::DevicesOf(driver).empty());
}

struct CreationSetup {
    const char* what;
    std::u16string portName;  // empty: none
    bool portNameHeld;        // another port's device map entry has it
};

void PrintTo(const CreationSetup& c, std::ostream* out) { *out << c.what; }

class CreationFaultTest : public PortTest,
                          public testing::WithParamInterface<std::tuple<CreationSetup, emu::faults::Kind>> {};

// Every allocation and every registry write of a creation is failed in turn. A failure leaves
// no device, no link, no pool and no number claimed; a success never gives a number that another
// port holds, even when whether it holds it cannot be told.
TEST_P(CreationFaultTest, EveryFailureLeavesNothingBehind) {
    const auto& [setup, kind] = GetParam();
    if (!setup.portName.empty()) SetString(DeviceKey(u"1"), u"PortName", setup.portName);
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    if (setup.portNameHeld) SetString(SerialCommKeyPath, u"\\Device\\VUV_Avaroz3", setup.portName);
    PDEVICE_OBJECT pdo = Plug(u"1");
    const std::vector<uint8_t> bitmap = PrivateBitmap();
    // A number honoured from "PortName" stays marked even when the creation fails: the device's
    // "PortName" still names it.
    std::vector<uint8_t> marked = bitmap;
    if (!setup.portName.empty() && !setup.portNameHeld) marked[0] |= 0x40;
    const emu::pool::Usage pool = emu::pool::Outstanding(COMX_POOL_TAG);

    emu::faults::Reset();
    ASSERT_EQ(AddPort(pdo), STATUS_SUCCESS);
    const uint64_t requests = emu::faults::Requests(kind);
    RemovePort(ports.back());
    SetBinary(ServiceKey, u"ComDB", bitmap);

    int failures = 0;
    for (uint64_t n = 1; n <= requests; ++n) {
        SCOPED_TRACE("request " + std::to_string(n));
        emu::faults::Reset();
        emu::faults::FailNth(kind, n);
        PDEVICE_OBJECT device;
        const NTSTATUS status = AddPort(pdo, &device);
        emu::faults::Reset();
        if (NT_SUCCESS(status)) {
            // A failed read of "PortName" or a failed mark still gives the device a port.
            if (setup.portNameHeld) {
                EXPECT_NE(Extension(device)->Bridge->ComNumber, 7);
            }
            RemovePort(device);
            SetBinary(ServiceKey, u"ComDB", bitmap);
            continue;
        }
        ++failures;
        EXPECT_EQ(device, nullptr);
        EXPECT_TRUE(emu::io::DevicesOf(driver).empty());
        EXPECT_EQ(LinkTarget(u"\\DosDevices\\VUV_Avaroz0"), u"");
        EXPECT_EQ(emu::pool::Outstanding(COMX_POOL_TAG).blocks, pool.blocks);
        const std::vector<uint8_t> after = PrivateBitmap();
        EXPECT_TRUE(after == bitmap || after == marked);
        EXPECT_EQ(DeviceCount, 0);
        EXPECT_EQ(NextDeviceNumber, 0);
    }
    // A claim that cannot store its number fails; so does any allocation after the choice.
    if (kind == emu::faults::Kind::Pool) {
        EXPECT_GT(failures, 5);
    } else {
        EXPECT_EQ(failures, setup.portName.empty() || setup.portNameHeld ? 1 : 0);
    }
}

const CreationSetup CreationSetups[] = {
    {"no PortName", u"", false},
    {"PortName COM7", u"COM7", false},
    {"PortName COM7 held by another port", u"COM7", true},
};

INSTANTIATE_TEST_SUITE_P(Failures, CreationFaultTest,
                         testing::Combine(testing::ValuesIn(CreationSetups),
                                          testing::Values(emu::faults::Kind::Pool, emu::faults::Kind::RegistryWrite)));

TEST_F(PortTest, ADeviceNameInUseFailsTheCreationAndGivesTheNumberBack) {
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\Device\\VUV_Avaroz0");
    PDEVICE_OBJECT squatter;
    ASSERT_EQ(IoCreateDevice(bus.Driver(), 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &squatter), STATUS_SUCCESS);
    const std::vector<uint8_t> bitmap = PrivateBitmap();

    EXPECT_EQ(AddPort(Plug(u"1")), STATUS_OBJECT_NAME_COLLISION);
    EXPECT_TRUE(emu::io::DevicesOf(driver).empty());
    EXPECT_EQ(PrivateBitmap(), bitmap);
    EXPECT_EQ(DeviceCount, 0);
    IoDeleteDevice(squatter);
}

TEST_F(PortTest, AStackThatCannotBeJoinedLeavesNoDevice) {
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    PDEVICE_OBJECT pdo;
    ASSERT_EQ(emu::io::CreatePhysicalDevice(bus.Driver(), 0, u"USB\\VID_22B8&PID_2D91\\9", &pdo), STATUS_SUCCESS);
    // A physical device being deleted takes no more devices on top.
    emu::io::ReferenceDeviceObject(pdo);
    IoDeleteDevice(pdo);
    const emu::pool::Usage pool = emu::pool::Outstanding(COMX_POOL_TAG);
    const std::vector<uint8_t> bitmap = PrivateBitmap();

    EXPECT_EQ(AddPort(pdo), STATUS_NO_SUCH_DEVICE);
    EXPECT_TRUE(emu::io::DevicesOf(driver).empty());
    // The number it claimed goes back with it.
    EXPECT_EQ(PrivateBitmap(), bitmap);
    EXPECT_EQ(LinkTarget(u"\\DosDevices\\VUV_Avaroz0"), u"");
    EXPECT_EQ(emu::pool::Outstanding(COMX_POOL_TAG).blocks, pool.blocks);
    EXPECT_EQ(DeviceCount, 0);
    EXPECT_EQ(NextDeviceNumber, 0);
    ObDereferenceObject(pdo);
}

}  // namespace
