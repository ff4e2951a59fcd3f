// The hive's tree of keys, shared by the C++ API, the Zw and Rtl routines and persistence.
// Every access to any Key goes under HiveLock(); keys handed out through handles stay alive,
// marked deleted, when the hive drops them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "emu/registry/hive.h"
#include "platform/kernel.h"

namespace emu::registry {

struct StoredValue {
    std::u16string name;  // as written; the empty name is the key's default value
    ULONG type;
    std::vector<uint8_t> data;
};

struct Key {
    std::u16string name;      // as created
    bool isVolatile = false;  // volatile keys vanish with the machine: never saved to a file
    bool deleted = false;
    std::map<std::u16string, std::shared_ptr<Key>> subkeys;  // by folded name
    std::vector<StoredValue> values;                          // in the order they were created
};

std::mutex& HiveLock();

// The namespace root of the current machine's hive; its one child is "Registry". With
// HiveLock() held.
std::shared_ptr<Key> HiveRoot();
// Makes `root` the current hive; the keys of the one it replaces read as deleted.
void InstallHive(std::shared_ptr<Key> root);
// A new tree holding what Reset describes.
std::shared_ptr<Key> BuildFreshHive(const FreshHiveOptions& options);
std::shared_ptr<Key> NewNamespaceRoot();
// The keys every boot starts with afresh: the volatile "\Registry\Machine\HARDWARE" tree.
void AddVolatileKeys(const std::shared_ptr<Key>& namespaceRoot);

enum class Create {
    None,  // every key must exist
    Last,  // the last key may be made, as ZwCreateKey does; a volatile parent wants a volatile child
    All,   // every missing key is made; under a volatile parent the new keys are volatile
};

struct WalkResult {
    NTSTATUS status;            // STATUS_OBJECT_NAME_INVALID, _NOT_FOUND, STATUS_KEY_DELETED ...
    std::shared_ptr<Key> key;
    bool created = false;       // the last key was made by this walk
};

// Walks `path` (components separated by '\', none empty) down from `start`.
WalkResult Walk(const std::shared_ptr<Key>& start, std::u16string_view path, Create create, bool isVolatile);
// Walks an absolute path ("\Registry\...") from the namespace root of the current hive.
WalkResult WalkAbsolute(std::u16string_view path, Create create, bool isVolatile);

StoredValue* FindValue(Key& key, std::u16string_view name);
void PutValue(Key& key, std::u16string_view name, ULONG type, std::vector<uint8_t> data);
bool RemoveValue(Key& key, std::u16string_view name);
// Removes a key from its parent and marks it and everything below it deleted.
void RemoveSubkey(Key& parent, std::u16string_view name);
void MarkDeleted(Key& key);

}  // namespace emu::registry

namespace emu::registry {

// Key handles in the machine's handle table (emu/kernel/handles.h).
HANDLE NewKeyHandle(std::shared_ptr<Key> key);
// The key behind a handle; null when the handle is not an open key handle.
std::shared_ptr<Key> KeyOfHandle(HANDLE handle);

}  // namespace emu::registry
