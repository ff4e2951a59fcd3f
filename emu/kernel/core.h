// The machine's shared state behind the kernel routines: its threads, the runnable count, the
// dispatcher state (waits, timers, DPC queues, scheduled work) and the clock. One mutex guards all
// of it, so a signal, a wake-up and the runnable count always change together.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csetjmp>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "emu/kernel/machine.h"
#include "platform/kernel.h"

namespace emu::kernel {

enum class ThreadKind { Attached, Processor, System };

// DISPATCHER_HEADER.Type values of the objects a thread can wait on.
enum ObjectType : UCHAR {
    kNotificationEvent = 0,
    kSynchronizationEvent = 1,
    kNotificationTimer = 8,
    kSynchronizationTimer = 9,
};
enum class LockKind { SpinLock, FastMutex };

// A lock's class for the lock-order check, in numbers: its verifier name; else, inside a pool
// block, the block's tag and size and the lock's offset in it (the same lock of every port is one
// class); else its address. Put into words only for a report.
struct LockClass {
    enum Kind : uint8_t { Unknown, Named, Pooled, Address };
    Kind kind = Unknown;
    uint32_t tagOrName = 0;  // the pool tag, or the verifier's number of the name
    uint64_t offset = 0;     // in the pool block, or the address
    uint64_t size = 0;       // of the pool block
    auto operator<=>(const LockClass&) const = default;
};

struct HeldLock {
    const void* lock;
    LockKind kind;
    int depth;              // above 1 after a reported recursive acquisition
    LockClass lockClass;    // filled when first needed by the lock-order check
};

struct Waiter;
struct SystemThread;

// The DPCs queued to one processor, oldest first; a queued DPC's DpcData points here. The queue
// keeps its own links, so a driver scribbling on a queued KDPC cannot break it. Edited under
// Core::lock; `depth` (the DPCs' count) may be read without it.
struct DpcQueue {
    std::deque<PKDPC> entries;
    std::atomic<unsigned> depth{0};
};

struct EmuThread {
    std::string name;
    ThreadKind kind = ThreadKind::Attached;
    std::atomic<KIRQL> irql{PASSIVE_LEVEL};
    std::vector<HeldLock> held;  // touched only by the thread itself
    // Nested pairs of lock classes this thread has already put into the machine's lock-order
    // graph (outer, inner): seen again, they need no look at the shared graph. Only by itself.
    std::vector<std::pair<LockClass, LockClass>> notedOrders;
    // The classes of the locks it took last, each good while neither the pool's blocks nor the
    // lock names have changed since. Only by itself.
    struct KnownClass {
        const void* lock = nullptr;
        uint64_t poolEpoch = 0;
        uint64_t namesVersion = 0;
        LockClass lockClass;
    };
    std::array<KnownClass, 8> knownClasses{};
    uint64_t raisesToDispatch = 0;  // touched only by the thread itself
    SystemThread* system = nullptr;
    // The queue of the processor this thread is (see machine.h): always for a DPC processor,
    // while at DISPATCH_LEVEL or above for any other thread.
    DpcQueue dpcQueue;

