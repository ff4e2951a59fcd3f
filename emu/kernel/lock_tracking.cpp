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
    std::set<std::pair<LockClass, LockClass>> nested;
    std::set<std::pair<LockClass, LockClass>> reported;
};

OrderGraph& Graph() {
    static OrderGraph graph;
    return graph;
}

LockClass ClassOfLock(const void* lock) {
    LockClass c;
    if (uint32_t name = verifier::LockNameId(lock)) {
        c.kind = LockClass::Named;
        c.tagOrName = name;
        return c;
    }
    uintptr_t start = 0;
    size_t size = 0;
    ULONG tag = 0;
    if (PoolBlockContaining(lock, &start, &size, &tag)) {
        c.kind = LockClass::Pooled;
        c.tagOrName = tag;
        c.offset = reinterpret_cast<uintptr_t>(lock) - start;
        c.size = size;
        return c;
    }
    c.kind = LockClass::Address;
    c.offset = reinterpret_cast<uintptr_t>(lock);
    return c;
}

std::string ClassText(const LockClass& c) {
    switch (c.kind) {
        case LockClass::Named: return verifier::NamedLock(c.tagOrName);
        case LockClass::Pooled:
            return "the lock at offset " + std::to_string(c.offset) + " of a " + std::to_string(c.size) +
                   "-byte pool block tagged " + TagText(c.tagOrName);
        default: return "the lock at " + Hex(reinterpret_cast<const void*>(static_cast<uintptr_t>(c.offset)));
    }
}

// A lock taken again and again (a register lock per byte) is classed from the thread's own
// memory of it, without the pool's and the verifier's shared locks.
LockClass KnownClassOf(EmuThread& self, const void* lock) {
    const uint64_t poolEpoch = PoolEpoch();
    const uint64_t namesVersion = verifier::LockNamesVersion();
    auto& slot = self.knownClasses[(reinterpret_cast<uintptr_t>(lock) >> 3) % self.knownClasses.size()];
    if (slot.lock != lock || slot.poolEpoch != poolEpoch || slot.namesVersion != namesVersion) {
        slot = {lock, poolEpoch, namesVersion, ClassOfLock(lock)};
    }
    return slot.lockClass;
}

const LockClass& ClassOf(EmuThread& self, HeldLock& held) {
    if (held.lockClass.kind == LockClass::Unknown) held.lockClass = KnownClassOf(self, held.lock);
    return held.lockClass;
}

void CheckOrder(EmuThread& self, const LockClass& outer, const LockClass& inner, CallSite site) {
    const std::pair<LockClass, LockClass> pair{outer, inner};
    if (std::find(self.notedOrders.begin(), self.notedOrders.end(), pair) != self.notedOrders.end()) return;
    self.notedOrders.push_back(pair);
    OrderGraph& g = Graph();
    std::unique_lock<std::mutex> guard(g.lock);
    g.nested.insert(pair);
    if (g.nested.count({inner, outer}) == 0) return;
    auto ordered = std::minmax(outer, inner);
    if (!g.reported.insert({ordered.first, ordered.second}).second) return;
    guard.unlock();
    verifier::Report("LockOrderInversion",
                     ClassText(inner) + " taken while holding " + ClassText(outer) + ", and earlier the other way round",
                     site.Text());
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
        const LockClass& inner = ClassOf(self, acquired);
        const LockClass& outer = ClassOf(self, h);
        if (outer != inner) CheckOrder(self, outer, inner, site);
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
