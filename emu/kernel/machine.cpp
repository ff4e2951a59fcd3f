// Booting and stopping the machine, and the parts of its C++ API about time and idleness.
#include "emu/kernel/machine.h"

#include <cstdio>
#include <cstdlib>

#include "emu/kernel/core.h"
#include "emu/kernel/faults.h"
#include "emu/kernel/lock_tracking.h"
#include "emu/verifier/verifier.h"

namespace emu::kernel {
namespace {

// 2020-01-01 00:00 UTC in 100-ns units since 1601: virtual runs all start from the same date.
constexpr int64_t kVirtualBootTime = 132223104000000000;
// 1970-01-01 in 100-ns units since 1601.

std::atomic<Core*> theCore{nullptr};
Machine* theMachine = nullptr;
uint64_t generations = 0;

// Only the caller runs: processors with work to do are runnable until it is done.
bool SettledFor(const Core& core) { return core.runnable == 1 && core.activity == 0; }

// Ends what is left of the machine's threads: system threads first (reported, then ended in their
// waits), then the processors and the clock.
void StopThreads(Core& core, EmuThread& self) {
    std::vector<std::shared_ptr<SystemThread>> left;
    {
        std::unique_lock<std::mutex> held(core.lock);
        left = SettleSystemThreads(core, held, &self);
        core.clockStopped = true;
    }
    for (const auto& t : left) {
        verifier::Report("SystemThreadLeft", t->thread.name, "still running when the machine went");
    }
    {
        std::lock_guard<std::mutex> guard(core.lock);
        for (const auto& t : left) {
            t->thread.killed = true;
            if (t->thread.wait != nullptr) CompleteWait(core, *t->thread.wait, STATUS_TIMEOUT);
        }
    }
    for (const auto& t : core.systemThreads) {
        if (t->os.joinable()) t->os.join();
    }
    {
        std::lock_guard<std::mutex> guard(core.lock);
        core.stopping = true;
        for (const auto& p : core.processorThreads) {
            if (p->wait != nullptr) {
                CompleteWait(core, *p->wait, STATUS_TIMEOUT);
            } else {
                Wake(core, *p);
            }
        }
        core.changed.notify_all();
    }
    for (std::thread& p : core.processors) p.join();
    core.clock.join();
}

}  // namespace

Core& TheCore() {
    Core* core = theCore.load(std::memory_order_acquire);
    if (core == nullptr) Fatal("the emulated kernel was entered while no machine exists");
    return *core;
}

bool CoreExists() { return theCore.load(std::memory_order_acquire) != nullptr; }

std::atomic<uint64_t> liveGeneration{0};

void Fatal(const std::string& message) {
    std::fprintf(stderr, "emulated machine: fatal: %s\n", message.c_str());
    std::fflush(stderr);
    std::abort();
}

int64_t CurrentUptime(const Core& core) {
    if (core.options.clock == ClockMode::Virtual) return core.virtualUptime.load(std::memory_order_acquire);
    auto elapsed = std::chrono::steady_clock::now() - core.realBoot;
    return std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() / 100;
}

}  // namespace emu::kernel

namespace emu {

using namespace emu::kernel;

Machine::Machine(MachineOptions options) {
    if (CoreExists()) Fatal("a second emulated machine was booted while one exists");
    if (options.processors == 0) Fatal("a machine needs at least one processor");
    if (options.tick <= 0) Fatal("the clock tick must be positive");

    auto* core = new Core;
    core->options = options;
    core->generation = ++generations;
    core->realBoot = std::chrono::steady_clock::now();
    if (options.clock == ClockMode::Virtual) {
        core->bootSystemTime = kVirtualBootTime;
    } else {
        auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
        core->bootSystemTime = kUnixEpochSystemTime + std::chrono::duration_cast<std::chrono::nanoseconds>(sinceEpoch).count() / 100;
    }
    theCore.store(core, std::memory_order_release);
    liveGeneration.store(core->generation, std::memory_order_release);
    theMachine = this;
    faults::Reset();
    ForgetLockOrders();
    verifier::ForgetLockNames();

    core->bootThread = std::make_unique<EmuThread>();
    core->bootThread->name = "boot thread";
    {
        std::lock_guard<std::mutex> guard(core->lock);
        Register(*core, *core->bootThread);
    }
    SetSelf(core->bootThread.get());
    StartProcessors(*core);
    core->clock = std::thread(RunClock, std::ref(*core));
}

Machine::~Machine() {
    Core& core = TheCore();
    EmuThread& self = Self("~Machine");
    if (&self != core.bootThread.get()) Fatal("the machine must go on the thread that booted it");
    StopThreads(core, self);
    {
        std::lock_guard<std::mutex> guard(core.lock);
        for (EmuThread* t : core.threads) {
            if (t != &self && t->kind == ThreadKind::Attached) {
                Fatal("thread \"" + t->name + "\" is still attached while the machine goes");
            }
        }
        Unregister(core, self);
    }
    SetSelf(nullptr);
    ReleaseAllPool();
    faults::Reset();
    theMachine = nullptr;
    liveGeneration.store(0, std::memory_order_release);
    theCore.store(nullptr, std::memory_order_release);
    delete &core;
}

Machine& Machine::Current() {
    if (theMachine == nullptr) Fatal("Machine::Current called while no machine exists");
    return *theMachine;
}

bool Machine::Exists() { return CoreExists(); }

const MachineOptions& Machine::Options() const { return TheCore().options; }

int64_t Machine::Uptime() const { return CurrentUptime(TheCore()); }

int64_t Machine::Now() const {
    const Core& core = TheCore();
    return core.bootSystemTime + CurrentUptime(core);
}

void Machine::BeginActivity() {
    Core& core = TheCore();
    std::lock_guard<std::mutex> guard(core.lock);
    ++core.activity;
}

void Machine::EndActivity() {
    Core& core = TheCore();
    std::lock_guard<std::mutex> guard(core.lock);
    if (core.activity == 0) Fatal("Machine::EndActivity without a matching BeginActivity");
    if (--core.activity == 0) core.changed.notify_all();
}

void Machine::Settle() {
    Self("Machine::Settle");
    Core& core = TheCore();
    std::unique_lock<std::mutex> held(core.lock);
    ++core.settlers;
    core.changed.wait(held, [&] { return SettledFor(core); });
    --core.settlers;
}

}  // namespace emu