    // Under Core::lock.
    bool blocked = false;         // in an emulated wait (or an idle processor): not runnable
    bool killed = false;          // a system thread ended by the machine going away
    Waiter* wait = nullptr;       // the wait it is blocked in; null for an idle processor
    // A processor's current DPC routine or device work, for the deadlock report.
    const void* runningDpc = nullptr;
    const std::string* runningWork = nullptr;
    KPRIORITY priority = 8;
    std::condition_variable wake;
};

struct SystemThread {
    EmuThread thread;
    PKSTART_ROUTINE start = nullptr;
    PVOID context = nullptr;
    std::jmp_buf exit;            // PsTerminateSystemThread jumps back here
    bool running = true;          // under Core::lock
    std::thread os;
};

// Describes, for the deadlock report, what a wait is really for (a fast mutex waits on its event).
struct WaitLabel {
    const char* kind = nullptr;
    const void* object = nullptr;
};

struct Waiter {
    EmuThread* thread;
    std::vector<void*> objects;
    WAIT_TYPE type;
    int64_t deadline;             // uptime; kNoDeadline when it waits forever
    NTSTATUS result = STATUS_PENDING;
    WaitLabel label;
};

inline constexpr int64_t kNoDeadline = INT64_MAX;

// Device-side work, scheduled on the clock and then due on any DPC processor.
struct PendingWork {
    uint64_t id;
    std::function<void()> run;
    std::string what;
};

struct Core {
    MachineOptions options;
    uint64_t generation = 0;
    // On a cache line of its own: the fields read on every kernel call (above) must not share
    // one with the lock every thread writes.
    alignas(64) std::mutex lock;
    // The clock, Settle and the settling of system threads watch the machine grow idle here; it
    // is notified only when what one of them waits for may have come (see MayHaveSettled).
    alignas(64) std::condition_variable changed;
    int systemThreadSettlers = 0;     // threads in SettleSystemThreads
    int settlers = 0;                 // threads in Machine::Settle
    // The uptime the real clock sleeps until (kNoDeadline while it waits for a change): a new
    // deadline wakes it only when it is earlier.
    int64_t realClockSleepsUntil = 0;

    std::vector<EmuThread*> threads;
    int runnable = 0;
    int64_t activity = 0;
    bool stopping = false;            // processors and the clock end
    bool clockStopped = false;        // teardown: no advance and no deadlock verdict

    // Clock: uptime in 100-ns units; virtual time lives in `virtualUptime`.
    int64_t bootSystemTime = 0;
    std::chrono::steady_clock::time_point realBoot;
    std::atomic<int64_t> virtualUptime{0};

    // DPC processors (each with its own DPC queue) and device work.
    std::deque<PendingWork> readyWork;
    std::multimap<int64_t, PendingWork> pending;
    uint64_t nextWorkId = 0;
    std::vector<std::unique_ptr<EmuThread>> processorThreads;
    // Every queued DPC by address, with the queue that holds it: a freed block's DPCs are found
    // without looking through every queue, and a scribbled DpcData is never trusted.
    std::map<uintptr_t, DpcQueue*> queuedDpcs;
    std::vector<std::thread> processors;

    // Set timers by expiry (uptime) and insertion order.
    std::map<std::pair<int64_t, uint64_t>, PKTIMER> timers;
    std::map<PKTIMER, std::pair<int64_t, uint64_t>> timerKeys;  // by address, for a freed block
    uint64_t nextTimerSeq = 0;

    // Waits in progress, and who waits on each dispatcher object.
    std::vector<Waiter*> waits;
    std::map<const void*, std::vector<Waiter*>> waitersOf;  // by address, for a freed block

    std::vector<std::shared_ptr<SystemThread>> systemThreads;
    unsigned nextSystemThread = 0;

