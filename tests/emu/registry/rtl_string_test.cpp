#include <gtest/gtest.h>

#include <string>

#include "platform/kernel.h"

namespace {

std::u16string Text(const UNICODE_STRING& string) {
    return std::u16string(string.Buffer, string.Length / sizeof(WCHAR));
}

constexpr WCHAR Canary = 0xAAAA;

// A destination string over a 16-character buffer filled with a canary.
struct Destination {
    WCHAR buffer[16];
    UNICODE_STRING string;

    Destination(const char16_t* text, USHORT maximumLength) {
        for (WCHAR& c : buffer) c = Canary;
        const std::u16string initial(text);
        initial.copy(buffer, initial.size());
        string.Buffer = buffer;
        string.Length = static_cast<USHORT>(initial.size() * sizeof(WCHAR));
        string.MaximumLength = maximumLength;
    }
    std::u16string Text() const { return std::u16string(buffer, string.Length / sizeof(WCHAR)); }
    // What follows the text: 0 when the routine terminated it, the canary when it did not.
    WCHAR After() const { return buffer[string.Length / sizeof(WCHAR)]; }
};

struct AppendCase {
    const char* what;
    const char16_t* initial;
    USHORT maximumLength;
    const char16_t* appended;
    NTSTATUS status;
    const char16_t* result;
    WCHAR after;
};

const AppendCase AppendCases[] = {
    {"room for the text and a NUL", u"COM", 16, u"7", STATUS_SUCCESS, u"COM7", 0},
    {"room for the text only", u"COM", 8, u"7", STATUS_SUCCESS, u"COM7", Canary},
    {"one spare byte is no room for a NUL", u"COM", 9, u"7", STATUS_SUCCESS, u"COM7", Canary},
    {"too long: nothing changes", u"COM", 8, u"77", STATUS_BUFFER_TOO_SMALL, u"COM", Canary},
    {"into an empty string", u"", 4, u"AB", STATUS_SUCCESS, u"AB", Canary},
};

TEST(RtlStringTest, AppendRoutinesFitOrFailWhole) {
    for (const AppendCase& c : AppendCases) {
        Destination text(c.initial, c.maximumLength);
        EXPECT_EQ(RtlAppendUnicodeToString(&text.string, c.appended), c.status) << c.what;
        EXPECT_EQ(text.Text(), c.result) << c.what;
        EXPECT_EQ(text.After(), c.after) << c.what;

        Destination counted(c.initial, c.maximumLength);
        UNICODE_STRING source;
        RtlInitUnicodeString(&source, c.appended);
        EXPECT_EQ(RtlAppendUnicodeStringToString(&counted.string, &source), c.status) << c.what;
        EXPECT_EQ(counted.Text(), c.result) << c.what;
        EXPECT_EQ(counted.After(), c.after) << c.what;
    }
}

TEST(RtlStringTest, CopyTruncatesToWholeCharactersAndTerminatesOnlyWithRoom) {
    struct {
        USHORT maximumLength;
        const char16_t* result;
        WCHAR after;
    } const cases[] = {{16, u"COM7", 0}, {8, u"COM7", Canary}, {7, u"COM", Canary}, {0, u"", Canary}};
    UNICODE_STRING source;
    RtlInitUnicodeString(&source, u"COM7");
    for (const auto& c : cases) {
        Destination copy(u"", c.maximumLength);
        RtlCopyUnicodeString(&copy.string, &source);
        EXPECT_EQ(copy.Text(), c.result) << c.maximumLength;
        EXPECT_EQ(copy.After(), c.after) << c.maximumLength;
    }
    Destination cleared(u"COM", 16);
    RtlCopyUnicodeString(&cleared.string, NULL);
    EXPECT_EQ(cleared.string.Length, 0);
}

TEST(RtlStringTest, InitCountsBytesAndLeavesRoomForTheTerminator) {
    UNICODE_STRING string;
    RtlInitUnicodeString(&string, u"\\Device\\VUV_Avaroz0");
    EXPECT_EQ(string.Length, 38);
    EXPECT_EQ(string.MaximumLength, 40);
    RtlInitUnicodeString(&string, NULL);
    EXPECT_EQ(string.Length, 0);
    EXPECT_EQ(string.MaximumLength, 0);
    EXPECT_EQ(string.Buffer, nullptr);
}

TEST(RtlStringTest, IntegerToStringNeedsRoomForTheTerminator) {
    struct {
        ULONG value;
        ULONG base;
        USHORT maximumLength;
        NTSTATUS status;
        const char16_t* result;
    } const cases[] = {
        {0, 10, 4, STATUS_SUCCESS, u"0"},
        {1234, 0, 10, STATUS_SUCCESS, u"1234"},
        {1234, 10, 8, STATUS_BUFFER_OVERFLOW, u"old"},  // four digits, no room for the NUL
        {0xBEEF, 16, 32, STATUS_SUCCESS, u"BEEF"},
        {8, 8, 32, STATUS_SUCCESS, u"10"},
        {5, 2, 32, STATUS_SUCCESS, u"101"},
        {MAXULONG, 10, 22, STATUS_SUCCESS, u"4294967295"},
        {7, 7, 32, STATUS_INVALID_PARAMETER, u"old"},
    };
    for (const auto& c : cases) {
        Destination text(u"old", c.maximumLength);
        EXPECT_EQ(RtlIntegerToUnicodeString(c.value, c.base, &text.string), c.status) << c.value << " base " << c.base;
        EXPECT_EQ(text.Text(), c.result) << c.value << " base " << c.base;
        if (c.status == STATUS_SUCCESS) {
            EXPECT_EQ(text.After(), 0) << c.value;
        }
    }
    // The longest text: 32 binary digits and the NUL take 66 bytes.
    WCHAR bits[33];
    UNICODE_STRING binary{0, sizeof(bits) - sizeof(WCHAR), bits};
    EXPECT_EQ(RtlIntegerToUnicodeString(MAXULONG, 2, &binary), STATUS_BUFFER_OVERFLOW);
    binary.MaximumLength = sizeof(bits);
    ASSERT_EQ(RtlIntegerToUnicodeString(MAXULONG, 2, &binary), STATUS_SUCCESS);
    EXPECT_EQ(Text(binary), std::u16string(32, u'1'));
}

TEST(RtlStringTest, StringToIntegerReadsBlanksSignPrefixesAndStopsAtTheFirstNonDigit) {
    struct {
        const char16_t* text;
        ULONG base;
        NTSTATUS status;
        ULONG value;
    } const cases[] = {
        {u"  42", 10, STATUS_SUCCESS, 42},
        {u"\t+7", 0, STATUS_SUCCESS, 7},
        {u"-1", 10, STATUS_SUCCESS, MAXULONG},
        {u"0x1F", 0, STATUS_SUCCESS, 31},
        {u"0o17", 0, STATUS_SUCCESS, 15},
        {u"0b101", 0, STATUS_SUCCESS, 5},
        {u"0x1F", 16, STATUS_SUCCESS, 0},  // with a given base the prefix is not taken
        {u"1aF", 16, STATUS_SUCCESS, 0x1AF},
        {u"12ab", 10, STATUS_SUCCESS, 12},
        {u"xxxx", 10, STATUS_SUCCESS, 0},
        {u"", 0, STATUS_SUCCESS, 0},
        {u"12", 3, STATUS_INVALID_PARAMETER, 99},
    };
    for (const auto& c : cases) {
        UNICODE_STRING text;
        RtlInitUnicodeString(&text, c.text);
        ULONG value = 99;
        EXPECT_EQ(RtlUnicodeStringToInteger(&text, c.base, &value), c.status) << std::string(c.text, c.text + text.Length / 2);
        EXPECT_EQ(value, c.value) << std::string(c.text, c.text + text.Length / 2);
    }
    // Only the counted characters are read.
    UNICODE_STRING counted{4, 4, const_cast<PWCH>(u"1234")};
    ULONG value = 0;
    ASSERT_EQ(RtlUnicodeStringToInteger(&counted, 10, &value), STATUS_SUCCESS);
    EXPECT_EQ(value, 12u);
}

TEST(RtlStringTest, CompareAndEqualFoldCaseOnlyWhenAsked) {
    struct {
        const char16_t* a;
        const char16_t* b;
        BOOLEAN caseInSensitive;
        int sign;
    } const cases[] = {
        {u"COM7", u"COM7", FALSE, 0},  {u"COM7", u"com7", FALSE, -1}, {u"COM7", u"com7", TRUE, 0},
        {u"abc", u"abd", TRUE, -1},    {u"abc", u"ab", FALSE, 1},     {u"\u00C9t\u00E9", u"\u00E9T\u00C9", TRUE, 0},
        {u"\u0416", u"\u0436", TRUE, 0},
    };
    for (const auto& c : cases) {
        UNICODE_STRING a;
        UNICODE_STRING b;
        RtlInitUnicodeString(&a, c.a);
        RtlInitUnicodeString(&b, c.b);
        const LONG order = RtlCompareUnicodeString(&a, &b, c.caseInSensitive);
        EXPECT_EQ((order > 0) - (order < 0), c.sign) << static_cast<int>(&c - cases);
        EXPECT_EQ(RtlEqualUnicodeString(&a, &b, c.caseInSensitive), c.sign == 0 ? TRUE : FALSE)
            << static_cast<int>(&c - cases);
    }
}

}  // namespace
