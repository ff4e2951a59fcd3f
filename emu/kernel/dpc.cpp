// DPCs and processors: a DPC queue per processor (see machine.h for which thread is which
// processor), the DPC processor threads that run their queue and device work at DISPATCH_LEVEL,
// the DPC interrupt on lowering the IRQL, and the scheduling of device work on the clock.
#include <algorithm>

#include "emu/kernel/acting_driver.h"
#include "emu/kernel/core.h"
#include "emu/kernel/describe.h"
#include "emu/kernel/routine_check.h"
#include "emu/verifier/verifier.h"

namespace emu::kernel {
namespace {

constexpr UCHAR kDpcObject = 0x13;
constexpr UCHAR kMediumImportance = 1;
// MAXIMUM_PROCESSORS on x86: a KDPC Number at or above it names the processor it is targeted at.
constexpr USHORT kTargetedNumberBase = 32;

bool IdleProcessor(const EmuThread& p) { return p.blocked && p.wait == nullptr; }

void WakeIfIdle(Core& core, EmuThread& processor) {
    NT_ASSERT(processor.kind == ThreadKind::Processor);
    if (IdleProcessor(processor)) Wake(core, processor);
}

void WakeIdleProcessor(Core& core) {
    for (const auto& p : core.processorThreads) {
        if (IdleProcessor(*p)) {
            Wake(core, *p);
            return;
        }
    }
}

// The DPC processor a DPC is targeted at, or null.
EmuThread* TargetOf(const Core& core, const KDPC& dpc) {
    if (dpc.Number < kTargetedNumberBase) return nullptr;
    size_t number = dpc.Number - kTargetedNumberBase;
    return number < core.processorThreads.size() ? core.processorThreads[number].get() : nullptr;
}

bool Enqueue(Core& core, DpcQueue& queue, PKDPC dpc, PVOID argument1, PVOID argument2) {
    if (dpc->DpcData != nullptr) return false;
    core.queuedDpcs.emplace(reinterpret_cast<uintptr_t>(dpc), &queue);
    dpc->SystemArgument1 = argument1;
    dpc->SystemArgument2 = argument2;
    dpc->DpcData = &queue;
    queue.entries.push_back(dpc);
    queue.depth.store(static_cast<unsigned>(queue.entries.size()), std::memory_order_relaxed);
    return true;
}

void Forget(Core& core, DpcQueue& queue, std::deque<PKDPC>::iterator it) {
    core.queuedDpcs.erase(reinterpret_cast<uintptr_t>(*it));
    (*it)->DpcData = nullptr;  // from here on it may be queued again
    queue.entries.erase(it);
    queue.depth.store(static_cast<unsigned>(queue.entries.size()), std::memory_order_relaxed);
}

// Takes a queued DPC out of its queue; false when it is on none. DpcData is not trusted: a KDPC
// never initialised may hold anything.
bool Dequeue(Core& core, PKDPC dpc) {
    auto known = core.queuedDpcs.find(reinterpret_cast<uintptr_t>(dpc));
    if (known == core.queuedDpcs.end()) return false;
    DpcQueue& queue = *known->second;
    auto it = std::find(queue.entries.begin(), queue.entries.end(), dpc);
    NT_ASSERT(it != queue.entries.end());
    Forget(core, queue, it);
    return true;
}

// Takes the DPC at the head of the thread's queue and runs it on the thread at DISPATCH_LEVEL;
// false when the queue is empty. Called, and returns, with Core::lock held.
bool RunNextDpc(std::unique_lock<std::mutex>& held, EmuThread& self) {
    DpcQueue& queue = self.dpcQueue;
    if (queue.entries.empty()) return false;
    PKDPC dpc = queue.entries.front();
    NT_ASSERT(dpc->DpcData == &queue);
    PKDEFERRED_ROUTINE routine = dpc->DeferredRoutine;
    PVOID context = dpc->DeferredContext, argument1 = dpc->SystemArgument1, argument2 = dpc->SystemArgument2;
    Forget(TheCore(), queue, queue.entries.begin());
    const void* outer = self.runningDpc;  // a DPC run by a lowering inside another one
    self.runningDpc = reinterpret_cast<const void*>(routine);
    held.unlock();
    self.irql = DISPATCH_LEVEL;
    {
        RoutineCheck check(RoutineKind::Dpc, reinterpret_cast<const void*>(routine));
        routine(dpc, context, argument1, argument2);
    }
    self.irql = DISPATCH_LEVEL;  // a reported IRQL change must not follow into the next DPC
    held.lock();
    self.runningDpc = outer;
    return true;
}

void RunWork(Core& core, std::unique_lock<std::mutex>& held, EmuThread& self) {
    PendingWork work = std::move(core.readyWork.front());
    core.readyWork.pop_front();
    self.runningWork = &work.what;
    held.unlock();
    self.irql = DISPATCH_LEVEL;
    work.run();
    self.irql = DISPATCH_LEVEL;
    held.lock();
    self.runningWork = nullptr;
}

// A DPC processor: its own DPCs first, then device work that has come due; idle at PASSIVE_LEVEL.
void RunProcessor(Core& core, EmuThread* self) {
    SetSelf(self);
    std::unique_lock<std::mutex> held(core.lock);
    while (!core.stopping) {
        if (RunNextDpc(held, *self)) continue;
        if (!core.readyWork.empty()) {
            RunWork(core, held, *self);
            continue;
        }
        self->irql = PASSIVE_LEVEL;
        Block(core, held, *self);
    }
    Unregister(core, *self);
    held.unlock();
    SetSelf(nullptr);
}

// Where the machine itself queues a DPC: its target, else an idle processor, else the one with
// the fewest DPCs queued, a processor stuck in a wait (a reported fault) last.
EmuThread& ProcessorFor(Core& core, const KDPC& dpc) {
    if (EmuThread* target = TargetOf(core, dpc)) return *target;
    auto load = [](const EmuThread& p) { return std::pair(p.wait != nullptr, p.dpcQueue.entries.size()); };
    EmuThread* chosen = core.processorThreads.front().get();
    for (const auto& p : core.processorThreads) {
        if (IdleProcessor(*p)) return *p;
        if (load(*p) < load(*chosen)) chosen = p.get();
    }
    return *chosen;
}

}  // namespace

bool QueueDpc(Core& core, PKDPC dpc, PVOID argument1, PVOID argument2) {
    EmuThread& processor = ProcessorFor(core, *dpc);
    if (!Enqueue(core, processor.dpcQueue, dpc, argument1, argument2)) return false;
    WakeIfIdle(core, processor);
    return true;
}

void SetIrql(EmuThread& self, KIRQL irql) {
    if (irql < DISPATCH_LEVEL && self.dpcQueue.depth.load(std::memory_order_relaxed) != 0) {
        std::unique_lock<std::mutex> held(TheCore().lock);
        while (RunNextDpc(held, self)) {
        }
        NT_ASSERT(self.dpcQueue.entries.empty());
    }
    if (irql >= DISPATCH_LEVEL && self.irql.load() < DISPATCH_LEVEL) ++self.raisesToDispatch;
    self.irql = irql;
}

void HandOverDpcs(Core& core, EmuThread& thread) {
    // A DPC processor leaves only when the machine stops, and nothing runs after that.
    if (thread.kind == ThreadKind::Processor) return;
    DpcQueue& queue = thread.dpcQueue;
    while (!queue.entries.empty() && !core.processorThreads.empty()) {
        PKDPC dpc = queue.entries.front();
        PVOID argument1 = dpc->SystemArgument1, argument2 = dpc->SystemArgument2;
        Forget(core, queue, queue.entries.begin());
        QueueDpc(core, dpc, argument1, argument2);
    }
}

void MakeWorkDue(Core& core, int64_t now) {
    while (!core.pending.empty() && core.pending.begin()->first <= now) {
        core.readyWork.push_back(std::move(core.pending.begin()->second));
        core.pending.erase(core.pending.begin());
        WakeIdleProcessor(core);
    }
}

std::optional<int64_t> NextWorkDue(const Core& core) {
    if (core.pending.empty()) return std::nullopt;
    return core.pending.begin()->first;
}

std::vector<const void*> DequeueDpcsWithin(Core& core, uintptr_t begin, uintptr_t end) {
    std::vector<const void*> dequeued;
    for (auto known = core.queuedDpcs.lower_bound(begin); known != core.queuedDpcs.end() && known->first < end;) {
        auto* dpc = reinterpret_cast<PKDPC>(known->first);
        DpcQueue& queue = *known->second;
        known = std::next(known);
        Forget(core, queue, std::find(queue.entries.begin(), queue.entries.end(), dpc));
        dequeued.push_back(dpc);
    }
    return dequeued;
}

void StartProcessors(Core& core) {
    for (unsigned i = 0; i < core.options.processors; ++i) {
        auto thread = std::make_unique<EmuThread>();
        thread->name = "processor " + std::to_string(i);
        thread->kind = ThreadKind::Processor;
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
    NoteDeadline(core, due);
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
    auto it = std::find_if(core.readyWork.begin(), core.readyWork.end(), [&](const PendingWork& w) { return w.id == id; });
    if (it == core.readyWork.end()) return false;
    core.readyWork.erase(it);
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

extern "C" VOID NTAPI KeSetTargetProcessorDpc(PRKDPC Dpc, CCHAR Number) {
    Self("KeSetTargetProcessorDpc");
    unsigned processors = TheCore().options.processors;
    if (Number < 0 || static_cast<unsigned>(Number) >= processors) {
        // Left untargeted, so that it still runs.
        emu::verifier::Report("InvalidTargetProcessor", "DPC " + Hex(Dpc) + " targeted at processor " + std::to_string(Number),
                              CalledFrom("KeSetTargetProcessorDpc", __builtin_return_address(0)) + " on a machine of " +
                                  std::to_string(processors) + " processors");
        return;
    }
    Dpc->Number = static_cast<USHORT>(kTargetedNumberBase + Number);
}

extern "C" BOOLEAN NTAPI KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2) {
    EmuThread& self = Self("KeInsertQueueDpc");
    NoteDpcInserted(Dpc);
    Core& core = TheCore();
    KIRQL irql = self.irql.load();
    {
        std::lock_guard<std::mutex> guard(core.lock);
        // Below DISPATCH_LEVEL a thread's own DPCs have all run, unless it is a DPC processor.
        NT_ASSERT(irql >= DISPATCH_LEVEL || self.kind == ThreadKind::Processor || self.dpcQueue.entries.empty());
        EmuThread* target = TargetOf(core, *Dpc);
        EmuThread& processor = target != nullptr ? *target : self;
        if (!Enqueue(core, processor.dpcQueue, Dpc, SystemArgument1, SystemArgument2)) return FALSE;
        if (&processor != &self) {
            WakeIfIdle(core, processor);
            return TRUE;
        }
    }
    // Queued to the inserter's own processor: below DISPATCH_LEVEL its DPC interrupt is taken at once.
    if (irql < DISPATCH_LEVEL) SetIrql(self, irql);
    return TRUE;
}

extern "C" BOOLEAN NTAPI KeRemoveQueueDpc(PRKDPC Dpc) {
    Self("KeRemoveQueueDpc");
    Core& core = TheCore();
    std::lock_guard<std::mutex> guard(core.lock);
    return Dequeue(core, Dpc) ? TRUE : FALSE;
}
