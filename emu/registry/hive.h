// The emulated registry as tests, the machine and the comx tool see it: one hive of keys and
// typed values per machine, with the raw bytes of every value kept exactly as written.
//
// Paths are absolute ("\Registry\Machine\System\..."), names are compared case-insensitively
// and keep the case they were created with. The hive starts fresh (see Reset) when a new
// machine boots: whatever was loaded or written before that boot is gone.
// A malformed path (not under "\Registry", or with an empty component) throws
// std::invalid_argument.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/kernel.h"

namespace emu::registry {

struct Value {
    ULONG type;
    std::vector<uint8_t> data;
    bool operator==(const Value&) const = default;
};

// What the fresh hive of a machine is built from.
struct FreshHiveOptions {
    std::u16string service = u"comx";        // the driver's service key name
    std::u16string currentVersion = u"5.1";  // "CurrentVersion" of Windows NT
};

// Replaces the current hive with the one a freshly installed Windows has for this driver
// (what every boot starts with, for the default options):
// - "\Registry\Machine\System\CurrentControlSet\Services\<service>", with the values the
//   driver's installation writes (Type 1, Start 3, ErrorControl 1, ImagePath);
// - "\Registry\Machine\Software\Microsoft\Windows NT\CurrentVersion" with "CurrentVersion";
// - "\Registry\Machine\System\CurrentControlSet\Control\COM Name Arbiter" with a "ComDB" of
//   32 zero bytes (no COM number taken);
// - the volatile "\Registry\Machine\HARDWARE" with an empty "DEVICEMAP\SERIALCOMM";
// - "\Registry\User\.Default".
void Reset(const FreshHiveOptions& options = {});

// Creates a key and any missing key above it; keys made under a volatile key are volatile.
void CreateKey(std::u16string_view path, bool isVolatile = false);
bool KeyExists(std::u16string_view path);
// Deletes a key with everything below it; false when it does not exist. Open handles to it
// see STATUS_KEY_DELETED.
bool DeleteKey(std::u16string_view path);

// Writes a value, creating the key path when missing.
void Set(std::u16string_view path, std::u16string_view name, ULONG type, std::vector<uint8_t> data);
void SetDword(std::u16string_view path, std::u16string_view name, uint32_t value);
void SetString(std::u16string_view path, std::u16string_view name, std::u16string_view text);  // REG_SZ
void SetBinary(std::u16string_view path, std::u16string_view name, std::vector<uint8_t> data);
void SetMultiString(std::u16string_view path, std::u16string_view name, const std::vector<std::u16string>& strings);

// A value's type and bytes; nothing when the key or the value does not exist.
std::optional<Value> Get(std::u16string_view path, std::u16string_view name);
// The number of a REG_DWORD value of 4 bytes; nothing for any other value.
std::optional<uint32_t> GetDword(std::u16string_view path, std::u16string_view name);
// The text of a REG_SZ or REG_EXPAND_SZ value up to its first NUL; nothing for other types.
std::optional<std::u16string> GetString(std::u16string_view path, std::u16string_view name);
bool DeleteValue(std::u16string_view path, std::u16string_view name);

struct Listing {
    std::vector<std::u16string> subkeys;  // ordered by name, case-insensitively
    std::vector<std::u16string> values;   // in the order they were created
};
std::optional<Listing> List(std::u16string_view path);

// The bytes of the published forms: a little-endian DWORD; text and its NUL; each string and
// its NUL, then one more NUL.
std::vector<uint8_t> DwordBytes(uint32_t value);
std::vector<uint8_t> StringBytes(std::u16string_view text);
std::vector<uint8_t> MultiStringBytes(const std::vector<std::u16string>& strings);

}  // namespace emu::registry
