#include "driver/driver_state.h"
#include "driver/registry_values.h"

ULONG ProbeOsVersion() {
    NT_ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
    UNICODE_STRING keyName;
    RtlInitUnicodeString(&keyName, WIDE("\\Registry\\Machine\\Software\\Microsoft\\Windows NT\\CurrentVersion"));
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &keyName, OBJ_CASE_INSENSITIVE, NULL, NULL);
    HANDLE key;
    if (!NT_SUCCESS(ZwOpenKey(&key, KEY_READ, &attributes))) return 0;

    // Four characters are enough to tell "5.0" from the rest; a longer or unreadable value
    // leaves the buffer zeroed and so counts as a later system.
    WCHAR version[4] = {};
    static constexpr WCHAR valueName[] = WIDE("CurrentVersion");
    QueryKeyValue(key, valueName, sizeof(valueName), version, sizeof(version));
    ZwClose(key);

    return version[0] == WIDE('5') && version[2] == WIDE('0') ? 0x32 : 0x33;
}
