// DPC processors: the machine-wide queue of DPCs and due device work, the processor threads that
// run them at DISPATCH_LEVEL, and the scheduling of device work on the clock.
#include <algorithm>

#include "emu/kernel/core.h"
#include "emu/kernel/routine_check.h"

namespace emu::kernel {
namespace {

constexpr UCHAR kDpcObject = 0x13;
constexpr UCHAR kMediumImportance = 1;

void WakeIdleProcessor(Core& core) {
    for (const auto& p : core.processorThreads) {
        if (p->blocked && p->wait == nullptr) {
            Wake(core, *p);
            return;
        }
    }
}

bool Dequeue(Core& core, PKDPC dpc) {
    auto it = std::find_if(core.ready.begin(), core.ready.end(), [&](const ReadyItem& i) { return i.dpc == dpc; });
    if (it == core.ready.end()) return false;
    core.ready.erase(it);
    dpc->DpcData = nullptr;
    return true;
}

void RunProcessor(Core& core, EmuThread* self) {
    SetSelf(self);
    std::unique_lock<std::mutex> held(core.lock);
    while (!core.stopping) {
        if (core.ready.empty()) {
            Block(core, held, *self);
            continue;
        }
        ReadyItem item = std::move(core.ready.front());
        core.ready.pop_front();
        KDPC* dpc = item.dpc;
        PKDEFERRED_ROUTINE routine = nullptr;
        PVOID context = nullptr, argument1 = nullptr, argument2 = nullptr;
        if (dpc != nullptr) {
            routine = dpc->DeferredRoutine;
            context = dpc->DeferredContext;
            argument1 = dpc->SystemArgument1;
            argument2 = dpc->SystemArgument2;
            dpc->DpcData = nullptr;  // from here on it may be queued again
            self->runningDpc = reinterpret_cast<const void*>(routine);
        } else {
            self->runningWork = &item.what;
        }
        held.unlock();
        if (dpc != nullptr) {
            RoutineCheck check(RoutineKind::Dpc, reinterpret_cast<const void*>(routine));
            routine(dpc, context, argument1, argument2);
        } else {
            item.run();
        }
        self->irql = DISPATCH_LEVEL;  // a reported IRQL change must not follow into the next item
        held.lock();
        self->runningDpc = nullptr;
        self->runningWork = nullptr;
    }
    Unregister(core, *self);
    held.unlock();
    SetSelf(nullptr);
}

}  // namespace

bool QueueDpc(Core& core, PKDPC dpc, PVOID argument1, PVOID argument2) {
    if (dpc->DpcData != nullptr) return false;
    dpc->SystemArgument1 = argument1;
    dpc->SystemArgument2 = argument2;
    dpc->DpcData = &core;
    ReadyItem item;
    item.dpc = dpc;
    core.ready.push_back(std::move(item));
    WakeIdleProcessor(core);
    return true;
}

void MakeWorkDue(Core& core, int64_t now) {
    while (!core.pending.empty() && core.pending.begin()->first <= now) {
        PendingWork work = std::move(core.pending.begin()->second);
        core.pending.erase(core.pending.begin());
        core.ready.push_back(ReadyItem{nullptr, work.id, std::move(work.run), std::move(work.what)});
        WakeIdleProcessor(core);
    }
}

std::optional<int64_t> NextWorkDue(const Core& core) {
    if (core.pending.empty()) return std::nullopt;
    return core.pending.begin()->first;
}

std::vector<const void*> DequeueDpcsWithin(Core& core, uintptr_t begin, uintptr_t end) {
    std::vector<const void*> dequeued;
    for (const ReadyItem& item : core.ready) {
        auto address = reinterpret_cast<uintptr_t>(item.dpc);
        if (item.dpc != nullptr && address >= begin && address < end) dequeued.push_back(item.dpc);
    }
    for (const void* dpc : dequeued) Dequeue(core, static_cast<PKDPC>(const_cast<void*>(dpc)));
    return dequeued;
}

void StartProcessors(Core& core) {
    for (unsigned i = 0; i < core.options.processors; ++i) {
        auto thread = std::make_unique<EmuThread>();
        thread->name = "processor " + std::to_string(i);
        thread->kind = ThreadKind::Processor;
        thread->irql = DISPATCH_LEVEL;
        {
            std::lock_guard<std::mutex> guard(core.lock);
            Register(core, *thread);
        }
        core.processors.emplace_back(RunProcessor, std::ref(core), thread.get());
        core.processorThreads.push_back(std::move(thread));
    }
}

}  // namespace emu::kernel

namespace emu {

using namespace emu::kernel;

uint64_t Machine::Schedule(int64_t due, std::function<void()> work, std::string what) {
    Core& core = TheCore();
    std::lock_guard<std::mutex> guard(core.lock);
    uint64_t id = ++core.nextWorkId;
    core.pending.emplace(due, PendingWork{id, std::move(work), std::move(what)});
    MakeWorkDue(core, CurrentUptime(core));
    core.changed.notify_all();
    return id;
}

bool Machine::CancelScheduled(uint64_t id) {
    Core& core = TheCore();
    std::lock_guard<std::mutex> guard(core.lock);
    for (auto it = core.pending.begin(); it != core.pending.end(); ++it) {
        if (it->second.id == id) {
            core.pending.erase(it);
            return true;
        }
    }
    auto it = std::find_if(core.ready.begin(), core.ready.end(),
                           [&](const ReadyItem& i) { return i.dpc == nullptr && i.work == id; });
    if (it == core.ready.end()) return false;
    core.ready.erase(it);
    return true;
}

}  // namespace emu

using namespace emu::kernel;

extern "C" VOID NTAPI KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext) {
    Self("KeInitializeDpc");
    Core& core = TheCore();
    std::lock_guard<std::mutex> guard(core.lock);
    Dequeue(core, Dpc);
    Dpc->Type = kDpcObject;
    Dpc->Importance = kMediumImportance;
    Dpc->Number = 0;
    Dpc->DpcListEntry.Flink = Dpc->DpcListEntry.Blink = nullptr;
    Dpc->DeferredRoutine = DeferredRoutine;
    Dpc->DeferredContext = DeferredContext;
    Dpc->SystemArgument1 = Dpc->SystemArgument2 = nullptr;
    Dpc->DpcData = nullptr;
}

extern "C" BOOLEAN NTAPI KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2) {
    Self("KeInsertQueueDpc");
    Core& core = TheCore();
    std::lock_guard<std::mutex> guard(core.lock);
    return QueueDpc(core, Dpc, SystemArgument1, SystemArgument2) ? TRUE : FALSE;
}

extern "C" BOOLEAN NTAPI KeRemoveQueueDpc(PRKDPC Dpc) {
    Self("KeRemoveQueueDpc");
    Core& core = TheCore();
    std::lock_guard<std::mutex> guard(core.lock);
    return Dequeue(core, Dpc) ? TRUE : FALSE;
}
