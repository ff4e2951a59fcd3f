/*
 * Runs RtlQueryRegistryValues over small tables and checks its status, the fields it fills and the
 * routines it calls. Entry builds rows that store straight into a field; Routine builds rows that
 * call Record, which appends to the vector passed as the query's context. Values come from the
 * hive's own functions, and an empty row ends each table. ULONG targets start as Untouched, so a
 * row that stored nothing differs from one that stored zero or a default.
 */
#include <cstring>
#include <vector>

#include "emu/kernel/faults.h"
#include "emu/kernel/pool.h"
#include "emu/registry/pool_tag.h"
#include "tests/emu/registry/registry_test.h"

namespace {

// Marker reaches a field only as a row's default, so finding it there proves that the default was
// used.
constexpr ULONG Marker = 1234567;
constexpr ULONG Untouched = 0xDEADBEEF;
// The type a row insists on travels in the top byte of its default type. REG_DWORD is 4, so this
// is 0x04000000, and joined with a REG_DWORD default it is 0x04000004.
constexpr ULONG DwordCheck = REG_DWORD << RTL_QUERY_REGISTRY_TYPECHECK_SHIFT;

// The row has no query routine, so callers pass RTL_QUERY_REGISTRY_DIRECT, which makes the entry
// context the place to store the value.
RTL_QUERY_REGISTRY_TABLE Entry(const char16_t* name, PVOID field, ULONG flags, ULONG defaultType = REG_NONE,
                               PVOID defaultData = NULL, ULONG defaultLength = 0) {
    return {NULL, flags, const_cast<PWSTR>(name), field, defaultType, defaultData, defaultLength};
}

// Holds copies of the name and data, so a recorded call stays readable whatever happens to the
// routine's arguments after it returns.
struct Call {
    std::u16string name;
    ULONG type;
    std::vector<uint8_t> data;
    bool operator==(const Call&) const = default;
};

// Records each call in the vector given as Context; returns the status EntryContext points
// to, if any.
NTSTATUS NTAPI Record(PWSTR ValueName, ULONG ValueType, PVOID ValueData, ULONG ValueLength, PVOID Context,
                      PVOID EntryContext) {
    // A call without a value has length 0, which makes the range empty, and its missing name is
    // recorded as (none).
    const auto* bytes = static_cast<const uint8_t*>(ValueData);
    static_cast<std::vector<Call>*>(Context)->push_back(
        {ValueName != NULL ? ValueName : u"(none)", ValueType, std::vector<uint8_t>(bytes, bytes + ValueLength)});
    return EntryContext != NULL ? *static_cast<NTSTATUS*>(EntryContext) : STATUS_SUCCESS;
}

// A NULL name asks for the key's values one after another. The entry context, if given, points to
// the status Record is to return.
RTL_QUERY_REGISTRY_TABLE Routine(const char16_t* name, ULONG flags = 0, PVOID entryContext = NULL) {
    return {Record, flags, const_cast<PWSTR>(name), entryContext, REG_NONE, NULL, 0};
}

std::vector<uint8_t> Bytes(const char16_t* text) {
    return emu::registry::StringBytes(text);
}

class RtlQueryTest : public RegistryTest {};

TEST_F(RtlQueryTest, DirectDwordsAndTheirDefaults) {
    emu::registry::SetDword(ServiceKey, u"RxFIFO", 4);
    ULONG marker = Marker;
    ULONG rx = Untouched;
    ULONG tx = Untouched;
    // The first row finds its value under another spelling and gets 4. The second finds none and
    // takes the four bytes of marker instead.
    RTL_QUERY_REGISTRY_TABLE table[] = {
        Entry(u"rxfifo", &rx, RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_TYPECHECK, REG_DWORD | DwordCheck, &marker, 4),
        Entry(u"TxFIFO", &tx, RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_TYPECHECK, REG_DWORD | DwordCheck, &marker, 4),
        {},
    };
    // The path is relative to the services key, so this is the same key as ServiceKey.
    ASSERT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_SERVICES, u"comx", table, NULL, NULL), STATUS_SUCCESS);
    EXPECT_EQ(rx, 4u);
    EXPECT_EQ(tx, Marker);
}

