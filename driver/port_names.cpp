#include "driver/port_names.h"

namespace {

constexpr ULONG ComNamePrefixChars = sizeof(ComNamePrefix) / sizeof(WCHAR) - 1;

}  // namespace

BOOLEAN AllocateNameBuffer(PUNICODE_STRING Text, POOL_TYPE PoolType, ULONG Size, USHORT Capacity) {
    NT_ASSERT(Capacity <= Size);
    Text->Length = 0;
    Text->MaximumLength = 0;
    Text->Buffer = static_cast<PWCH>(ExAllocatePoolWithTag(PoolType, Size, COMX_POOL_TAG));
    if (Text->Buffer == NULL) return FALSE;
    RtlZeroMemory(Text->Buffer, Size);
    Text->MaximumLength = Capacity;
    return TRUE;
}

void FreeNameBuffer(PUNICODE_STRING Text) {
    if (Text->Buffer != NULL) ExFreePool(Text->Buffer);
    Text->Buffer = NULL;
    Text->Length = 0;
    Text->MaximumLength = 0;
}

NTSTATUS AppendDecimal(PUNICODE_STRING Text, ULONG Value) {
    WCHAR digits[20];
    UNICODE_STRING number = {0, sizeof(digits), digits};
    NTSTATUS status = RtlIntegerToUnicodeString(Value, 10, &number);
    if (!NT_SUCCESS(status)) return status;
    return RtlAppendUnicodeStringToString(Text, &number);
}

LONG PortNumberFromValue(ULONG Type, const WCHAR* Data, ULONG DataLength) {
    if (Type != REG_SZ || DataLength > PortNameDataMax || DataLength % sizeof(WCHAR) != 0) return 0;
    const ULONG chars = DataLength / sizeof(WCHAR);
    // At least one digit between the prefix and the terminator.
    if (chars < ComNamePrefixChars + 2 || Data[chars - 1] != 0) return 0;
    for (ULONG i = 0; i < ComNamePrefixChars; ++i) {
        if (Data[i] != ComNamePrefix[i]) return 0;
    }
    // A leading zero would give a second spelling of the same port.
    if (Data[ComNamePrefixChars] == WIDE('0')) return 0;
    LONG number = 0;
    for (ULONG i = ComNamePrefixChars; i < chars - 1; ++i) {
        if (Data[i] < WIDE('0') || Data[i] > WIDE('9')) return 0;
        number = number * 10 + (Data[i] - WIDE('0'));
    }
    NT_ASSERT(number <= HighestPortNumber);
    return number;
}

NTSTATUS AppendComName(PUNICODE_STRING Text, LONG Number) {
    NT_ASSERT(Number > 0 && Number <= HighestPortNumber);
    NTSTATUS status = RtlAppendUnicodeToString(Text, ComNamePrefix);
    if (!NT_SUCCESS(status)) return status;
    return AppendDecimal(Text, static_cast<ULONG>(Number));
}
