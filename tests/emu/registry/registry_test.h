// A machine test with the helpers the registry tests share.
#pragma once

#include <string>

#include "emu/registry/hive.h"
#include "platform/kernel.h"
#include "tests/support/machine_test.h"

inline constexpr char16_t ServiceKey[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\comx";
inline constexpr char16_t SerialComm[] = u"\\Registry\\Machine\\HARDWARE\\DEVICEMAP\\SERIALCOMM";

class RegistryTest : public MachineTest {
protected:
    // Opens a key with ZwOpenKey; the test fails when it does not open.
    HANDLE Open(const char16_t* path) {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, path);
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, NULL, NULL);
        HANDLE key = NULL;
        EXPECT_EQ(ZwOpenKey(&key, KEY_READ, &attributes), STATUS_SUCCESS) << "opening a key";
        return key;
    }
};

inline std::u16string Text(const UNICODE_STRING& string) {
    return std::u16string(string.Buffer, string.Length / sizeof(WCHAR));
}