    std::thread clock;
    std::unique_ptr<EmuThread> bootThread;
};

// The machine's state; a fatal error when no machine exists.
Core& TheCore();
bool CoreExists();
// The generation of the machine that exists, 0 while none does.
extern std::atomic<uint64_t> liveGeneration;

// Prints a message naming the failure to stderr and aborts the process.
[[noreturn]] void Fatal(const std::string& message);

// The calling thread's record and the machine it was attached on (threads.cpp).
extern constinit thread_local EmuThread* tlsSelf;
extern constinit thread_local uint64_t tlsGeneration;
// The fatal error of Self for a thread the machine does not know.
[[noreturn]] void UnknownThread(const char* service);

// The calling thread's record; a fatal error (naming `service`) for a thread the machine does not
// know. Inline: nearly every kernel call asks.
inline EmuThread& Self(const char* service) {
    if (tlsSelf != nullptr && tlsGeneration == liveGeneration.load(std::memory_order_acquire)) [[likely]] {
        return *tlsSelf;
    }
    UnknownThread(service);
}

// Thread registration and blocking; all with Core::lock held.
void Register(Core& core, EmuThread& thread);
void Unregister(Core& core, EmuThread& thread);
void SetSelf(EmuThread* thread);
void Block(Core& core, std::unique_lock<std::mutex>& held, EmuThread& thread);
void Wake(Core& core, EmuThread& thread);
// Tells the clock, Settle and the settling of system threads that `thread` stopped running, when
// one of them may be waiting for just that.
void MayHaveSettled(Core& core, const EmuThread& thread);
// A new deadline on the clock (a timer set, a timed wait, device work scheduled): the real clock
// wakes for it if it sleeps past it.
void NoteDeadline(Core& core, int64_t due);
// Ends the calling system thread without returning (longjmp back to its start).
[[noreturn]] void EndSystemThread(EmuThread& self);
// Waits until every system thread (other than the caller) is blocked or has ended; returns the
// running ones.
std::vector<std::shared_ptr<SystemThread>> SettleSystemThreads(Core& core, std::unique_lock<std::mutex>& held,
                                                               const EmuThread* caller);

// Clock (clock.cpp); with Core::lock held where a Core is passed.
int64_t CurrentUptime(const Core& core);
int64_t RoundUpToTick(const Core& core, int64_t uptime);
// A kernel due time (negative relative, positive absolute system time) as an uptime.
int64_t DueToUptime(const Core& core, LONGLONG due);
void RunClock(Core& core);
// On the virtual clock, while the machine is idle: moves time to the next deadline and expires
// what is due there (or reports the deadlock when nothing lies ahead). The clock thread does it,
// and so does the thread whose blocking left the machine idle, which saves waking the clock.
void AdvanceIdleVirtualClock(Core& core);

// Waits (waits.cpp), with Core::lock held.
void SignalObject(Core& core, void* object);
void CompleteWait(Core& core, Waiter& waiter, NTSTATUS result);
void TimeOutWaits(Core& core, int64_t now);
std::optional<int64_t> NextWaitDeadline(const Core& core);
// The internal wait behind KeWaitFor*, fast mutexes and KeDelayExecutionThread.
NTSTATUS WaitFor(ULONG count, void* const* objects, WAIT_TYPE type, PLARGE_INTEGER timeout, WaitLabel label,
                 const char* service, const void* caller);
std::string DescribeObject(const void* object);
// Forgets the waits on objects inside [begin, end); returns the objects that had waiters.
std::vector<const void*> DropWaitsWithin(Core& core, uintptr_t begin, uintptr_t end);

// Timers (timers.cpp), with Core::lock held.
void FireTimersDue(Core& core, int64_t now);
std::optional<int64_t> NextTimerExpiry(const Core& core);
std::vector<const void*> CancelTimersWithin(Core& core, uintptr_t begin, uintptr_t end);

// DPC queues, processors and device work (dpc.cpp), with Core::lock held unless said otherwise.
// Queues a DPC from the machine itself (an expired timer) to a DPC processor: its target, else an
// idle one, else the one with the fewest queued. False when the DPC is already queued.
bool QueueDpc(Core& core, PKDPC dpc, PVOID argument1, PVOID argument2);
void MakeWorkDue(Core& core, int64_t now);
std::optional<int64_t> NextWorkDue(const Core& core);
// Takes every DPC inside [begin, end) out of whichever queue holds it; returns them.
std::vector<const void*> DequeueDpcsWithin(Core& core, uintptr_t begin, uintptr_t end);
// A thread that leaves the machine hands the DPCs still queued to it over to a DPC processor.
void HandOverDpcs(Core& core, EmuThread& thread);
void StartProcessors(Core& core);
// Sets the calling thread's IRQL to `irql`, without Core::lock held. Below DISPATCH_LEVEL the DPCs
// queued to the thread run first, on it at DISPATCH_LEVEL, as the DPC interrupt would on Windows.
void SetIrql(EmuThread& self, KIRQL irql);

// The pool's own bookkeeping (pool.cpp): lock classes ask which block holds an address.
bool PoolBlockContaining(const void* address, uintptr_t* start, size_t* size, ULONG* tag);
// Changes whenever a pool block is allocated or freed.
uint64_t PoolEpoch();
void ReleaseAllPool();

}  // namespace emu::kernel
