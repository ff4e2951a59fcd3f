// The machine's threads: which threads it knows, blocking and waking them with an exact runnable
// count, application threads attached from outside, and system threads.
#include <algorithm>

#include "emu/kernel/core.h"
#include "emu/kernel/describe.h"
#include "emu/kernel/faults.h"
#include "emu/kernel/handles.h"
#include "emu/verifier/verifier.h"

namespace emu::kernel {

constinit thread_local EmuThread* tlsSelf = nullptr;
constinit thread_local uint64_t tlsGeneration = 0;

namespace {

void RunSystemThread(std::shared_ptr<SystemThread> record) {
    SystemThread& t = *record;
    SetSelf(&t.thread);
    if (setjmp(t.exit) == 0) {
        t.start(t.context);
        verifier::Report("SystemThreadReturned", t.thread.name,
                         "its start routine returned instead of calling PsTerminateSystemThread");
    }
    Core& core = TheCore();
    std::lock_guard<std::mutex> guard(core.lock);
    t.running = false;
    Unregister(core, t.thread);
    SetSelf(nullptr);
}

}  // namespace

void UnknownThread(const char* service) {
    if (!CoreExists()) Fatal(std::string(service) + " called while no emulated machine exists");
    Fatal(std::string(service) +
          " called by a thread the emulated machine does not know: attach it with emu::AttachedThread");
}

void SetSelf(EmuThread* thread) {
    tlsSelf = thread;
    tlsGeneration = thread != nullptr ? TheCore().generation : 0;
}

void Register(Core& core, EmuThread& thread) {
    core.threads.push_back(&thread);
    thread.blocked = false;
    ++core.runnable;
}

void Unregister(Core& core, EmuThread& thread) {
    HandOverDpcs(core, thread);
    core.threads.erase(std::remove(core.threads.begin(), core.threads.end(), &thread), core.threads.end());
    if (!thread.blocked) --core.runnable;
    core.changed.notify_all();
}

void MayHaveSettled(Core& core, const EmuThread& thread) {
    // The clock waits for no runnable thread (its work is done here on the virtual clock), Settle
    // for its caller alone.
    if (core.runnable == 0 && core.options.clock == ClockMode::Virtual) AdvanceIdleVirtualClock(core);
    if ((core.runnable == 1 && core.settlers > 0) || (thread.kind == ThreadKind::System && core.systemThreadSettlers > 0)) {
        core.changed.notify_all();
    }
}

void NoteDeadline(Core& core, int64_t due) {
    if (core.options.clock == ClockMode::Real && due < core.realClockSleepsUntil) core.changed.notify_all();
}

void Block(Core& core, std::unique_lock<std::mutex>& held, EmuThread& thread) {
    thread.blocked = true;
    --core.runnable;
    MayHaveSettled(core, thread);
    thread.wake.wait(held, [&] { return !thread.blocked; });
}

void Wake(Core& core, EmuThread& thread) {
    if (!thread.blocked) return;
    thread.blocked = false;
    ++core.runnable;
    thread.wake.notify_one();
}

void EndSystemThread(EmuThread& self) { std::longjmp(self.system->exit, 1); }

std::vector<std::shared_ptr<SystemThread>> SettleSystemThreads(Core& core, std::unique_lock<std::mutex>& held,
                                                               const EmuThread* caller) {
    auto settled = [&] {
        for (const auto& t : core.systemThreads) {
            if (t->running && &t->thread != caller && !t->thread.blocked) return false;
        }
        return true;
    };
    ++core.systemThreadSettlers;
    core.changed.wait(held, settled);
    --core.systemThreadSettlers;
    std::vector<std::shared_ptr<SystemThread>> running;
    for (const auto& t : core.systemThreads) {
        if (t->running && &t->thread != caller) running.push_back(t);
    }
    return running;
}

}  // namespace emu::kernel

