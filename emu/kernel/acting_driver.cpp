/*
 * Tells on behalf of which driver the current code runs: first from a thread-local value that
 * ActingFor scopes set, then from a table of system threads. Setting a timer or inserting a DPC is
 * noted under the driver doing it, so that the routine run later can be traced to that driver and
 * its timers and DPCs listed. The tables belong to one machine and are reached through Current,
 * with the lock held.
 */
#include "emu/kernel/acting_driver.h"

#include <mutex>
#include <unordered_map>

#include "emu/kernel/core.h"

namespace emu::kernel {
namespace {

thread_local Acting tlsActing;

// What outlives the call that made it: system threads and timer DPCs, for the machine booted
// last (a new machine starts with none).
struct Lasting {
    std::mutex lock;
    uint64_t generation = 0;
    std::unordered_map<const void*, Acting> threads;
    std::unordered_map<const void*, Acting> dpcRoutines;
    std::unordered_map<const KTIMER*, std::pair<const DRIVER_OBJECT*, const KDPC*>> timers;
    std::unordered_map<const KDPC*, const DRIVER_OBJECT*> insertedDpcs;
};

// With Lasting::lock held.
Lasting& Current(Lasting& lasting) {
    uint64_t generation = TheCore().generation;
    // A new machine may use the same addresses again, so old entries are dropped before any
    // lookup.
    if (lasting.generation != generation) {
        lasting.threads.clear();
        lasting.dpcRoutines.clear();
        lasting.timers.clear();
        lasting.insertedDpcs.clear();
        lasting.generation = generation;
    }
    return lasting;
}

Lasting& Shared() {
    static Lasting lasting;
    return lasting;
}

}  // namespace

Acting ActingNow() {
    // An ActingFor scope wins over the thread's own entry, and without a core there is no system
    // thread to ask for.
    if (tlsActing.driver != nullptr || !CoreExists()) return tlsActing;
    SystemThread* thread = Self("ActingNow").system;
    if (thread == nullptr) return tlsActing;
    Lasting& lasting = Shared();
    std::lock_guard<std::mutex> guard(lasting.lock);
    auto& threads = Current(lasting).threads;
    auto it = threads.find(thread);
    return it == threads.end() ? Acting{} : it->second;
}

// Scopes nest: each restores what it found, so they must end in reverse order on the thread that
// made them.
ActingFor::ActingFor(Acting acting) : previous_(tlsActing) { tlsActing = acting; }

ActingFor::~ActingFor() { tlsActing = previous_; }

void ThreadRunsFor(const void* thread, Acting acting) {
    // Nothing to note: a thread without an entry already reads as empty.
    if (acting.driver == nullptr) return;
    Lasting& lasting = Shared();
    std::lock_guard<std::mutex> guard(lasting.lock);
    Current(lasting).threads[thread] = acting;
}

void NoteTimerSet(const KTIMER* timer, const KDPC* dpc) {
    // Called before the lock is taken, because ActingNow may lock the same mutex, which is not
    // recursive.
    Acting acting = ActingNow();
    Lasting& lasting = Shared();
    std::lock_guard<std::mutex> guard(lasting.lock);
    Lasting& now = Current(lasting);
    if (acting.driver == nullptr) {
        // The timer was set again by code of no known driver, so the driver that set it before no
        // longer answers for it.
        now.timers.erase(timer);
        return;
    }
    now.timers[timer] = {acting.driver, dpc};
    // One routine serves the DPCs of every device of a driver: only the driver is known.
    if (dpc != nullptr) now.dpcRoutines[reinterpret_cast<const void*>(dpc->DeferredRoutine)] = Acting{acting.driver, nullptr};
}

void NoteDpcInserted(const KDPC* dpc) {
    Acting acting = ActingNow();
    if (acting.driver == nullptr) return;
    Lasting& lasting = Shared();
    std::lock_guard<std::mutex> guard(lasting.lock);
    Lasting& now = Current(lasting);
    // The latest inserter replaces an earlier one. The entry stays after the DPC has run, so it
    // tells who inserted it and not whether it is still queued.
    now.insertedDpcs[dpc] = acting.driver;
    now.dpcRoutines[reinterpret_cast<const void*>(dpc->DeferredRoutine)] = Acting{acting.driver, nullptr};
}

std::vector<const KDPC*> DpcsInsertedBy(const DRIVER_OBJECT* driver) {
    Lasting& lasting = Shared();
    std::lock_guard<std::mutex> guard(lasting.lock);
    std::vector<const KDPC*> inserted;
    for (const auto& [dpc, by] : Current(lasting).insertedDpcs) {
        if (by == driver) inserted.push_back(dpc);
    }
    return inserted;
}

Acting DpcRoutineActing(const void* routine) {
    Lasting& lasting = Shared();
    std::lock_guard<std::mutex> guard(lasting.lock);
    auto& routines = Current(lasting).dpcRoutines;
    auto it = routines.find(routine);
    return it == routines.end() ? Acting{} : it->second;
}

std::vector<ArmedTimer> TimersSetBy(const DRIVER_OBJECT* driver) {
    Lasting& lasting = Shared();
    std::lock_guard<std::mutex> guard(lasting.lock);
    std::vector<ArmedTimer> armed;
    for (const auto& [timer, setBy] : Current(lasting).timers) {
        // The DPC is null for a timer set without one.
        if (setBy.first == driver) armed.push_back({timer, setBy.second});
    }
    return armed;
}

}  // namespace emu::kernel