TEST_F(RtlQueryTest, AFailingEntryStopsTheTableAndLeavesItsFieldAlone) {
    emu::registry::SetDword(ServiceKey, u"First", 1);
    emu::registry::SetString(ServiceKey, u"Text", u"8");
    emu::registry::SetDword(ServiceKey, u"Last", 3);
    struct {
        const char* what;
        const char16_t* name;
        ULONG flags;
        NTSTATUS status;
    } const cases[] = {
        {"a required value is missing", u"Missing", RTL_QUERY_REGISTRY_REQUIRED, STATUS_OBJECT_NAME_NOT_FOUND},
        {"a value of another type", u"Text", RTL_QUERY_REGISTRY_TYPECHECK, STATUS_OBJECT_TYPE_MISMATCH},
    };
    for (const auto& c : cases) {
        ULONG first = Untouched;
        ULONG middle = Untouched;
        ULONG last = Untouched;
        // The middle row fails in both cases. Its default type has REG_NONE in the low byte, so no
        // default can stand in. What the first row stored is kept, and the last row is not
        // reached.
        RTL_QUERY_REGISTRY_TABLE table[] = {
            Entry(u"First", &first, RTL_QUERY_REGISTRY_DIRECT),
            Entry(c.name, &middle, RTL_QUERY_REGISTRY_DIRECT | c.flags, DwordCheck),
            Entry(u"Last", &last, RTL_QUERY_REGISTRY_DIRECT),
            {},
        };
        EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, ServiceKey, table, NULL, NULL), c.status) << c.what;
        EXPECT_EQ(first, 1u) << c.what;
        EXPECT_EQ(middle, Untouched) << c.what;
        EXPECT_EQ(last, Untouched) << c.what;
    }
}

TEST_F(RtlQueryTest, AMissingKeyIsAnErrorUnlessOptional) {
    ULONG field = Untouched;
    ULONG marker = Marker;
    RTL_QUERY_REGISTRY_TABLE table[] = {Entry(u"RxFIFO", &field, RTL_QUERY_REGISTRY_DIRECT, REG_DWORD, &marker, 4), {}};
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_SERVICES, u"missing", table, NULL, NULL), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_SERVICES | RTL_REGISTRY_OPTIONAL, u"missing", table, NULL, NULL),
              STATUS_SUCCESS);
    // Untouched rather than Marker: when the key itself is missing, the optional flag turns the
    // error into success, but the row's default is not applied.
    EXPECT_EQ(field, Untouched);
}

TEST_F(RtlQueryTest, DirectStringsFromTheDeviceMap) {
    emu::registry::SetString(SerialComm, u"\\Device\\VUV_Avaroz0", u"COM7");

    // A NULL buffer asks the query to allocate one. The caller then owns it and gives it back with
    // RtlFreeUnicodeString, which the pool counts below confirm.
    UNICODE_STRING allocated{0, 0, NULL};
    RTL_QUERY_REGISTRY_TABLE table[] = {
        Entry(u"\\Device\\VUV_Avaroz0", &allocated, RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_REQUIRED, REG_SZ), {}};
    ASSERT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_DEVICEMAP, u"SERIALCOMM", table, NULL, NULL), STATUS_SUCCESS);
    EXPECT_EQ(Text(allocated), u"COM7");
    // Four characters and the NUL, two bytes each.
    EXPECT_EQ(allocated.MaximumLength, 10);
    EXPECT_EQ(emu::pool::Outstanding(emu::registry::RtlPoolTag).blocks, 1u) << "the caller's string only";
    RtlFreeUnicodeString(&allocated);
    EXPECT_EQ(emu::pool::Outstanding(emu::registry::RtlPoolTag).blocks, 0u);

    // A buffer of the caller's takes the text when the text and its NUL fit, else nothing.
    WCHAR buffer[8] = {};
    // COM7 needs 10 bytes with its NUL, so 10 just fits and 9 is one short.
    struct {
        USHORT maximumLength;
        NTSTATUS status;
        const char16_t* text;
    } const cases[] = {{255, STATUS_SUCCESS, u"COM7"}, {10, STATUS_SUCCESS, u"COM7"}, {9, STATUS_BUFFER_TOO_SMALL, u""}};
    for (const auto& c : cases) {
        std::memset(buffer, 0, sizeof(buffer));
        // Length starts at 0, and after a failure it must still be 0 for Text to give an empty
        // string.
        UNICODE_STRING given{0, c.maximumLength, buffer};
        table[0].EntryContext = &given;
        EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, SerialComm, table, NULL, NULL), c.status);
        EXPECT_EQ(Text(given), c.text);
        EXPECT_EQ(given.Buffer, buffer);
    }
}

