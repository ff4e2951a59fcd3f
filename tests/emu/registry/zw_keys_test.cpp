#include <cstring>
#include <vector>

#include "emu/kernel/faults.h"
#include "emu/kernel/handles.h"
#include "tests/emu/registry/registry_test.h"

namespace {

class ZwKeysTest : public RegistryTest {
protected:
    NTSTATUS OpenKey(const char16_t* name, HANDLE root, HANDLE* key) {
        UNICODE_STRING text;
        RtlInitUnicodeString(&text, name);
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, root, NULL);
        return ZwOpenKey(key, KEY_READ, &attributes);
    }
    NTSTATUS CreateKey(const char16_t* name, ULONG options, HANDLE* key, ULONG* disposition) {
        UNICODE_STRING text;
        RtlInitUnicodeString(&text, name);
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, NULL, NULL);
        return ZwCreateKey(key, KEY_ALL_ACCESS, &attributes, 0, NULL, options, disposition);
    }
};

TEST_F(ZwKeysTest, OpenFindsKeysCaseInsensitivelyAndRelativeToARoot) {
    HANDLE key = NULL;
    EXPECT_EQ(OpenKey(u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\missing", NULL, &key),
              STATUS_OBJECT_NAME_NOT_FOUND);
    ASSERT_EQ(OpenKey(u"\\REGISTRY\\machine\\SYSTEM\\currentcontrolset", NULL, &key), STATUS_SUCCESS);
    HANDLE services = NULL;
    ASSERT_EQ(OpenKey(u"Services\\COMX", key, &services), STATUS_SUCCESS);
    EXPECT_EQ(OpenKey(u"\\Services", key, &services), STATUS_OBJECT_NAME_INVALID);
    EXPECT_EQ(OpenKey(u"\\Registry\\Machine\\", NULL, &services), STATUS_OBJECT_NAME_INVALID);
    EXPECT_EQ(OpenKey(u"Services", reinterpret_cast<HANDLE>(0x4), &services), STATUS_INVALID_HANDLE);
    EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(services), STATUS_SUCCESS);
    EXPECT_EQ(emu::handles::OpenCount(emu::handles::Kind::Key), 0u);
}

