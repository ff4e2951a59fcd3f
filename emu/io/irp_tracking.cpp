/*
 * Keeps a record for each tracked IRP address under one lock per machine and checks sends,
 * completions and frees against it. A send is bracketed by BeginCall and EndCall; a completion
 * runs from BeginCompletion through PassLocation to Stop or EndCompletion. An IRP may complete
 * while its dispatch call still runs, so each side leaves notes in the record for the other.
 * Sends, resets and completions take a new epoch, by which an older completion learns that it has
 * lost the IRP.
 */
#include "emu/io/irp_tracking.h"

#include <mutex>
#include <unordered_map>
#include <utility>

#include "emu/io/counted_string.h"
#include "emu/io/io_checks.h"
#include "emu/io/per_machine.h"
#include "emu/verifier/verifier.h"

namespace emu::io::irps {
namespace {

// BeginCall moves an IRP to InDriver and Restart to Idle from whatever state it was in.
// BeginCompletion leads to Completing, which ends as Stopped or Completed unless another epoch
// takes over.
enum class State {
    Idle,        // allocated or reused, not sent
    InDriver,    // sent, not completed
    Completing,  // completion routines running
    Stopped,     // a completion routine kept it (STATUS_MORE_PROCESSING_REQUIRED)
    Completed,
};

// A dispatch call that has not returned yet. One location can have several when the IRP is sent
// again before the first call returns, so EndCall finds its own by id.
struct Call {
    uint64_t id;
    CCHAR location;
    bool passed = false;  // completion has passed the location while the call still ran
    bool marked = false;  // and found it marked pending
};

// A dispatch routine returned STATUS_PENDING for a location completion has not passed yet.
struct PendingReturn {
    bool expected = false;
    PDRIVER_DISPATCH routine = nullptr;
};

struct Record {
    State state = State::Idle;
    // Irps::epochs as it was at the last send, reset or start of completion.
    uint64_t epoch = 0;
    bool fromPool = false;
    kernel::Acting owner;
    bool leakReported = false;
    const DRIVER_OBJECT* stopper = nullptr;  // whose routine stopped its completion
    std::vector<Call> calls;
    std::vector<const DEVICE_OBJECT*> holders;  // by location: whose dispatch took it there
    std::vector<PendingReturn> pendingReturns;  // by location
    std::function<void(PIRP)> finish;
};

struct Irps {
    std::mutex lock;
    std::unordered_map<PIRP, Record> records;
    // Shared by the records and never set back, so a new IRP at a freed one's address cannot
    // repeat an epoch that an old completion still holds.
    uint64_t epochs = 0;
    uint64_t calls = 0;
};

Irps& All() { return PerMachine<Irps>(); }

template <typename T>
T& At(std::vector<T>& byLocation, CCHAR location) {
    // Through unsigned char, so that a negative CCHAR does not become a huge index: -1 gives 255.
    // The vector grows on demand, and a location not seen before reads as null or not expected.
    size_t index = static_cast<size_t>(static_cast<unsigned char>(location));
    if (byLocation.size() <= index) byLocation.resize(index + 1);
    return byLocation[index];
}

// Makes a completion still under way see the IRP as taken, and lets older dispatch calls return
// without a check, since their ids are gone. Owner, pool flag and finisher are left to the caller:
// Reset keeps them, Track sets them.
void Restart(Irps& irps, Record& record) {
    record.state = State::Idle;
    record.epoch = ++irps.epochs;
    record.calls.clear();
    record.holders.clear();
    record.pendingReturns.clear();
}

// Completing does not count, because a completion routine may free or reuse the IRP it was called
// for.
bool StillInDriver(const Record& record) { return record.state == State::InDriver; }

std::string DriverText(const DRIVER_OBJECT* driver) { return "driver " + Narrow(View(&driver->DriverName)); }

// The holder of the current location is another driver than `caller`, which holds a location
// above it or allocated the IRP: `caller` passed the IRP down and may no longer complete it.
bool PassedDownBy(Record& record, const IRP* irp, const DRIVER_OBJECT* caller) {
    const DEVICE_OBJECT* holder = At(record.holders, irp->CurrentLocation);
    // Null when no dispatch call took the location or completion has already passed it.
    if (holder == nullptr || holder->DriverObject == caller) return false;
    // The allocating driver need not hold a location of its own, so the search below could miss
    // it.
    if (record.owner.driver == caller) return true;
    // Locations count down as the IRP goes down: with the current one at 1, the drivers above are
    // found at 2 and up.
    for (size_t above = static_cast<size_t>(irp->CurrentLocation) + 1; above < record.holders.size(); ++above) {
        if (record.holders[above] != nullptr && record.holders[above]->DriverObject == caller) return true;
    }
    return false;
}

// The IRP may not complete now: says why, or "" when it may.
std::string RefusedCompletion(Record& record, const IRP* irp, const DRIVER_OBJECT* caller, const char** rule) {
    *rule = "IrpCompletedTwice";
    switch (record.state) {
        case State::Completed: return IrpText(irp);
        case State::Stopped:
            // Only the driver whose routine stopped it may complete it, once, from its own location.
            if (irp->CurrentLocation > irp->StackCount) {
                return IrpText(irp) + ", stopped with STATUS_MORE_PROCESSING_REQUIRED above its last stack location";
            }
            // With either driver unknown there is nothing to compare, and the completion is let
            // through.
            if (caller != nullptr && record.stopper != nullptr && caller != record.stopper) {
                return IrpText(irp) + ", stopped by " + DriverText(record.stopper) + ", completed by " + DriverText(caller);
            }
            return "";
        case State::InDriver:
            if (caller == nullptr || !PassedDownBy(record, irp, caller)) return "";
            *rule = "IrpCompletedByUpperDriver";
            return IrpText(irp) + ", passed down by " + DriverText(caller) + ", held by " +
                   DeviceText(At(record.holders, irp->CurrentLocation));
        case State::Idle:
        // A second completion begun while routines run is not refused here. It takes a new epoch,
        // so the first one is reported when it reaches EndCompletion.
        case State::Completing: return "";
    }
    return "";
}

// The pool IRPs `match` selects to report (it marks them reported).
template <typename Match>
std::vector<PIRP> Unfreed(Match match) {
    Irps& irps = All();
    std::lock_guard<std::mutex> guard(irps.lock);
    std::vector<PIRP> unfreed;
    for (auto& [irp, record] : irps.records) {
        // The predicate runs with the lock held, so it must not call the functions below. It sees
        // pool IRPs only, as the flag is tested first.
        if (record.fromPool && match(irp, record)) unfreed.push_back(irp);
    }
    return unfreed;
}

}  // namespace

void Track(PIRP irp, bool fromPool, kernel::Acting owner) {
    Irps& irps = All();
    std::lock_guard<std::mutex> guard(irps.lock);
    Record& record = irps.records[irp];
    Restart(irps, record);
    // Once true it stays true: a pool IRP laid out again with IoInitializeIrp still has to go back
    // to pool. Only erasing the record clears it.
    record.fromPool = record.fromPool || fromPool;
    record.owner = owner;
    record.leakReported = false;
    record.finish = nullptr;
}

kernel::Acting Owner(PIRP irp) {
    Irps& irps = All();
    std::lock_guard<std::mutex> guard(irps.lock);
    auto it = irps.records.find(irp);
    return it == irps.records.end() ? kernel::Acting{} : it->second.owner;
}

void Forget(PIRP irp) {
    Irps& irps = All();
    std::lock_guard<std::mutex> guard(irps.lock);
    irps.records.erase(irp);
}

void SetFinisher(PIRP irp, std::function<void(PIRP)> finish) {
    Irps& irps = All();
    std::lock_guard<std::mutex> guard(irps.lock);
    // Must come after Track, which drops any finisher. An IRP without a record gets one here.
    irps.records[irp].finish = std::move(finish);
}

bool Release(PIRP irp, const kernel::CallSite& where) {
    Irps& irps = All();
    std::lock_guard<std::mutex> guard(irps.lock);
    auto it = irps.records.find(irp);
    if (it == irps.records.end()) return true;
    if (StillInDriver(it->second)) verifier::Report("IrpFreedInUse", IrpText(irp), where.Text());
    // Read before the erase destroys the record.
    bool fromPool = it->second.fromPool;
    irps.records.erase(it);
    return fromPool;
}

void Reset(PIRP irp, const kernel::CallSite& where) {
    Irps& irps = All();
    std::lock_guard<std::mutex> guard(irps.lock);
    Record& record = irps.records[irp];
    if (StillInDriver(record)) verifier::Report("IrpReusedInUse", IrpText(irp), where.Text());
    Restart(irps, record);
}

uint64_t BeginCall(PIRP irp, CCHAR location, const DEVICE_OBJECT* device) {
    Irps& irps = All();
    std::lock_guard<std::mutex> guard(irps.lock);
    Record& record = irps.records[irp];
    record.state = State::InDriver;
    // A completion routine may send the IRP again; the new epoch tells the completion that called
    // it to leave the IRP alone.
    record.epoch = ++irps.epochs;
    At(record.holders, location) = device;
    // Drops what an earlier send through this location left behind.
    At(record.pendingReturns, location).expected = false;
    uint64_t id = ++irps.calls;
    record.calls.push_back(Call{id, location});
    return id;
}

void EndCall(PIRP irp, uint64_t call, CCHAR location, NTSTATUS status, PDRIVER_DISPATCH routine) {
    Irps& irps = All();
    std::lock_guard<std::mutex> guard(irps.lock);
    auto it = irps.records.find(irp);
    // The IRP can be freed before its dispatch call returns.
    if (it == irps.records.end()) return;
    Record& record = it->second;
    for (auto c = record.calls.begin(); c != record.calls.end(); ++c) {
        if (c->id != call) continue;
        // Copied, since the erase below ends the element's life.
        Call ended = *c;
        record.calls.erase(c);
        if (status != STATUS_PENDING) return;
        // Whichever comes second makes the check. If completion has not passed the location,
        // PassLocation will find this expectation; if it has, it left the mark it saw in the call.
        if (!ended.passed) {
            PendingReturn& pending = At(record.pendingReturns, location);
            pending.expected = true;
            pending.routine = routine;
        } else if (!ended.marked) {
            verifier::Report("PendingWithoutMark", IrpText(irp), RoutineText(reinterpret_cast<const void*>(routine)));
        }
        return;
    }
}

bool BeginCompletion(PIRP irp, const kernel::CallSite& where, uint64_t* epoch) {
    // Asked before the lock is taken, since ActingNow may take a lock of its own.
    const DRIVER_OBJECT* caller = kernel::ActingNow().driver;
    Irps& irps = All();
    std::lock_guard<std::mutex> guard(irps.lock);
    Record& record = irps.records[irp];
    const char* rule;
    std::string refused = RefusedCompletion(record, irp, caller, &rule);
    if (!refused.empty()) {
        verifier::Report(rule, refused, where.Text());
        return false;
    }
    record.state = State::Completing;
    // Handed to the caller, which shows it again to Holding, Stop and EndCompletion to prove that
    // the IRP is still its own.
    record.epoch = ++irps.epochs;
    *epoch = record.epoch;
    return true;
}

void PassLocation(PIRP irp, CCHAR location, bool marked) {
    Irps& irps = All();
    std::lock_guard<std::mutex> guard(irps.lock);
    auto it = irps.records.find(irp);
    if (it == irps.records.end()) return;
    Record& record = it->second;
    for (Call& call : record.calls) {
        // A call passed earlier keeps the mark it was passed with: if location 2 was marked on the
        // first pass and not on the second, the first call still counts as marked.
        if (call.location != location || call.passed) continue;
        call.passed = true;
        call.marked = marked;
    }
    // From here on the location's device no longer counts as holding the IRP, for PassedDownBy or
    // TakePendingOn.
    At(record.holders, location) = nullptr;
    PendingReturn& pending = At(record.pendingReturns, location);
    // Covers dispatch calls that have already returned; those still running were noted in the loop
    // above and are checked by EndCall.
    if (pending.expected && !marked) verifier::Report("PendingWithoutMark", IrpText(irp), RoutineText(reinterpret_cast<const void*>(pending.routine)));
    pending.expected = false;
}

Hold Holding(PIRP irp, uint64_t epoch) {
    Irps& irps = All();
    std::lock_guard<std::mutex> guard(irps.lock);
    auto it = irps.records.find(irp);
    if (it == irps.records.end()) return Hold::Freed;
    return it->second.epoch == epoch ? Hold::Owned : Hold::Taken;
}

void Stop(PIRP irp, uint64_t epoch, const DRIVER_OBJECT* stopper) {
    Irps& irps = All();
    std::lock_guard<std::mutex> guard(irps.lock);
    auto it = irps.records.find(irp);
    // A routine may have sent, reused or completed the IRP before it returned; the newer state
    // must not be overwritten with Stopped.
    if (it == irps.records.end() || it->second.epoch != epoch) return;
    it->second.state = State::Stopped;
    it->second.stopper = stopper;
}

std::function<void(PIRP)> EndCompletion(PIRP irp, uint64_t epoch, const kernel::CallSite& where) {
    Irps& irps = All();
    std::lock_guard<std::mutex> guard(irps.lock);
    std::function<void(PIRP)> finish;
    auto it = irps.records.find(irp);
    // A missing record counts as well: the IRP was freed while this completion still had it.
    if (it == irps.records.end() || it->second.epoch != epoch) {
        verifier::Report("IrpCompletedTwice", IrpText(irp), where.Text());
        return finish;
    }
    it->second.state = State::Completed;
    // Swapped out so that it runs once at most, and returned instead of run here: the lock is
    // held, and a finisher that called Forget would block on it.
    finish.swap(it->second.finish);
    return finish;
}

std::vector<PIRP> TakePendingOn(const DEVICE_OBJECT* device) {
    Irps& irps = All();
    std::lock_guard<std::mutex> guard(irps.lock);
    std::vector<PIRP> pending;
    for (auto& [irp, record] : irps.records) {
        bool held = false;
        // One device can hold several locations of an IRP. All are cleared, and the IRP is listed
        // once.
        for (const DEVICE_OBJECT*& holder : record.holders) {
            if (holder != device) continue;
            holder = nullptr;
            held = true;
        }
        if (held) pending.push_back(irp);
    }
    return pending;
}

std::vector<PIRP> UnfreedOf(const DRIVER_OBJECT* driver, std::vector<const void*>* blocks) {
    return Unfreed([&](PIRP irp, Record& record) {
        if (record.owner.driver != driver) return false;
        // Added before the test below, so that IRPs TakeUnfreedFor has already reported are in the
        // list too.
        blocks->push_back(irp);
        // The exchange yields the old flag: false the first time, which selects the IRP, and true
        // afterwards.
        return !std::exchange(record.leakReported, true);
    });
}

std::vector<PIRP> TakeUnfreedFor(const DEVICE_OBJECT* device) {
    return Unfreed([&](PIRP, Record& record) {
        if (record.owner.device != device) return false;
        // The driver stays in the record, so UnfreedOf still finds the IRP at unload.
        record.owner.device = nullptr;  // a later device at this address starts clean
        return !std::exchange(record.leakReported, true);
    });
}

}  // namespace emu::io::irps
