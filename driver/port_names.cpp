#include "driver/port_names.h"

namespace {

// "COM" (or whatever three characters stand there) before the digits of a COM name.
constexpr USHORT ComNamePrefixLength = 3 * sizeof(WCHAR);

}  // namespace

BOOLEAN AllocateNameBuffer(PUNICODE_STRING Text, POOL_TYPE PoolType, ULONG Size, USHORT Capacity) {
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

LONG ComNumberFromName(PCUNICODE_STRING Name) {
    if (Name->Length <= ComNamePrefixLength) return 0;
    UNICODE_STRING digits;
    digits.Length = static_cast<USHORT>(Name->Length - ComNamePrefixLength);
    digits.MaximumLength = digits.Length;
    digits.Buffer = Name->Buffer + ComNamePrefixLength / sizeof(WCHAR);
    ULONG number = 0;
    if (!NT_SUCCESS(RtlUnicodeStringToInteger(&digits, 10, &number))) return 0;
    return static_cast<LONG>(number);
}
