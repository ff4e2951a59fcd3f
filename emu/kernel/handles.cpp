/*
 * Maps handle values to shared objects, each entry marked with its kind, the driver that was
 * acting when it was opened and the machine's generation. Insert adds an entry, Lookup lends out a
 * shared reference and Close drops the table's own. CheckLeftOpen uses the driver and generation
 * marks to report what a driver failed to close. The table is static and outlives each machine,
 * and one mutex guards it.
 */
#include "emu/kernel/handles.h"

#include <map>
#include <mutex>
#include <vector>

#include "emu/kernel/acting_driver.h"
#include "emu/kernel/core.h"
#include "emu/kernel/describe.h"
#include "emu/verifier/verifier.h"

namespace emu::handles {
namespace {

struct Entry {
    Kind kind;
    std::shared_ptr<void> object;
    std::string what;
    const void* driver;   // the driver that opened it; null for the machine or a test
    uint64_t generation;  // the machine it was opened on: a handle outlives no machine's checks
};

struct Table {
    std::mutex lock;
    std::map<ULONG_PTR, Entry> entries;
    // Starting above zero keeps a null HANDLE from being handed out first; the values then run
    // 0x100, 0x104, 0x108.
    ULONG_PTR next = 0x100;
};

Table& Shared() {
    static Table table;
    return table;
}

const char* KindName(Kind kind) { return kind == Kind::Key ? "registry key" : "thread"; }

}  // namespace

HANDLE Insert(Kind kind, std::shared_ptr<void> object, std::string what) {
    kernel::Acting acting = kernel::ActingNow();
    if (kind == Kind::Thread) {
        kernel::ThreadRunsFor(object.get(), acting);
        // The cast relies on callers passing a SystemThread for Kind::Thread.
        if (what.empty()) what = static_cast<const kernel::SystemThread*>(object.get())->thread.name;
    }
    uint64_t generation = kernel::TheCore().generation;
    Table& t = Shared();
    std::lock_guard<std::mutex> guard(t.lock);
    ULONG_PTR value = t.next;
    t.next += 4;  // handles are multiples of four, as on Windows
    t.entries.emplace(value, Entry{kind, std::move(object), std::move(what), acting.driver, generation});
    return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<void> Lookup(HANDLE handle, Kind kind) {
    Table& t = Shared();
    std::lock_guard<std::mutex> guard(t.lock);
    auto it = t.entries.find(reinterpret_cast<ULONG_PTR>(handle));
    if (it == t.entries.end() || it->second.kind != kind) return nullptr;
    // The copy keeps the object alive for the caller even if another thread closes the handle
    // meanwhile.
    return it->second.object;
}

bool Close(HANDLE handle) {
    // Declared before the guard because locals are destroyed in reverse order: the mutex is
    // released first, then the object, whose destructor may thus use this table.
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

size_t CheckLeftOpen(const void* driver, const char* when) {
    uint64_t generation = kernel::TheCore().generation;
    // Texts are gathered under the lock and reported after it is released, so Report does not run
    // with the table locked.
    std::vector<std::string> open;
    {
        Table& t = Shared();
        std::lock_guard<std::mutex> guard(t.lock);
        for (const auto& [value, entry] : t.entries) {
            // Entries from earlier machines stay in the table, and a new DRIVER_OBJECT may get an
            // old one's address; the generation tells them apart.
            if (entry.driver != driver || entry.generation != generation) continue;
            std::string text = std::string(KindName(entry.kind)) + " handle " +
                               kernel::Hex(reinterpret_cast<const void*>(value));
            if (!entry.what.empty()) text += " (" + entry.what + ")";
            open.push_back(std::move(text));
        }
    }
    for (const std::string& handle : open) verifier::Report("HandleNotClosed", handle, std::string("still open at ") + when);
    return open.size();
}

}  // namespace emu::handles

extern "C" NTSTATUS NTAPI ZwClose(HANDLE Handle) {
    return emu::handles::Close(Handle) ? STATUS_SUCCESS : STATUS_INVALID_HANDLE;
}
