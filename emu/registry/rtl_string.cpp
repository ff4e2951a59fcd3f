// The kernel's counted-string routines (platform/emu/ntdef.h). Lengths are in bytes; a string
// is NUL-terminated only where a routine says so and a whole WCHAR of room remains.
#include "emu/registry/upcase.h"
#include "platform/kernel.h"

namespace {

constexpr USHORT CharSize = sizeof(WCHAR);
// The longest Length RtlInitUnicodeString gives, leaving room for the terminator in MaximumLength.
constexpr SIZE_T MaxInitLength = MAXUSHORT - 1 - CharSize;

void TerminateIfRoom(PUNICODE_STRING String) {
    if (String->Length + CharSize <= String->MaximumLength) String->Buffer[String->Length / CharSize] = 0;
}

// Appends `bytes` of `source` (which may overlap the destination's own buffer).
NTSTATUS AppendBytes(PUNICODE_STRING Destination, const WCHAR* source, SIZE_T bytes) {
    if (bytes == 0) return STATUS_SUCCESS;
    if (Destination->Length + bytes > Destination->MaximumLength) return STATUS_BUFFER_TOO_SMALL;
    RtlMoveMemory(reinterpret_cast<PUCHAR>(Destination->Buffer) + Destination->Length, source, bytes);
    Destination->Length = static_cast<USHORT>(Destination->Length + bytes);
    TerminateIfRoom(Destination);
    return STATUS_SUCCESS;
}

SIZE_T TextBytes(PCWSTR text) {
    SIZE_T count = 0;
    while (text[count] != 0) count++;
    return count * CharSize;
}

WCHAR Fold(WCHAR c, BOOLEAN CaseInSensitive) {
    return CaseInSensitive ? emu::registry::Upcase(c) : c;
}

// The value of one digit character, or a value >= 16 when it is none.
ULONG DigitValue(WCHAR c) {
    if (c >= WIDE('0') && c <= WIDE('9')) return c - WIDE('0');
    if (c >= WIDE('a') && c <= WIDE('f')) return c - WIDE('a') + 10;
    if (c >= WIDE('A') && c <= WIDE('F')) return c - WIDE('A') + 10;
    return 16;
}

bool IsSupportedBase(ULONG Base) {
    return Base == 2 || Base == 8 || Base == 10 || Base == 16;
}

}  // namespace

EMU_API VOID NTAPI RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString) {
    if (SourceString == NULL) {
        DestinationString->Length = 0;
        DestinationString->MaximumLength = 0;
        DestinationString->Buffer = NULL;
        return;
    }
    SIZE_T bytes = TextBytes(SourceString);
    if (bytes > MaxInitLength) bytes = MaxInitLength;
    DestinationString->Length = static_cast<USHORT>(bytes);
    DestinationString->MaximumLength = static_cast<USHORT>(bytes + CharSize);
    DestinationString->Buffer = const_cast<PWCH>(SourceString);
}

EMU_API VOID NTAPI RtlCopyUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString) {
    if (SourceString == NULL) {
        DestinationString->Length = 0;
        return;
    }
    // A destination too small takes what fits, in whole characters.
    USHORT bytes = SourceString->Length;
    if (bytes > DestinationString->MaximumLength) bytes = DestinationString->MaximumLength & ~(CharSize - 1);
    RtlMoveMemory(DestinationString->Buffer, SourceString->Buffer, bytes);
    DestinationString->Length = bytes;
    TerminateIfRoom(DestinationString);
}

EMU_API NTSTATUS NTAPI RtlAppendUnicodeStringToString(PUNICODE_STRING Destination, PCUNICODE_STRING Source) {
    return AppendBytes(Destination, Source->Buffer, Source->Length);
}

EMU_API NTSTATUS NTAPI RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source) {
    if (Source == NULL) return STATUS_SUCCESS;
    return AppendBytes(Destination, Source, TextBytes(Source));
}

EMU_API LONG NTAPI RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                                           BOOLEAN CaseInSensitive) {
    const USHORT chars1 = String1->Length / CharSize;
    const USHORT chars2 = String2->Length / CharSize;
    const USHORT common = chars1 < chars2 ? chars1 : chars2;
    for (USHORT i = 0; i < common; i++) {
        const WCHAR c1 = Fold(String1->Buffer[i], CaseInSensitive);
        const WCHAR c2 = Fold(String2->Buffer[i], CaseInSensitive);
        if (c1 != c2) return static_cast<LONG>(c1) - static_cast<LONG>(c2);
    }
    return static_cast<LONG>(String1->Length) - static_cast<LONG>(String2->Length);
}

EMU_API BOOLEAN NTAPI RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                                            BOOLEAN CaseInSensitive) {
    if (String1->Length != String2->Length) return FALSE;
    return RtlCompareUnicodeString(String1, String2, CaseInSensitive) == 0 ? TRUE : FALSE;
}

EMU_API NTSTATUS NTAPI RtlIntegerToUnicodeString(ULONG Value, ULONG Base, PUNICODE_STRING String) {
    if (Base == 0) Base = 10;
    if (!IsSupportedBase(Base)) return STATUS_INVALID_PARAMETER;

    WCHAR digits[32];  // base 2 needs the most: 32 digits
    USHORT count = 0;
    do {
        digits[count++] = WIDE("0123456789ABCDEF")[Value % Base];
        Value /= Base;
    } while (Value != 0);

    // The text and its terminator must both fit; otherwise the string is left as it was.
    if ((count + 1u) * CharSize > String->MaximumLength) return STATUS_BUFFER_OVERFLOW;
    for (USHORT i = 0; i < count; i++) String->Buffer[i] = digits[count - 1 - i];
    String->Buffer[count] = 0;
    String->Length = static_cast<USHORT>(count * CharSize);
    return STATUS_SUCCESS;
}

EMU_API NTSTATUS NTAPI RtlUnicodeStringToInteger(PCUNICODE_STRING String, ULONG Base, PULONG Value) {
    if (Value == NULL || (Base != 0 && !IsSupportedBase(Base))) return STATUS_INVALID_PARAMETER;

    const WCHAR* c = String->Buffer;
    const WCHAR* const end = String->Buffer + String->Length / CharSize;
    while (c < end && *c <= WIDE(' ')) c++;

    bool negative = false;
    if (c < end && (*c == WIDE('+') || *c == WIDE('-'))) negative = *c++ == WIDE('-');

    if (Base == 0) {
        Base = 10;
        if (end - c >= 2 && c[0] == WIDE('0')) {
            const WCHAR prefix = c[1];
            const ULONG prefixed = prefix == WIDE('x') ? 16 : prefix == WIDE('o') ? 8 : prefix == WIDE('b') ? 2 : 0;
            if (prefixed != 0) {
                Base = prefixed;
                c += 2;
            }
        }
    }

    // The digits up to the first character that is not one; none give 0. As on Windows the
    // result wraps modulo 2^32 rather than failing.
    ULONG result = 0;
    for (; c < end; c++) {
        const ULONG digit = DigitValue(*c);
        if (digit >= Base) break;
        result = result * Base + digit;
    }
    *Value = negative ? 0u - result : result;
    return STATUS_SUCCESS;
}

EMU_API VOID NTAPI RtlFreeUnicodeString(PUNICODE_STRING UnicodeString) {
    if (UnicodeString->Buffer != NULL) ExFreePool(UnicodeString->Buffer);
    UnicodeString->Buffer = NULL;
    UnicodeString->Length = 0;
    UnicodeString->MaximumLength = 0;
}
