#include <optional>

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
                    BitmapCase{"13 full bytes", Bytes(13, 0xFF), std::nullopt, Bytes(13, 0xFF)},
                    BitmapCase{"free bit above 99", Then(Bytes(13, 0xFF), {0x00}), std::nullopt,
                               Then(Bytes(13, 0xFF), {0x00})}));

TEST_F(PortTest, NoBitmapToClaimFromMeansNoDevice) {
    emu::registry::DeleteValue(ArbiterKey, u"ComDB");
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    EXPECT_EQ(AddPort(Plug(u"1")), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_TRUE(emu::io::DevicesOf(driver).empty());
}

struct PortNameCase {
    std::u16string stored;
    std::optional<LONG> comNumber;  // nothing: the creation fails
};

class PortNameTest : public PortTest, public testing::WithParamInterface<PortNameCase> {};

TEST_P(PortNameTest, AStoredPortNameGivesTheNumberWithoutTouchingTheBitmap) {
    SetString(DeviceKey(u"1"), u"PortName", GetParam().stored);
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    const std::vector<uint8_t> bitmap = PrivateBitmap();
    PDEVICE_OBJECT device;
    const NTSTATUS status = AddPort(Plug(u"1"), &device);
    ExpectComNumber(status, device, GetParam().comNumber);
    EXPECT_EQ(PrivateBitmap(), bitmap);
}

INSTANTIATE_TEST_SUITE_P(PortNames, PortNameTest,
                         testing::Values(PortNameCase{u"COM7", 7}, PortNameCase{u"COM99", 99},
                                         // Too long to be read: the placeholder carries no number.
                                         PortNameCase{u"COM100", std::nullopt}, PortNameCase{u"COM0", std::nullopt},
                                         PortNameCase{u"COM", std::nullopt},
                                         // Whatever the first three characters are.
                                         PortNameCase{u"TTY12", 12}));

TEST_F(PortTest, APortNameAnotherPortHasMappedFailsTheCreation) {
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    SetString(DeviceKey(u"1"), u"PortName", u"COM7");
    // Device numbers are 8-bit: a port numbered above 99 is found too.
    for (const char16_t* holder : {u"\\Device\\VUV_Avaroz3", u"\\Device\\VUV_Avaroz200"}) {
        SCOPED_TRACE(std::u16string(holder).size());
        SetString(SerialCommKeyPath, holder, u"COM7");
        EXPECT_EQ(AddPort(Plug(u"1")), STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_TRUE(emu::io::DevicesOf(driver).empty());
        emu::registry::DeleteValue(SerialCommKeyPath, holder);
    }
    // A mapping to another name is no obstacle.
    SetString(SerialCommKeyPath, u"\\Device\\VUV_Avaroz3", u"COM8");
    PDEVICE_OBJECT device;
    ASSERT_EQ(AddPort(Plug(u"2"), &device), STATUS_SUCCESS);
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

TEST_F(PortTest, AddDeviceWithoutAPhysicalDeviceReturnsNoMoreEntries) {
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    EXPECT_EQ(AddPortDevice(driver, nullptr), STATUS_NO_MORE_ENTRIES);
    EXPECT_TRUE(emu::io::DevicesOf(driver).empty());
}

// Every allocation of a creation is failed in turn, with and without a stored "PortName": each
// failure leaves no device, no link, no pool and no number claimed.
class CreationFaultTest : public PortTest, public testing::WithParamInterface<bool> {};

TEST_P(CreationFaultTest, EveryFailedAllocationLeavesNothingBehind) {
    if (GetParam()) SetString(DeviceKey(u"1"), u"PortName", u"COM7");
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    PDEVICE_OBJECT pdo = Plug(u"1");
    const std::vector<uint8_t> bitmap = PrivateBitmap();
    const emu::pool::Usage pool = emu::pool::Outstanding(COMX_POOL_TAG);

    emu::faults::Reset();
    ASSERT_EQ(AddPort(pdo), STATUS_SUCCESS);
    const uint64_t allocations = emu::faults::Requests(emu::faults::Kind::Pool);
    RemovePort(ports.back());
    SetBinary(ServiceKey, u"ComDB", bitmap);

    int failures = 0;
    for (uint64_t n = 1; n <= allocations; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        emu::faults::Reset();
        emu::faults::FailNth(emu::faults::Kind::Pool, n);
        PDEVICE_OBJECT device;
        const NTSTATUS status = AddPort(pdo, &device);
        emu::faults::Reset();
        if (NT_SUCCESS(status)) {
            // A failed read of "PortName" falls back to the bitmap: the device is made all the same.
            RemovePort(device);
            SetBinary(ServiceKey, u"ComDB", bitmap);
            continue;
        }
        ++failures;
        EXPECT_EQ(device, nullptr);
        EXPECT_TRUE(emu::io::DevicesOf(driver).empty());
        EXPECT_EQ(LinkTarget(u"\\DosDevices\\VUV_Avaroz0"), u"");
        EXPECT_EQ(emu::pool::Outstanding(COMX_POOL_TAG).blocks, pool.blocks);
        EXPECT_EQ(PrivateBitmap(), bitmap);
        EXPECT_EQ(DeviceCount, 0);
        EXPECT_EQ(NextDeviceNumber, 0);
    }
    EXPECT_GT(failures, 5);
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutPortName, CreationFaultTest, testing::Bool());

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

    EXPECT_EQ(AddPort(pdo), STATUS_NO_SUCH_DEVICE);
    EXPECT_TRUE(emu::io::DevicesOf(driver).empty());
    EXPECT_EQ(LinkTarget(u"\\DosDevices\\VUV_Avaroz0"), u"");
    EXPECT_EQ(emu::pool::Outstanding(COMX_POOL_TAG).blocks, pool.blocks);
    EXPECT_EQ(DeviceCount, 0);
    EXPECT_EQ(NextDeviceNumber, 0);
    ObDereferenceObject(pdo);
}

}  // namespace