TEST_F(ZwKeysTest, AnInjectedFaultFailsTheMakingOfAKeyButNotTheOpeningOfOne) {
    HANDLE key = NULL;
    ULONG disposition = 0;
    emu::faults::FailNth(emu::faults::Kind::KeyCreation, 1);
    EXPECT_EQ(CreateKey(u"\\Registry\\Machine\\Software\\Vendor", 0, &key, &disposition), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_FALSE(emu::registry::KeyExists(u"\\Registry\\Machine\\Software\\Vendor"));
    emu::faults::FailNth(emu::faults::Kind::KeyCreation, 1);
    ASSERT_EQ(CreateKey(u"\\Registry\\Machine\\Software", 0, &key, &disposition), STATUS_SUCCESS);
    EXPECT_EQ(disposition, static_cast<ULONG>(REG_OPENED_EXISTING_KEY));
    ZwClose(key);
    EXPECT_EQ(emu::faults::Requests(emu::faults::Kind::KeyCreation), 1u);
}

TEST_F(ZwKeysTest, CreateMakesOnlyTheLastKeyAndReportsTheDisposition) {
    HANDLE key = NULL;
    ULONG disposition = 0;
    ASSERT_EQ(CreateKey(u"\\Registry\\Machine\\Software\\Vendor", 0, &key, &disposition), STATUS_SUCCESS);
    EXPECT_EQ(disposition, static_cast<ULONG>(REG_CREATED_NEW_KEY));
    ZwClose(key);
    ASSERT_EQ(CreateKey(u"\\Registry\\Machine\\software\\VENDOR", 0, &key, &disposition), STATUS_SUCCESS);
    EXPECT_EQ(disposition, static_cast<ULONG>(REG_OPENED_EXISTING_KEY));
    ZwClose(key);
    EXPECT_EQ(CreateKey(u"\\Registry\\Machine\\Software\\A\\B", 0, &key, &disposition), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_FALSE(emu::registry::KeyExists(u"\\Registry\\Machine\\Software\\A"));

    // The hardware tree is volatile: a key made there must be volatile too.
    EXPECT_EQ(CreateKey(u"\\Registry\\Machine\\HARDWARE\\DEVICEMAP\\Other", REG_OPTION_NON_VOLATILE, &key, NULL),
              STATUS_CHILD_MUST_BE_VOLATILE);
    ASSERT_EQ(CreateKey(u"\\Registry\\Machine\\HARDWARE\\DEVICEMAP\\Other", REG_OPTION_VOLATILE, &key, NULL),
              STATUS_SUCCESS);
    ZwClose(key);
}

// The three information classes for the value "Name" (8 bytes of name) with 6 bytes of data.
struct QueryCase {
    KEY_VALUE_INFORMATION_CLASS informationClass;
    ULONG length;
    NTSTATUS status;
    ULONG nameBytes;  // of the name copied
    bool data;        // the data copied
};

const QueryCase QueryCases[] = {
    {KeyValueBasicInformation, 11, STATUS_BUFFER_TOO_SMALL, 0, false},
    {KeyValueBasicInformation, 12, STATUS_BUFFER_OVERFLOW, 0, false},
    {KeyValueBasicInformation, 15, STATUS_BUFFER_OVERFLOW, 3, false},
    {KeyValueBasicInformation, 20, STATUS_SUCCESS, 8, false},
    {KeyValueFullInformation, 19, STATUS_BUFFER_TOO_SMALL, 0, false},
    {KeyValueFullInformation, 20, STATUS_BUFFER_OVERFLOW, 0, false},
    {KeyValueFullInformation, 33, STATUS_BUFFER_OVERFLOW, 8, false},
    {KeyValueFullInformation, 34, STATUS_SUCCESS, 8, true},
    {KeyValuePartialInformation, 11, STATUS_BUFFER_TOO_SMALL, 0, false},
    {KeyValuePartialInformation, 12, STATUS_BUFFER_OVERFLOW, 0, false},
    {KeyValuePartialInformation, 17, STATUS_BUFFER_OVERFLOW, 0, false},
    {KeyValuePartialInformation, 18, STATUS_SUCCESS, 0, true},
};

TEST_F(ZwKeysTest, QueryValueFillsTheFixedPartFirstAndTheDataOnlyWhole) {
    const std::vector<uint8_t> data = {1, 2, 3, 4, 5, 6};
    emu::registry::Set(ServiceKey, u"Name", REG_BINARY, data);
    HANDLE key = Open(ServiceKey);
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"name");
    const ULONG required[] = {20, 34, 18};  // basic, full (data at offset 28), partial

    for (const QueryCase& c : QueryCases) {
        SCOPED_TRACE(testing::Message() << "class " << c.informationClass << ", " << c.length << " bytes");
        std::vector<uint8_t> buffer(40, 0xEE);
        ULONG resultLength = 0;
        ASSERT_EQ(ZwQueryValueKey(key, &name, c.informationClass, buffer.data(), c.length, &resultLength), c.status);
        EXPECT_EQ(resultLength, required[c.informationClass]);
        if (c.status == STATUS_BUFFER_TOO_SMALL) {
            EXPECT_EQ(buffer, std::vector<uint8_t>(40, 0xEE)) << "nothing may be written";
            continue;
        }
        ULONG nameOffset = 0;
        ULONG dataOffset = 0;
        switch (c.informationClass) {
            case KeyValueBasicInformation: {
                auto* basic = reinterpret_cast<PKEY_VALUE_BASIC_INFORMATION>(buffer.data());
                EXPECT_EQ(basic->Type, static_cast<ULONG>(REG_BINARY));
                EXPECT_EQ(basic->NameLength, 8u);
                nameOffset = FIELD_OFFSET(KEY_VALUE_BASIC_INFORMATION, Name);
                break;
            }
            case KeyValueFullInformation: {
                auto* full = reinterpret_cast<PKEY_VALUE_FULL_INFORMATION>(buffer.data());
                EXPECT_EQ(full->Type, static_cast<ULONG>(REG_BINARY));
                EXPECT_EQ(full->DataOffset, 28u);
                EXPECT_EQ(full->DataLength, 6u);
                EXPECT_EQ(full->NameLength, 8u);
                nameOffset = FIELD_OFFSET(KEY_VALUE_FULL_INFORMATION, Name);
                dataOffset = full->DataOffset;
                break;
            }
            default: {
                auto* partial = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer.data());
                EXPECT_EQ(partial->Type, static_cast<ULONG>(REG_BINARY));
                EXPECT_EQ(partial->DataLength, 6u);
                dataOffset = FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data);
                break;
            }
        }
        if (nameOffset != 0) {
            // The stored name keeps the case it was written with.
            EXPECT_EQ(std::memcmp(buffer.data() + nameOffset, u"Name", c.nameBytes), 0);
            if (c.nameBytes < 8) {
                EXPECT_EQ(buffer[nameOffset + c.nameBytes], 0xEE) << "no more of the name";
            }
        }
        if (dataOffset != 0) {
            const std::vector<uint8_t> copied(buffer.begin() + dataOffset, buffer.begin() + dataOffset + 6);
            EXPECT_EQ(copied, c.data ? data : std::vector<uint8_t>(6, 0xEE));
        }
    }
    ZwClose(key);
}

TEST_F(ZwKeysTest, SetAndDeleteValuesThroughAHandle) {
    HANDLE key = Open(ServiceKey);
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"PortName");
    WCHAR com7[] = u"COM7";
    ASSERT_EQ(ZwSetValueKey(key, &name, 0, REG_SZ, com7, sizeof(com7)), STATUS_SUCCESS);
    EXPECT_EQ(emu::registry::GetString(ServiceKey, u"portname"), u"COM7");
    EXPECT_EQ(emu::registry::Get(ServiceKey, u"PortName")->data.size(), sizeof(com7));

    ASSERT_EQ(ZwDeleteValueKey(key, &name), STATUS_SUCCESS);
    EXPECT_FALSE(emu::registry::Get(ServiceKey, u"PortName"));
    EXPECT_EQ(ZwDeleteValueKey(key, &name), STATUS_OBJECT_NAME_NOT_FOUND);

    ULONG resultLength;
    KEY_VALUE_PARTIAL_INFORMATION info;
    EXPECT_EQ(ZwQueryValueKey(key, &name, KeyValuePartialInformation, &info, sizeof(info), &resultLength),
              STATUS_OBJECT_NAME_NOT_FOUND);

    // A key deleted under an open handle answers STATUS_KEY_DELETED.
    ASSERT_TRUE(emu::registry::DeleteKey(ServiceKey));
    EXPECT_EQ(ZwSetValueKey(key, &name, 0, REG_SZ, com7, sizeof(com7)), STATUS_KEY_DELETED);
    ZwClose(key);
    EXPECT_EQ(ZwSetValueKey(key, &name, 0, REG_SZ, com7, sizeof(com7)), STATUS_INVALID_HANDLE);
}

}  // namespace
