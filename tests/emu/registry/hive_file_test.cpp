/*
 * Takes the hive through its text file and back, and checks that a bad file changes nothing in
 * memory. The first test fills one key with awkward names and values, snapshots the tree, saves,
 * resets, loads and compares the snapshots, then looks at a few lines of the text itself. The
 * second writes one broken text after another and looks for the expected line or reason in the
 * error. Both use the fixture's file name and error string.
 */
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "emu/registry/hive_file.h"
#include "tests/emu/registry/registry_test.h"

namespace {

using emu::registry::Value;

// Every key below "\Registry" but the volatile hardware tree, with its values in order.
using Snapshot = std::map<std::u16string, std::vector<std::pair<std::u16string, Value>>>;

// Walks the tree depth first. The path gets its entry even when the key has no values, so a lost
// empty key makes two snapshots differ. The volatile tree is cut off by an exact match of the
// path, case included.
void Collect(const std::u16string& path, Snapshot* snapshot) {
    if (path == u"\\Registry\\Machine\\HARDWARE") return;
    std::optional<emu::registry::Listing> listing = emu::registry::List(path);
    auto& values = (*snapshot)[path];
    for (const std::u16string& name : listing->values) values.emplace_back(name, *emu::registry::Get(path, name));
    for (const std::u16string& subkey : listing->subkeys) Collect(path + u'\\' + subkey, snapshot);
}

Snapshot TakeSnapshot() {
    Snapshot snapshot;
    Collect(u"\\Registry", &snapshot);
    return snapshot;
}

std::string Read(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The temporary stream closes at the end of the statement, so the text is in the file before
// LoadHive opens it. Binary mode keeps each newline a single byte.
void Write(const std::string& file, const std::string& text) {
    std::ofstream(file, std::ios::binary) << text;
}

class HiveFileTest : public RegistryTest {
protected:
    // One file per test and process: suites of several builds may run at once.
    const std::string file = testing::TempDir() + "comx_hive_" + testing::UnitTest::GetInstance()->current_test_info()->name() +
                             "_" + std::to_string(getpid()) + ".txt";

    void TearDown() override {
        std::remove(file.c_str());
        RegistryTest::TearDown();
    }
    std::string error;
};

TEST_F(HiveFileTest, SaveAndLoadKeepEveryValueByteForByte) {
    // The key's own name is part of the test: it holds quotes, brackets, a percent sign, a letter
    // beyond ASCII, a surrogate pair and a control character.
    const std::u16string odd = u"\\Registry\\Machine\\Software\\\"Odd\" 100% [keys]\u00e9\U0001F600\x01";
    std::vector<uint8_t> everyByte;
    for (int i = 0; i < 256; i++) everyByte.push_back(static_cast<uint8_t>(i));
    // Each row is a name, a type and raw bytes. Among the later rows, ShortDword is one byte short
    // of a DWORD, OddLength ends in half a UTF-16 unit, EmptyInMulti has an empty string where a
    // list would end, and LoneSurrogate has no valid UTF-8 form.
    const std::vector<std::pair<std::u16string, Value>> values = {
        {u"Dword", {REG_DWORD, emu::registry::DwordBytes(0x12D687)}},
        {u"Qword", {REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 8}}},
        {u"Text", {REG_SZ, emu::registry::StringBytes(u"tab\t \"quoted\" back\\slash \u00fc \U0001F600")}},
        {u"Expand", {REG_EXPAND_SZ, emu::registry::StringBytes(u"%SystemRoot%\\x")}},
        {u"Multi", {REG_MULTI_SZ, emu::registry::MultiStringBytes({u"one", u"two words"})}},
        {u"EmptyMulti", {REG_MULTI_SZ, emu::registry::MultiStringBytes({})}},
        {u"Binary", {REG_BINARY, everyByte}},
        {u"EmptyBinary", {REG_BINARY, {}}},
        {u"", {REG_SZ, emu::registry::StringBytes(u"default value")}},
        // Bytes the readable forms cannot give back.
        {u"ShortDword", {REG_DWORD, {1, 2, 3}}},
        {u"Unterminated", {REG_SZ, {'C', 0, 'O', 0, 'M', 0}}},
        {u"InnerNul", {REG_SZ, {'a', 0, 0, 0, 'b', 0, 0, 0}}},
        {u"OddLength", {REG_EXPAND_SZ, {'a', 0, 0}}},
        {u"EmptyInMulti", {REG_MULTI_SZ, {'a', 0, 0, 0, 0, 0, 'b', 0, 0, 0, 0, 0}}},
        {u"LoneSurrogate", {REG_SZ, emu::registry::StringBytes(u"\xD800x")}},
        {u"None", {REG_NONE, {}}},
        {u"Vendor", {0x80000001u, {9}}},
        {u"name \"with\"\nnewline\\", {REG_DWORD, emu::registry::DwordBytes(1)}},
    };
    for (const auto& [name, value] : values) emu::registry::Set(odd, name, value.type, value.data);
    emu::registry::CreateKey(u"\\Registry\\Machine\\Software\\Empty");
    // This value lies in the tree that Collect skips, so the snapshots cannot show it; it is
    // checked on its own after the load.
    emu::registry::SetString(SerialComm, u"\\Device\\VUV_Avaroz0", u"COM7");
    const Snapshot saved = TakeSnapshot();
    // Two rows whose names counted as the same value would leave fewer values than rows and fail
    // here, before the save.
    ASSERT_EQ(saved.at(odd).size(), values.size());

    ASSERT_TRUE(emu::registry::SaveHive(file, &error)) << error;
    // Another service name gives a hive that differs from the saved one, so the comparison passes
    // only if loading replaces the hive instead of adding to it.
    emu::registry::Reset({u"other"});
    ASSERT_TRUE(emu::registry::LoadHive(file, &error)) << error;

    EXPECT_EQ(TakeSnapshot(), saved);
    EXPECT_EQ(emu::registry::List(SerialComm)->values.size(), 0u) << "the device map is volatile";

    const std::string text = Read(file);
    // A DWORD is written with eight hex digits. The number in hex(4) is the value's type,
    // REG_DWORD, used when the bytes do not fit the readable form.
    EXPECT_NE(text.find("\"Start\"=dword:00000003\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\"Multi\"=multi_sz:\"one\" \"two words\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\"ShortDword\"=hex(4):01 02 03\n"), std::string::npos) << text;
}

TEST_F(HiveFileTest, ABadFileIsRejectedWithItsLineAndTheHiveKept) {
    const std::string key = "[\\Registry\\Machine\\Software\\Vendor]\n";
    struct {
        std::string text;
        // Lines count from 1, and comments and blank lines count too: in the float row the header
        // is 1, the key 2, the comment 3, the blank 4 and the value 5. The nine-digit dword fails
        // because it needs more than 32 bits.
        std::string where;
    } const cases[] = {
        {"", "not a COMX registry hive"},
        {"registry\n", "line 1"},
        {"COMX registry hive 1\n\"X\"=dword:1\n", "line 2: a value before any key"},
        {"COMX registry hive 1\n[\\Device\\Serial0]\n", "line 2"},
        {"COMX registry hive 1\n" + key + "\"X\"=dword:123456789\n", "line 3"},
        {"COMX registry hive 1\n" + key + "\"X\"=binary:0g\n", "line 3"},
        {"COMX registry hive 1\n" + key + "\"X\"=sz:\"open\n", "line 3: unterminated"},
        {"COMX registry hive 1\n" + key + "# fine\n\n\"X\"=float:1\n", "line 5: unknown value type"},
        {"COMX registry hive 1\n" + key + "\"X\"=multi_sz:\"a\" \"\"\n", "line 3"},
        {"COMX registry hive 1\n" + key + "\"X\"=hex(99999999999):00\n", "line 3"},
        {"COMX registry hive 1\n" + key + "\"X\"=sz:\"\\q\"\n", "line 3: bad escape"},
    };
    // Set once before the loop; a loader that cleared the hive before it had parsed the whole file
    // would lose it.
    emu::registry::SetDword(ServiceKey, u"Kept", 1);
    for (const auto& c : cases) {
        Write(file, c.text);
        // Without this, a message from the row before could satisfy the search.
        error.clear();
        EXPECT_FALSE(emu::registry::LoadHive(file, &error)) << c.text;
        EXPECT_NE(error.find(c.where), std::string::npos) << error;
        EXPECT_EQ(emu::registry::GetDword(ServiceKey, u"Kept"), 1u) << c.text;
    }
    EXPECT_FALSE(emu::registry::LoadHive(testing::TempDir() + "no/such/file", &error));
    EXPECT_NE(error.find("cannot open"), std::string::npos) << error;
}

}  // namespace