TEST_F(RtlQueryTest, DirectDataLargerThanAUlongGoesToASizedBuffer) {
    const std::vector<uint8_t> comDb = {0x1F, 0, 0, 0, 0, 0, 0, 0};
    emu::registry::SetBinary(ServiceKey, u"ComDB", comDb);
    // The LONG at the buffer's start gives its size. A negative size asks for the data alone: -8
    // just holds the 8 bytes, -7 does not. A positive size asks for a length and a type in front,
    // 4 bytes each, so 8 + 8 = 16 fits and 15 does not. On failure the buffer still holds the size
    // it was given; -7 reads as F9 FF FF FF.
    struct {
        LONG size;
        NTSTATUS status;
        std::vector<uint8_t> stored;  // the buffer afterwards, from its start
    } const cases[] = {
        {-8, STATUS_SUCCESS, comDb},
        {-7, STATUS_BUFFER_TOO_SMALL, {0xF9, 0xFF, 0xFF, 0xFF}},
        {16, STATUS_SUCCESS, {8, 0, 0, 0, REG_BINARY, 0, 0, 0, 0x1F, 0, 0, 0, 0, 0, 0, 0}},
        {15, STATUS_BUFFER_TOO_SMALL, {15, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        uint8_t buffer[16] = {};
        // Copied bytewise because a byte array need not be aligned for a LONG.
        std::memcpy(buffer, &c.size, sizeof(c.size));
        RTL_QUERY_REGISTRY_TABLE table[] = {Entry(u"ComDB", buffer, RTL_QUERY_REGISTRY_DIRECT), {}};
        EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, ServiceKey, table, NULL, NULL), c.status) << c.size;
        EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + c.stored.size()), c.stored) << c.size;
    }
}

TEST_F(RtlQueryTest, KeyHandleRootWithADefaultForAMissingValue) {
    emu::registry::CreateKey(u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\USB\\Device");
    HANDLE key = Open(u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\USB\\Device");
    ULONG zero = 0;
    ULONG wakeOnRing = Untouched;
    RTL_QUERY_REGISTRY_TABLE table[] = {Entry(u"WakeOnRing", &wakeOnRing, RTL_QUERY_REGISTRY_DIRECT, REG_DWORD, &zero, 4), {}};
    // With RTL_REGISTRY_HANDLE the path argument carries an open key handle instead of text, hence
    // the cast.
    const auto path = static_cast<PCWSTR>(key);
    ASSERT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_HANDLE | RTL_REGISTRY_OPTIONAL, path, table, NULL, NULL), STATUS_SUCCESS);
    EXPECT_EQ(wakeOnRing, 0u);

    // Once the value exists it wins over the row's default of 0.
    emu::registry::SetDword(u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\USB\\Device", u"WakeOnRing", 1);
    ASSERT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_HANDLE, path, table, NULL, NULL), STATUS_SUCCESS);
    EXPECT_EQ(wakeOnRing, 1u);
    ZwClose(key);
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_HANDLE, path, table, NULL, NULL), STATUS_INVALID_HANDLE);
}

TEST_F(RtlQueryTest, QueryRoutinesSeeEveryValueWithStringsPreparedUnlessNoExpand) {
    const std::u16string key = u"\\Registry\\Machine\\Software\\Vendor";
    emu::registry::SetMultiString(key, u"Names", {u"one", u"two"});
    emu::registry::Set(key, u"Path", REG_EXPAND_SZ, Bytes(u"%SystemRoot%\\x %unknown%"));
    emu::registry::SetDword(key, u"Count", 2);
    // A list of NUL-ended NAME=value strings; the literal's own NUL after the last one ends the
    // list. The name is in capitals to show that %SystemRoot% matches in any case.
    const WCHAR environment[] = u"Other=1\0SYSTEMROOT=C:\\WINDOWS\0";

    std::vector<Call> calls;
    RTL_QUERY_REGISTRY_TABLE all[] = {Routine(NULL), {}};
    ASSERT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, key.c_str(), all, &calls, const_cast<WCHAR*>(environment)),
              STATUS_SUCCESS);
    // Three values make four calls, because a multi-string is handed over one string at a time as
    // REG_SZ. The expanded path also arrives as REG_SZ, and a variable missing from the
    // environment stays as written.
    const std::vector<Call> prepared = {
        {u"Names", REG_SZ, Bytes(u"one")},
        {u"Names", REG_SZ, Bytes(u"two")},
        {u"Path", REG_SZ, Bytes(u"C:\\WINDOWS\\x %unknown%")},
        {u"Count", REG_DWORD, emu::registry::DwordBytes(2)},
    };
    EXPECT_EQ(calls, prepared);

    calls.clear();
    // With NOEXPAND each value comes in one call with its stored type and bytes, so no environment
    // is needed.
    RTL_QUERY_REGISTRY_TABLE raw[] = {Routine(u"Names", RTL_QUERY_REGISTRY_NOEXPAND), Routine(u"Path", RTL_QUERY_REGISTRY_NOEXPAND), {}};
    ASSERT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, key.c_str(), raw, &calls, NULL), STATUS_SUCCESS);
    const std::vector<Call> stored = {
        {u"Names", REG_MULTI_SZ, emu::registry::MultiStringBytes({u"one", u"two"})},
        {u"Path", REG_EXPAND_SZ, Bytes(u"%SystemRoot%\\x %unknown%")},
    };
    EXPECT_EQ(calls, stored);
}

