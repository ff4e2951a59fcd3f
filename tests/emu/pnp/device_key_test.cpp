#include "emu/io/device_objects.h"
#include "emu/kernel/faults.h"
#include "emu/pnp/device_arrival.h"
#include "emu/pnp/device_keys.h"
#include "emu/pnp/pnp_requests.h"
#include "emu/registry/hive.h"
#include "tests/emu/pnp/pnp_fixture.h"

namespace {

constexpr char16_t kInstance[] = u"USB\\VID_22B8&PID_2D91\\0001";

NTSTATUS SetDword(HANDLE key, const char16_t* name, ULONG value) {
    UNICODE_STRING valueName;
    RtlInitUnicodeString(&valueName, name);
    return ZwSetValueKey(key, &valueName, 0, REG_DWORD, &value, sizeof(value));
}

TEST_F(PnpTest, TheDeviceKeyIsTheInstancesDeviceParametersAndKeepsWhatIsWritten) {
    PDEVICE_OBJECT pdo = bus.Plug(kInstance);
    HANDLE key;
    ASSERT_EQ(IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DEVICE, STANDARD_RIGHTS_READ, &key), STATUS_SUCCESS);
    EXPECT_EQ(SetDword(key, u"WakeOnRing", 1), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);

    const std::u16string path = u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\USB\\VID_22B8&PID_2D91\\0001"
                                u"\\Device Parameters";
    EXPECT_EQ(emu::pnp::DeviceParametersPath(kInstance), path);
    EXPECT_EQ(emu::registry::GetDword(path, u"WakeOnRing"), 1u);

    // Another device of the same bus has a key of its own.
    PDEVICE_OBJECT other = bus.Plug(u"USB\\VID_22B8&PID_2D91\\0002");
    ASSERT_EQ(IoOpenDeviceRegistryKey(other, PLUGPLAY_REGKEY_DEVICE, KEY_READ, &key), STATUS_SUCCESS);
    KEY_VALUE_PARTIAL_INFORMATION info;
    ULONG length;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"WakeOnRing");
    EXPECT_EQ(ZwQueryValueKey(key, &name, KeyValuePartialInformation, &info, sizeof(info), &length),
              STATUS_OBJECT_NAME_NOT_FOUND);
    ZwClose(key);
}

TEST_F(PnpTest, ADeviceKeyThatCannotBeMadeFailsTheOpenUntilItCanBe) {
    PDEVICE_OBJECT pdo = bus.Plug(kInstance);
    HANDLE key = nullptr;
    emu::faults::FailNth(emu::faults::Kind::KeyCreation, 1);
    EXPECT_EQ(IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DEVICE, KEY_READ, &key), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(key, nullptr);
    EXPECT_FALSE(emu::registry::KeyExists(emu::pnp::DeviceParametersPath(kInstance)));
    ASSERT_EQ(IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DEVICE, KEY_READ, &key), STATUS_SUCCESS);
    ZwClose(key);
    // Once made, the key opens without asking again.
    emu::faults::FailNth(emu::faults::Kind::KeyCreation, 1);
    ASSERT_EQ(IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DEVICE, KEY_READ, &key), STATUS_SUCCESS);
    ZwClose(key);
}

TEST_F(PnpTest, OnlyTheHardwareKeyOfAPhysicalDeviceOpens) {
    PDEVICE_OBJECT pdo = bus.Plug(kInstance);
    HANDLE key = nullptr;
    EXPECT_EQ(IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DRIVER, KEY_READ, &key), STATUS_INVALID_PARAMETER);

    ASSERT_EQ(emu::pnp::ArriveDevice(function.driver, pdo), STATUS_SUCCESS);
    PDEVICE_OBJECT functionDevice = emu::io::TopOfStack(pdo);
    EXPECT_EQ(IoOpenDeviceRegistryKey(functionDevice, PLUGPLAY_REGKEY_DEVICE, KEY_READ, &key),
              STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(key, nullptr);
    emu::pnp::RemoveDevice(pdo);
}

}  // namespace
