#include "emu/kernel/handles.h"

#include <map>
#include <mutex>

namespace emu::handles {
namespace {

struct Entry {
    Kind kind;
    std::shared_ptr<void> object;
};

struct Table {
    std::mutex lock;
    std::map<ULONG_PTR, Entry> entries;
    ULONG_PTR next = 0x100;
};

Table& Shared() {
    static Table table;
    return table;
}

}  // namespace

HANDLE Insert(Kind kind, std::shared_ptr<void> object) {
    Table& t = Shared();
    std::lock_guard<std::mutex> guard(t.lock);
    ULONG_PTR value = t.next;
    t.next += 4;  // handles are multiples of four, as on Windows
    t.entries.emplace(value, Entry{kind, std::move(object)});
    return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<void> Lookup(HANDLE handle, Kind kind) {
    Table& t = Shared();
    std::lock_guard<std::mutex> guard(t.lock);
    auto it = t.entries.find(reinterpret_cast<ULONG_PTR>(handle));
    if (it == t.entries.end() || it->second.kind != kind) return nullptr;
    return it->second.object;
}

bool Close(HANDLE handle) {
    std::shared_ptr<void> released;  // destroyed outside the table's lock
    Table& t = Shared();
    std::lock_guard<std::mutex> guard(t.lock);
    auto it = t.entries.find(reinterpret_cast<ULONG_PTR>(handle));
    if (it == t.entries.end()) return false;
    released = std::move(it->second.object);
    t.entries.erase(it);
    return true;
}

size_t OpenCount(Kind kind) {
    Table& t = Shared();
    std::lock_guard<std::mutex> guard(t.lock);
    size_t count = 0;
    for (const auto& [value, entry] : t.entries) count += entry.kind == kind ? 1 : 0;
    return count;
}

}  // namespace emu::handles

extern "C" NTSTATUS NTAPI ZwClose(HANDLE Handle) {
    return emu::handles::Close(Handle) ? STATUS_SUCCESS : STATUS_INVALID_HANDLE;
}
