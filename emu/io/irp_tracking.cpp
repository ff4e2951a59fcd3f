#include "emu/io/irp_tracking.h"

#include <mutex>
#include <unordered_map>

#include "emu/io/io_checks.h"
#include "emu/io/per_machine.h"
#include "emu/verifier/verifier.h"

namespace emu::io::irps {
namespace {

enum class State {
    Idle,        // allocated or reused, not sent
    InDriver,    // sent, not completed
    Completing,  // completion routines running
    Stopped,     // a completion routine kept it (STATUS_MORE_PROCESSING_REQUIRED)
    Completed,
};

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
    uint64_t epoch = 0;
    bool fromPool = false;
    std::vector<Call> calls;
    std::vector<const DEVICE_OBJECT*> holders;  // by location: whose dispatch took it there
    std::vector<PendingReturn> pendingReturns;  // by location
    std::function<void(PIRP)> finish;
};

struct Irps {
    std::mutex lock;
    std::unordered_map<PIRP, Record> records;
    uint64_t epochs = 0;
    uint64_t calls = 0;
};

Irps& All() { return PerMachine<Irps>(); }

template <typename T>
T& At(std::vector<T>& byLocation, CCHAR location) {
    size_t index = static_cast<size_t>(static_cast<unsigned char>(location));
    if (byLocation.size() <= index) byLocation.resize(index + 1);
    return byLocation[index];
}

void Restart(Irps& irps, Record& record) {
    record.state = State::Idle;
    record.epoch = ++irps.epochs;
    record.calls.clear();
    record.holders.clear();
    record.pendingReturns.clear();
}

bool StillInDriver(const Record& record) { return record.state == State::InDriver; }

}  // namespace

void Track(PIRP irp, bool fromPool) {
    Irps& irps = All();
    std::lock_guard<std::mutex> guard(irps.lock);
    Record& record = irps.records[irp];
    Restart(irps, record);
    record.fromPool = record.fromPool || fromPool;
    record.finish = nullptr;
}

void Forget(PIRP irp) {
    Irps& irps = All();
    std::lock_guard<std::mutex> guard(irps.lock);
    irps.records.erase(irp);
}

void SetFinisher(PIRP irp, std::function<void(PIRP)> finish) {
    Irps& irps = All();
    std::lock_guard<std::mutex> guard(irps.lock);
    irps.records[irp].finish = std::move(finish);
}

bool Release(PIRP irp, const kernel::CallSite& where) {
    Irps& irps = All();
    std::lock_guard<std::mutex> guard(irps.lock);
    auto it = irps.records.find(irp);
    if (it == irps.records.end()) return true;
    if (StillInDriver(it->second)) verifier::Report("IrpFreedInUse", IrpText(irp), where.Text());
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
    record.epoch = ++irps.epochs;
    At(record.holders, location) = device;
    At(record.pendingReturns, location).expected = false;
    uint64_t id = ++irps.calls;
    record.calls.push_back(Call{id, location});
    return id;
}

void EndCall(PIRP irp, uint64_t call, CCHAR location, NTSTATUS status, PDRIVER_DISPATCH routine) {
    Irps& irps = All();
    std::lock_guard<std::mutex> guard(irps.lock);
    auto it = irps.records.find(irp);
    if (it == irps.records.end()) return;
    Record& record = it->second;
    for (auto c = record.calls.begin(); c != record.calls.end(); ++c) {
        if (c->id != call) continue;
        Call ended = *c;
        record.calls.erase(c);
        if (status != STATUS_PENDING) return;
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
    Irps& irps = All();
    std::lock_guard<std::mutex> guard(irps.lock);
    Record& record = irps.records[irp];
    if (record.state == State::Completed) {
        verifier::Report("IrpCompletedTwice", IrpText(irp), where.Text());
        return false;
    }
    record.state = State::Completing;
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
        if (call.location != location || call.passed) continue;
        call.passed = true;
        call.marked = marked;
    }
    At(record.holders, location) = nullptr;
    PendingReturn& pending = At(record.pendingReturns, location);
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

void Stop(PIRP irp, uint64_t epoch) {
    Irps& irps = All();
    std::lock_guard<std::mutex> guard(irps.lock);
    auto it = irps.records.find(irp);
    if (it != irps.records.end() && it->second.epoch == epoch) it->second.state = State::Stopped;
}

std::function<void(PIRP)> EndCompletion(PIRP irp, uint64_t epoch, const kernel::CallSite& where) {
    Irps& irps = All();
    std::lock_guard<std::mutex> guard(irps.lock);
    std::function<void(PIRP)> finish;
    auto it = irps.records.find(irp);
    if (it == irps.records.end() || it->second.epoch != epoch) {
        verifier::Report("IrpCompletedTwice", IrpText(irp), where.Text());
        return finish;
    }
    it->second.state = State::Completed;
    finish.swap(it->second.finish);
    return finish;
}

std::vector<PIRP> TakePendingOn(const DEVICE_OBJECT* device) {
    Irps& irps = All();
    std::lock_guard<std::mutex> guard(irps.lock);
    std::vector<PIRP> pending;
    for (auto& [irp, record] : irps.records) {
        bool held = false;
        for (const DEVICE_OBJECT*& holder : record.holders) {
            if (holder != device) continue;
            holder = nullptr;
            held = true;
        }
        if (held) pending.push_back(irp);
    }
    return pending;
}

}  // namespace emu::io::irps