namespace emu {

using namespace emu::kernel;

AttachedThread::AttachedThread(std::string name) {
    Core& core = TheCore();
    if (tlsSelf != nullptr && tlsGeneration == core.generation) {
        Fatal("thread \"" + name + "\" attached to the machine twice");
    }
    auto* thread = new EmuThread;
    thread->name = std::move(name);
    std::lock_guard<std::mutex> guard(core.lock);
    Register(core, *thread);
    SetSelf(thread);
}

AttachedThread::~AttachedThread() {
    EmuThread& self = Self("~AttachedThread");
    Core& core = TheCore();
    {
        std::lock_guard<std::mutex> guard(core.lock);
        Unregister(core, self);
    }
    SetSelf(nullptr);
    delete &self;
}

size_t RunningSystemThreads() {
    EmuThread& self = Self("RunningSystemThreads");
    Core& core = TheCore();
    std::vector<std::shared_ptr<SystemThread>> left;
    {
        std::unique_lock<std::mutex> held(core.lock);
        left = SettleSystemThreads(core, held, &self);
    }
    for (const auto& t : left) verifier::Report("SystemThreadLeft", t->thread.name, "still running at driver unload");
    return left.size();
}

std::vector<SystemThreadInfo> SystemThreads() {
    Core& core = TheCore();
    std::lock_guard<std::mutex> guard(core.lock);
    std::vector<SystemThreadInfo> info;
    for (const auto& t : core.systemThreads) {
        info.push_back({reinterpret_cast<const void*>(t->start), t->thread.priority, t->running});
    }
    return info;
}

}  // namespace emu

using namespace emu::kernel;

extern "C" PKTHREAD NTAPI KeGetCurrentThread(VOID) {
    return reinterpret_cast<PKTHREAD>(&Self("KeGetCurrentThread"));
}

extern "C" KPRIORITY NTAPI KeSetPriorityThread(PKTHREAD Thread, KPRIORITY Priority) {
    Self("KeSetPriorityThread");
    Core& core = TheCore();
    auto* target = reinterpret_cast<EmuThread*>(Thread);
    std::lock_guard<std::mutex> guard(core.lock);
    if (std::find(core.threads.begin(), core.threads.end(), target) == core.threads.end()) {
        Fatal("KeSetPriorityThread on " + Hex(Thread) + ", which is not a thread of the machine");
    }
    KPRIORITY old = target->priority;
    target->priority = Priority;
    return old;
}

extern "C" NTSTATUS NTAPI PsCreateSystemThread(PHANDLE ThreadHandle, ULONG DesiredAccess,
                                               POBJECT_ATTRIBUTES ObjectAttributes, HANDLE ProcessHandle,
                                               PCLIENT_ID ClientId, PKSTART_ROUTINE StartRoutine,
                                               PVOID StartContext) {
    UNREFERENCED_PARAMETER(DesiredAccess);
    UNREFERENCED_PARAMETER(ObjectAttributes);
    UNREFERENCED_PARAMETER(ProcessHandle);
    Self("PsCreateSystemThread");
    if (ThreadHandle == nullptr || StartRoutine == nullptr) return STATUS_INVALID_PARAMETER;
    if (emu::faults::ShouldFail(emu::faults::Kind::Thread)) return STATUS_INSUFFICIENT_RESOURCES;

    Core& core = TheCore();
    auto record = std::make_shared<SystemThread>();
    record->start = StartRoutine;
    record->context = StartContext;
    record->thread.kind = ThreadKind::System;
    record->thread.system = record.get();
    {
        std::lock_guard<std::mutex> guard(core.lock);
        record->thread.name = "system thread " + std::to_string(++core.nextSystemThread) + " (start routine " +
                              CodeAddress(reinterpret_cast<const void*>(StartRoutine)) + ")";
        // Runnable from now on, before it starts: the clock must not move in between.
        Register(core, record->thread);
    }
    HANDLE handle = emu::handles::Insert(emu::handles::Kind::Thread, record);
    *ThreadHandle = handle;
    if (ClientId != nullptr) {
        ClientId->UniqueProcess = reinterpret_cast<HANDLE>(4);  // the System process
        ClientId->UniqueThread = handle;
    }
    record->os = std::thread(RunSystemThread, record);
    std::lock_guard<std::mutex> guard(core.lock);
    core.systemThreads.push_back(std::move(record));
    return STATUS_SUCCESS;
}

extern "C" DECLSPEC_NORETURN NTSTATUS NTAPI PsTerminateSystemThread(NTSTATUS ExitStatus) {
    UNREFERENCED_PARAMETER(ExitStatus);
    EmuThread& self = Self("PsTerminateSystemThread");
    if (self.kind != ThreadKind::System) {
        Fatal("PsTerminateSystemThread called by " + self.name + ", which is not a system thread");
    }
    EndSystemThread(self);
}
