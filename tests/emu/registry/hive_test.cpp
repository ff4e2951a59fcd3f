/*
 * Pins down the rules of the hive in memory: what a fresh one holds, how names match and are
 * ordered, that values are raw bytes, what a deletion removes and which paths are malformed. The
 * fixture's tests call the hive functions directly and mostly work below the shared ServiceKey.
 * The last test stands apart because it needs two machines, one after the other.
 */
#include <stdexcept>

#include "tests/emu/registry/registry_test.h"

namespace {

using emu::registry::Value;

constexpr char16_t VersionKey[] = u"\\Registry\\Machine\\Software\\Microsoft\\Windows NT\\CurrentVersion";
constexpr char16_t ArbiterKey[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\COM Name Arbiter";

class HiveTest : public RegistryTest {};

TEST_F(HiveTest, AFreshHiveHoldsWhatTheDriverFindsOnANewMachine) {
    EXPECT_EQ(emu::registry::GetDword(ServiceKey, u"Start"), 3u);
    EXPECT_EQ(emu::registry::GetString(VersionKey, u"CurrentVersion"), u"5.1");
    // 32 bytes are 256 bits, one for each number from COM1 to COM256, and none is taken yet.
    EXPECT_EQ(emu::registry::Get(ArbiterKey, u"ComDB"), (Value{REG_BINARY, std::vector<uint8_t>(32, 0)}));
    ASSERT_TRUE(emu::registry::List(SerialComm));
    EXPECT_TRUE(emu::registry::List(SerialComm)->values.empty());

    // The reset takes a service name and a version; the old service's key must be gone, not left
    // beside the new one.
    emu::registry::Reset({u"usbmodem", u"5.0"});
    EXPECT_FALSE(emu::registry::KeyExists(ServiceKey));
    EXPECT_EQ(emu::registry::GetDword(u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\usbmodem", u"Type"), 1u);
    EXPECT_EQ(emu::registry::GetString(VersionKey, u"CurrentVersion"), u"5.0");
}

TEST_F(HiveTest, NamesMatchInAnyCaseAndKeepTheirOwn) {
    emu::registry::SetDword(ServiceKey, u"RxFIFO", 8);
    // Writes the same value through other spellings: the data becomes 4, while the listing below
    // still says RxFIFO, the spelling of the first write.
    emu::registry::SetDword(u"\\REGISTRY\\MACHINE\\SYSTEM\\CURRENTCONTROLSET\\SERVICES\\COMX", u"rxfifo", 4);
    emu::registry::SetDword(ServiceKey, u"TxFIFO", 14);
    // Made in the order b, A but listed as A, b: subkeys come sorted, while values keep the order
    // in which they were first set.
    emu::registry::CreateKey(std::u16string(ServiceKey) + u"\\b");
    emu::registry::CreateKey(std::u16string(ServiceKey) + u"\\A");

    std::optional<emu::registry::Listing> listing = emu::registry::List(ServiceKey);
    ASSERT_TRUE(listing);
    EXPECT_EQ(listing->values,
              (std::vector<std::u16string>{u"Type", u"Start", u"ErrorControl", u"ImagePath", u"RxFIFO", u"TxFIFO"}));
    EXPECT_EQ(listing->subkeys, (std::vector<std::u16string>{u"A", u"b"}));
    EXPECT_EQ(emu::registry::GetDword(ServiceKey, u"RXFIFO"), 4u);
}

TEST_F(HiveTest, ValuesKeepTheirBytesExactly) {
    const std::vector<uint8_t> unterminated = {'C', 0, 'O', 0, 'M', 0};
    // Six bytes without a closing NUL. Get returns them unchanged, and GetString still reads the
    // text as COM.
    emu::registry::Set(ServiceKey, u"PortName", REG_SZ, unterminated);
    EXPECT_EQ(emu::registry::Get(ServiceKey, u"PortName"), (Value{REG_SZ, unterminated}));
    EXPECT_EQ(emu::registry::GetString(ServiceKey, u"PortName"), u"COM");
    // Two bytes are not padded to a DWORD; GetDword gives no value at all.
    emu::registry::Set(ServiceKey, u"Short", REG_DWORD, {1, 2});
    EXPECT_FALSE(emu::registry::GetDword(ServiceKey, u"Short")) << "not a 4-byte DWORD";
}

TEST_F(HiveTest, DeletingAKeyTakesItsSubtree) {
    // Setting a value also creates the missing keys on its path, here both Enum and 0.
    emu::registry::SetDword(std::u16string(ServiceKey) + u"\\Enum\\0", u"X", 1);
    EXPECT_TRUE(emu::registry::DeleteKey(std::u16string(ServiceKey) + u"\\ENUM"));
    EXPECT_FALSE(emu::registry::KeyExists(std::u16string(ServiceKey) + u"\\Enum\\0"));
    EXPECT_TRUE(emu::registry::KeyExists(ServiceKey));
    EXPECT_FALSE(emu::registry::DeleteKey(std::u16string(ServiceKey) + u"\\Enum"));
}

TEST_F(HiveTest, MalformedPathsAreRejected) {
    // In turn: no leading backslash, a root other than Registry, an empty name in the middle and
    // an empty name at the end.
    for (const char16_t* path : {u"Registry\\Machine", u"\\Device\\Serial0", u"\\Registry\\\\Machine", u"\\Registry\\"}) {
        EXPECT_THROW(emu::registry::SetDword(path, u"X", 1), std::invalid_argument);
    }
}

TEST(HiveBootTest, EveryBootStartsFromAFreshHive) {
    {
        emu::Machine machine;
        emu::registry::SetDword(ServiceKey, u"RxFIFO", 4);
        EXPECT_EQ(emu::registry::GetDword(ServiceKey, u"RxFIFO"), 4u);
    }
    emu::Machine machine;
    EXPECT_FALSE(emu::registry::Get(ServiceKey, u"RxFIFO"));
    EXPECT_EQ(emu::registry::GetDword(ServiceKey, u"Start"), 3u);
}

}  // namespace
