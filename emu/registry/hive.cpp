/*
 * Keeps one registry tree for the process and gives two ways into it. The path functions from
 * CreateKey down to List take HiveLock themselves, turn a path into a key with WalkChecked, and
 * throw on a malformed path. Walk, WalkAbsolute, HiveRoot, InstallHive and the helpers that work
 * on a Key take no lock and report by status or null, so their callers hold HiveLock when the tree
 * is the installed one. HiveRoot ties the tree to the current boot and builds a fresh one when the
 * boot has changed.
 */
#include "emu/registry/hive.h"

#include <stdexcept>

#include "emu/registry/boot.h"
#include "emu/registry/key.h"
#include "emu/registry/upcase.h"

namespace emu::registry {
namespace {

// `lock` guards the other two fields. `root` is null until the first use; it is a nameless key
// whose subkey is "Registry".
struct HiveState {
    std::mutex lock;
    std::shared_ptr<Key> root;
    uint64_t boot = 0;  // the machine boot the hive belongs to
};

HiveState& State() {
    static HiveState state;
    return state;
}

// Used for exception messages only: each UTF-16 unit outside ASCII becomes one '?', so a surrogate
// pair gives two.
std::string Narrow(std::u16string_view text) {
    std::string narrow;
    for (char16_t c : text) narrow += c < 0x80 ? static_cast<char>(c) : '?';
    return narrow;
}

// The key of an absolute path for the C++ API, which treats a malformed path as a caller's bug.
WalkResult WalkChecked(std::u16string_view path, Create create, bool isVolatile = false) {
    // A key that is merely missing is no error here: STATUS_OBJECT_NAME_NOT_FOUND goes back to the
    // caller with a null key.
    WalkResult result = WalkAbsolute(path, create, isVolatile);
    if (result.status == STATUS_OBJECT_NAME_INVALID || result.status == STATUS_OBJECT_PATH_NOT_FOUND) {
        throw std::invalid_argument("not a registry key path: " + Narrow(path));
    }
    return result;
}

}  // namespace

// The mutex is not recursive: code that holds it must not call Get, Set, Reset or another function
// that locks it, or it deadlocks.
std::mutex& HiveLock() {
    return State().lock;
}

// Call with HiveLock held, since this may replace the tree. A root pointer kept across a boot goes
// stale, so fetch it again for each operation.
std::shared_ptr<Key> HiveRoot() {
    HiveState& state = State();
    if (state.root == nullptr || state.boot != CurrentBoot()) InstallHive(BuildFreshHive(FreshHiveOptions{}));
    return state.root;
}

void InstallHive(std::shared_ptr<Key> root) {
    HiveState& state = State();
    // Code that still holds keys of the old tree keeps them alive through shared_ptr; the mark is
    // how it learns that they are gone.
    if (state.root != nullptr) MarkDeleted(*state.root);
    state.root = std::move(root);
    // Without this stamp the next HiveRoot would take the new tree for one of an earlier boot and
    // replace it.
    state.boot = CurrentBoot();
}

std::shared_ptr<Key> NewNamespaceRoot() {
    auto root = std::make_shared<Key>();
    Walk(root, u"Registry\\Machine", Create::All, false);
    Walk(root, u"Registry\\User", Create::All, false);
    return root;
}

// Follows `path`, which has no leading backslash, one component at a time from `start`. An empty
// path gives `start` itself. Create::None makes nothing, Create::Last makes only the final
// component, and Create::All makes every missing one. `created` is true only when the final
// component is new.
WalkResult Walk(const std::shared_ptr<Key>& start, std::u16string_view path, Create create, bool isVolatile) {
    // Checking the start is enough: MarkDeleted flags whole subtrees, and RemoveSubkey unlinks
    // what it flags.
    if (start->deleted) return {STATUS_KEY_DELETED, nullptr};
    std::shared_ptr<Key> key = start;
    bool created = false;
    while (!path.empty()) {
        const size_t split = path.find(u'\\');
        const std::u16string_view name = path.substr(0, split);
        const bool last = split == std::u16string_view::npos;
        // Rejects an empty component and a trailing backslash: for "A\" the split is at 1 and the
        // size is 2, so nothing follows the separator.
        if (name.empty() || (!last && split + 1 == path.size())) return {STATUS_OBJECT_NAME_INVALID, nullptr};
        path = last ? std::u16string_view() : path.substr(split + 1);

        auto found = key->subkeys.find(Fold(name));
        if (found != key->subkeys.end()) {
            key = found->second;
            created = false;
            continue;
        }
        if (create == Create::None || (create == Create::Last && !last)) return {STATUS_OBJECT_NAME_NOT_FOUND, nullptr};
        bool childVolatile = isVolatile || key->isVolatile;
        // With Create::Last a stable key under a volatile one is refused, while Create::All
        // quietly makes the child volatile. Either way no stable key ends up below a volatile one,
        // which WriteKey relies on when it skips a volatile subtree.
        if (create == Create::Last && key->isVolatile && !isVolatile) return {STATUS_CHILD_MUST_BE_VOLATILE, nullptr};
        auto child = std::make_shared<Key>();
        child->name = name;
        child->isVolatile = childVolatile;
        key->subkeys.emplace(Fold(name), child);
        key = std::move(child);
        created = true;
    }
    return {STATUS_SUCCESS, key, created};
}

WalkResult WalkAbsolute(std::u16string_view path, Create create, bool isVolatile) {
    if (path.empty() || path[0] != u'\\') return {STATUS_OBJECT_NAME_INVALID, nullptr};
    path.remove_prefix(1);
    // Nothing outside "\Registry" is a key, and nothing may be created there.
    const std::u16string_view first = path.substr(0, path.find(u'\\'));
    if (Fold(first) != u"REGISTRY") {
        // "\" alone is a malformed name, while "\Device" is well formed but lies outside the
        // registry.
        return {first.empty() ? STATUS_OBJECT_NAME_INVALID : STATUS_OBJECT_PATH_NOT_FOUND, nullptr};
    }
    // "Registry" stays in the path because it is itself a subkey of the root.
    return Walk(HiveRoot(), path, create, isVolatile);
}

// The pointer refers into key.values, so adding or removing a value invalidates it.
StoredValue* FindValue(Key& key, std::u16string_view name) {
    const std::u16string folded = Fold(name);
    for (StoredValue& value : key.values) {
        if (value.name.size() == name.size() && Fold(value.name) == folded) return &value;
    }
    return nullptr;
}

void PutValue(Key& key, std::u16string_view name, ULONG type, std::vector<uint8_t> data) {
    if (StoredValue* value = FindValue(key, name)) {
        // Overwriting keeps the value's place in the list and the case of its first name.
        value->type = type;
        value->data = std::move(data);
        return;
    }
    key.values.push_back({std::u16string(name), type, std::move(data)});
}

bool RemoveValue(Key& key, std::u16string_view name) {
    StoredValue* value = FindValue(key, name);
    if (value == nullptr) return false;
    // Turns the pointer into an index for erase, which keeps the order of the remaining values.
    key.values.erase(key.values.begin() + (value - key.values.data()));
    return true;
}

void RemoveSubkey(Key& parent, std::u16string_view name) {
    auto found = parent.subkeys.find(Fold(name));
    if (found == parent.subkeys.end()) return;
    // Mark before erasing: the erase drops the map's reference and may destroy the key.
    MarkDeleted(*found->second);
    parent.subkeys.erase(found);
}

void MarkDeleted(Key& key) {
    key.deleted = true;
    for (auto& [folded, subkey] : key.subkeys) MarkDeleted(*subkey);
}

void Reset(const FreshHiveOptions& options) {
    std::lock_guard<std::mutex> guard(HiveLock());
    InstallHive(BuildFreshHive(options));
}

void CreateKey(std::u16string_view path, bool isVolatile) {
    std::lock_guard<std::mutex> guard(HiveLock());
    WalkChecked(path, Create::All, isVolatile);
}

bool KeyExists(std::u16string_view path) {
    std::lock_guard<std::mutex> guard(HiveLock());
    return WalkChecked(path, Create::None).key != nullptr;
}

bool DeleteKey(std::u16string_view path) {
    std::lock_guard<std::mutex> guard(HiveLock());
    const size_t split = path.rfind(u'\\');
    WalkResult parent = WalkChecked(path.substr(0, split), Create::None);
    // For "\Registry\User\.Default" the parent is "\Registry\User" and the name ".Default".
    // "\Registry" itself leaves an empty parent path, which throws.
    if (parent.key == nullptr || WalkChecked(path, Create::None).key == nullptr) return false;
    RemoveSubkey(*parent.key, path.substr(split + 1));
    return true;
}

void Set(std::u16string_view path, std::u16string_view name, ULONG type, std::vector<uint8_t> data) {
    std::lock_guard<std::mutex> guard(HiveLock());
    // The key cannot be null here: with Create::All a walk from the live root fails only on a bad
    // path, and WalkChecked throws for that.
    PutValue(*WalkChecked(path, Create::All).key, name, type, std::move(data));
}

void SetDword(std::u16string_view path, std::u16string_view name, uint32_t value) {
    Set(path, name, REG_DWORD, DwordBytes(value));
}

void SetString(std::u16string_view path, std::u16string_view name, std::u16string_view text) {
    Set(path, name, REG_SZ, StringBytes(text));
}

void SetBinary(std::u16string_view path, std::u16string_view name, std::vector<uint8_t> data) {
    Set(path, name, REG_BINARY, std::move(data));
}

void SetMultiString(std::u16string_view path, std::u16string_view name, const std::vector<std::u16string>& strings) {
    Set(path, name, REG_MULTI_SZ, MultiStringBytes(strings));
}

std::optional<Value> Get(std::u16string_view path, std::u16string_view name) {
    std::lock_guard<std::mutex> guard(HiveLock());
    WalkResult found = WalkChecked(path, Create::None);
    if (found.key == nullptr) return std::nullopt;
    const StoredValue* value = FindValue(*found.key, name);
    if (value == nullptr) return std::nullopt;
    // Copies the bytes while the lock is held, so GetDword and GetString can decode them without
    // it.
    return Value{value->type, value->data};
}

std::optional<uint32_t> GetDword(std::u16string_view path, std::u16string_view name) {
    std::optional<Value> value = Get(path, name);
    if (!value || value->type != REG_DWORD || value->data.size() != sizeof(uint32_t)) return std::nullopt;
    uint32_t number = 0;
    for (size_t i = 0; i < sizeof(number); i++) number |= static_cast<uint32_t>(value->data[i]) << (8 * i);
    return number;
}

std::optional<std::u16string> GetString(std::u16string_view path, std::u16string_view name) {
    std::optional<Value> value = Get(path, name);
    if (!value || (value->type != REG_SZ && value->type != REG_EXPAND_SZ)) return std::nullopt;
    std::u16string text;
    // Takes whole units only: an odd last byte is ignored, and text without a NUL is read to its
    // end.
    for (size_t i = 0; i + 1 < value->data.size(); i += 2) {
        const char16_t c = static_cast<char16_t>(value->data[i] | (value->data[i + 1] << 8));
        if (c == 0) break;
        text += c;
    }
    return text;
}

bool DeleteValue(std::u16string_view path, std::u16string_view name) {
    std::lock_guard<std::mutex> guard(HiveLock());
    WalkResult found = WalkChecked(path, Create::None);
    return found.key != nullptr && RemoveValue(*found.key, name);
}

std::optional<Listing> List(std::u16string_view path) {
    std::lock_guard<std::mutex> guard(HiveLock());
    WalkResult found = WalkChecked(path, Create::None);
    if (found.key == nullptr) return std::nullopt;
    Listing listing;
    // The map is keyed by folded name, which gives the order; the name listed is the one the key
    // was created with.
    for (const auto& [folded, subkey] : found.key->subkeys) listing.subkeys.push_back(subkey->name);
    for (const StoredValue& value : found.key->values) listing.values.push_back(value.name);
    return listing;
}

// 0x12345678 becomes 78 56 34 12.
std::vector<uint8_t> DwordBytes(uint32_t value) {
    return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
            static_cast<uint8_t>(value >> 24)};
}

std::vector<uint8_t> StringBytes(std::u16string_view text) {
    std::vector<uint8_t> data;
    data.reserve((text.size() + 1) * 2);
    for (char16_t c : text) {
        data.push_back(static_cast<uint8_t>(c));
        data.push_back(static_cast<uint8_t>(c >> 8));
    }
    data.insert(data.end(), {0, 0});
    return data;
}

// {"a", "b"} becomes 61 00 00 00 62 00 00 00 00 00; an empty list is just the closing 00 00.
std::vector<uint8_t> MultiStringBytes(const std::vector<std::u16string>& strings) {
    std::vector<uint8_t> data;
    for (const std::u16string& text : strings) {
        std::vector<uint8_t> bytes = StringBytes(text);
        data.insert(data.end(), bytes.begin(), bytes.end());
    }
    data.insert(data.end(), {0, 0});
    return data;
}

}  // namespace emu::registry
