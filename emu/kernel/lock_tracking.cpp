#include "emu/kernel/lock_tracking.h"

#include <algorithm>
#include <mutex>
#include <set>

#include "emu/kernel/describe.h"
#include "emu/verifier/verifier.h"

namespace emu::kernel {
namespace {

// Pairs of lock classes seen nested (outer, inner), and inversions already reported.
struct OrderGraph {
    std::mutex lock;
    std::set<std::pair<std::string, std::string>> nested;
    std::set<std::pair<std::string, std::string>> reported;
};

OrderGraph& Graph() {
    static OrderGraph graph;
    return graph;
}

// A lock's class: its verifier name; else, inside a pool block, the block's tag and size and the
// lock's offset in it (the same lock of every port is one class); else its address.
std::string LockClass(const void* lock) {
    std::string name = verifier::LockName(lock);
    if (!name.empty()) return name;
    uintptr_t start = 0;
    size_t size = 0;
    ULONG tag = 0;
    if (PoolBlockContaining(lock, &start, &size, &tag)) {
        return "the lock at offset " + std::to_string(reinterpret_cast<uintptr_t>(lock) - start) + " of a " +
               std::to_string(size) + "-byte pool block tagged " + TagText(tag);
    }
    return "the lock at " + Hex(lock);
}

const std::string& ClassOf(HeldLock& held) {
    if (held.lockClass.empty()) held.lockClass = LockClass(held.lock);
    return held.lockClass;
}

void CheckOrder(const std::string& outer, const std::string& inner, CallSite site) {
    OrderGraph& g = Graph();
    std::lock_guard<std::mutex> guard(g.lock);
    g.nested.insert({outer, inner});
    if (g.nested.count({inner, outer}) == 0) return;
    auto pair = std::minmax(outer, inner);
    if (!g.reported.insert({pair.first, pair.second}).second) return;
    verifier::Report("LockOrderInversion",
                     inner + " taken while holding " + outer + ", and earlier the other way round", site.Text());
}

}  // namespace

HeldLock* FindHeld(EmuThread& self, const void* lock) {
    for (HeldLock& h : self.held) {
        if (h.lock == lock) return &h;
    }
    return nullptr;
}

void NoteAcquired(EmuThread& self, const void* lock, LockKind kind, CallSite site) {
    HeldLock acquired{lock, kind, 1, {}};
    for (HeldLock& h : self.held) {
        const std::string& inner = ClassOf(acquired);
        const std::string& outer = ClassOf(h);
        if (outer != inner) CheckOrder(outer, inner, site);
    }
    self.held.push_back(std::move(acquired));
}

bool NoteReleased(EmuThread& self, const void* lock) {
    auto it = std::find_if(self.held.begin(), self.held.end(), [&](const HeldLock& h) { return h.lock == lock; });
    if (it == self.held.end()) return false;
    self.held.erase(it);
    return true;
}

std::vector<const void*> HeldSpinLocks(const EmuThread& self) {
    std::vector<const void*> locks;
    for (const HeldLock& h : self.held) {
        if (h.kind == LockKind::SpinLock) locks.push_back(h.lock);
    }
    return locks;
}

void ForgetLockOrders() {
    OrderGraph& g = Graph();
    std::lock_guard<std::mutex> guard(g.lock);
    g.nested.clear();
    g.reported.clear();
}

std::string DescribeLock(const void* lock, LockKind kind) {
    std::string text = std::string(kind == LockKind::SpinLock ? "spin lock " : "fast mutex ") + Hex(lock);
    std::string name = verifier::LockName(lock);
    return name.empty() ? text : text + " (" + name + ")";
}

}  // namespace emu::kernel