TEST_F(RtlQueryTest, SubkeyTopkeyNovalueDeleteAndARoutinesErrorStopTheTable) {
    const std::u16string top = u"\\Registry\\Machine\\Software\\Vendor";
    emu::registry::SetDword(top, u"Top", 1);
    emu::registry::SetDword(top + u"\\Sub", u"Inner", 2);
    emu::registry::CreateKey(top + u"\\Empty");
    NTSTATUS refuse = STATUS_INVALID_PARAMETER;

    std::vector<Call> calls;
    // The first row moves to Sub, and the rows after it look there until one has TOPKEY. The
    // fourth row goes back to the top key and calls Record once without a value. The fifth finds
    // Top, but Record returns the status in refuse, which ends the table and becomes the query's
    // result. That leaves three recorded calls.
    RTL_QUERY_REGISTRY_TABLE table[] = {
        {NULL, RTL_QUERY_REGISTRY_SUBKEY, const_cast<PWSTR>(u"Sub"), NULL, REG_NONE, NULL, 0},
        Routine(u"Inner", RTL_QUERY_REGISTRY_DELETE),
        Routine(u"Top"),  // not in Sub: skipped
        Routine(NULL, RTL_QUERY_REGISTRY_TOPKEY | RTL_QUERY_REGISTRY_NOVALUE),
        Routine(u"Top", RTL_QUERY_REGISTRY_TOPKEY, &refuse),
        Routine(u"Top"),  // not reached
        {},
    };
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, top.c_str(), table, &calls, NULL), STATUS_INVALID_PARAMETER);
    const std::vector<Call> expected = {
        {u"Inner", REG_DWORD, emu::registry::DwordBytes(2)},
        {u"(none)", REG_NONE, {}},
        {u"Top", REG_DWORD, emu::registry::DwordBytes(1)},
    };
    EXPECT_EQ(calls, expected);
    EXPECT_FALSE(emu::registry::Get(top + u"\\Sub", u"Inner")) << "deleted after it was queried";

    // Enumerating a key without values finds nothing; REQUIRED makes that an error.
    RTL_QUERY_REGISTRY_TABLE empty[] = {Routine(NULL, RTL_QUERY_REGISTRY_REQUIRED), {}};
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, (top + u"\\Empty").c_str(), empty, &calls, NULL),
              STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(RtlQueryTest, StringDefaultsOfLengthZeroAreMeasured) {
    std::vector<Call> calls;
    const WCHAR text[] = u"COM1";
    // Two strings and the literal's own NUL, which closes the list: a, NUL, b, c, NUL, NUL.
    const WCHAR multi[] = u"a\0bc\0";
    RTL_QUERY_REGISTRY_TABLE table[] = {
        {Record, RTL_QUERY_REGISTRY_NOEXPAND, const_cast<PWSTR>(u"A"), NULL, REG_SZ, const_cast<WCHAR*>(text), 0},
        {Record, RTL_QUERY_REGISTRY_NOEXPAND, const_cast<PWSTR>(u"B"), NULL, REG_MULTI_SZ, const_cast<WCHAR*>(multi), 0},
        {},
    };
    ASSERT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, ServiceKey, table, &calls, NULL), STATUS_SUCCESS);
    // NOEXPAND keeps the multi-string default in one piece; split up, it would make a third call.
    ASSERT_EQ(calls.size(), 2u);
    // A default length of 0 means the text is measured with its NULs: 5 characters of 2 bytes
    // here, and 6 for the list below.
    EXPECT_EQ(calls[0].data.size(), 10u);
    EXPECT_EQ(calls[1].data.size(), 12u);
}

TEST_F(RtlQueryTest, AnAllocationFailureFailsTheQuery) {
    emu::registry::SetDword(ServiceKey, u"RxFIFO", 4);
    ULONG field = Untouched;
    RTL_QUERY_REGISTRY_TABLE table[] = {Entry(u"RxFIFO", &field, RTL_QUERY_REGISTRY_DIRECT), {}};
    // Fails just the next pool allocation. Even a direct DWORD query makes one, so the first query
    // fails before it stores anything, and the same table works on the second try.
    emu::faults::FailNth(emu::faults::Kind::Pool, 1);
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, ServiceKey, table, NULL, NULL), STATUS_NO_MEMORY);
    EXPECT_EQ(field, Untouched);
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, ServiceKey, table, NULL, NULL), STATUS_SUCCESS);
    EXPECT_EQ(field, 4u);
}

}  // namespace
