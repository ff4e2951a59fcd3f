#include "emu/kernel/faults.h"
#include "tests/emu/registry/registry_test.h"

namespace {

class RtlWriteTest : public RegistryTest {};

TEST_F(RtlWriteTest, WriteCreatesAMissingLastKeyOnly) {
    ULONG value = 8;
    ASSERT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, ServiceKey, u"RxFIFO", REG_DWORD, &value, sizeof(value)),
              STATUS_SUCCESS);
    EXPECT_EQ(emu::registry::GetDword(ServiceKey, u"RxFIFO"), 8u);

    ASSERT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_SERVICES, u"other", u"RxFIFO", REG_DWORD, &value, sizeof(value)),
              STATUS_SUCCESS);
    EXPECT_EQ(emu::registry::GetDword(u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Other", u"RxFIFO"), 8u);

    EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_SERVICES, u"a\\b", u"RxFIFO", REG_DWORD, &value, sizeof(value)),
              STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_FALSE(emu::registry::KeyExists(u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\a"));
}

TEST_F(RtlWriteTest, DeviceMapEntriesAreWrittenAndDeleted) {
    WCHAR com7[] = u"COM7";
    ASSERT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_DEVICEMAP, u"SERIALCOMM", u"\\Device\\VUV_Avaroz0", REG_SZ, com7,
                                    sizeof(com7)),
              STATUS_SUCCESS);
    EXPECT_EQ(emu::registry::GetString(SerialComm, u"\\Device\\VUV_Avaroz0"), u"COM7");

    EXPECT_EQ(RtlDeleteRegistryValue(RTL_REGISTRY_DEVICEMAP, u"SERIALCOMM", u"\\Device\\VUV_Avaroz0"), STATUS_SUCCESS);
    EXPECT_FALSE(emu::registry::Get(SerialComm, u"\\Device\\VUV_Avaroz0"));
    EXPECT_EQ(RtlDeleteRegistryValue(RTL_REGISTRY_DEVICEMAP, u"SERIALCOMM", u"\\Device\\VUV_Avaroz0"),
              STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(RtlDeleteRegistryValue(RTL_REGISTRY_DEVICEMAP, u"MISSING", u"x"), STATUS_OBJECT_NAME_NOT_FOUND);
}

// A full hive fails a kernel caller's writes and key creation; the machine's own setters never.
TEST_F(RtlWriteTest, InjectedFaultsFailWritesAndTheMakingOfMissingKeysOnly) {
    using emu::faults::Kind;
    ULONG value = 8;
    auto write = [&](PCWSTR path) {
        return RtlWriteRegistryValue(RTL_REGISTRY_SERVICES, path, u"RxFIFO", REG_DWORD, &value, sizeof(value));
    };
    HANDLE key = Open(ServiceKey);
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"TxFIFO");

    emu::faults::FailNth(Kind::RegistryWrite, 1);
    EXPECT_EQ(write(u"comx"), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_FALSE(emu::registry::Get(ServiceKey, u"RxFIFO"));
    emu::faults::FailNth(Kind::RegistryWrite, 1);
    EXPECT_EQ(ZwSetValueKey(key, &name, 0, REG_DWORD, &value, sizeof(value)), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_FALSE(emu::registry::Get(ServiceKey, u"TxFIFO"));
    EXPECT_EQ(ZwSetValueKey(key, &name, 0, REG_DWORD, &value, sizeof(value)), STATUS_SUCCESS);
    emu::registry::SetDword(ServiceKey, u"Kept", 1);
    EXPECT_EQ(emu::faults::Requests(Kind::RegistryWrite), 3u);

    // Only a call that would make a key asks: writing under an existing one does not.
    emu::faults::FailNth(Kind::KeyCreation, 1);
    EXPECT_EQ(write(u"comx"), STATUS_SUCCESS);
    EXPECT_EQ(emu::faults::Requests(Kind::KeyCreation), 0u);
    EXPECT_EQ(write(u"NewService"), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_FALSE(emu::registry::KeyExists(u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\NewService"));
    EXPECT_EQ(write(u"NewService"), STATUS_SUCCESS);
    EXPECT_EQ(emu::registry::GetDword(u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\NewService", u"RxFIFO"),
              8u);
    ZwClose(key);
}

TEST_F(RtlWriteTest, KeyHandleRootAndBadRoots) {
    HANDLE key = Open(ServiceKey);
    ULONG value = 1;
    const auto path = static_cast<PCWSTR>(key);
    ASSERT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_HANDLE, path, u"PermitShare", REG_DWORD, &value, sizeof(value)),
              STATUS_SUCCESS);
    EXPECT_EQ(emu::registry::GetDword(ServiceKey, u"PermitShare"), 1u);
    ASSERT_EQ(RtlDeleteRegistryValue(RTL_REGISTRY_HANDLE, path, u"PermitShare"), STATUS_SUCCESS);
    ZwClose(key);
    EXPECT_EQ(RtlDeleteRegistryValue(RTL_REGISTRY_HANDLE, path, u"PermitShare"), STATUS_INVALID_HANDLE);
    EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_MAXIMUM, u"x", u"y", REG_DWORD, &value, sizeof(value)),
              STATUS_INVALID_PARAMETER);
}

}  // namespace
