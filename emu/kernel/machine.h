// The emulated machine: threads with their IRQL, processors and their DPC queues, the clock,
// timers and waits.
// One machine exists at a time in a process; the kernel routines of platform/ act on it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace emu {

// 1970-01-01 as a system time: 100-ns units since 1601.
inline constexpr int64_t kUnixEpochSystemTime = 116444736000000000;

enum class ClockMode {
    Virtual,  // time moves only when every thread is blocked and nothing is queued (tests)
    Real,     // the wall clock (the comx tool, benchmarks)
};

// Processors and DPCs. The machine has MachineOptions::processors DPC processors, each a thread
// of its own, running at once. Every other thread of the machine (the test, an application, a
// system thread) is, while its IRQL is DISPATCH_LEVEL or above, a processor of its own too: the
// one its code runs on. KeInsertQueueDpc queues a DPC to the processor its inserter is, unless
// KeSetTargetProcessorDpc targeted it at a DPC processor. A queued DPC runs once, however often
// it was inserted before it started (a second insert returns FALSE), and not at all once
// KeRemoveQueueDpc took it out; it runs on the thread of its processor at DISPATCH_LEVEL:
// - on a DPC processor, once the DPC or device work it is running returns, DPCs before device work;
// - on a thread raised to DISPATCH_LEVEL, when its IRQL drops below DISPATCH_LEVEL (KeLowerIrql,
//   a spin lock release), before the lowering call returns;
// - inserted below DISPATCH_LEVEL, at once: before KeInsertQueueDpc returns.
// Device work (Machine::Schedule) and the DPCs of expired timers go to the DPC processors: due
// work to whichever is free first, a timer's DPC to its target, else an idle processor, else the
// one with the fewest queued. An idle DPC processor rests at PASSIVE_LEVEL.
struct MachineOptions {
    unsigned processors = 2;     // DPC processors, each one thread
    ClockMode clock = ClockMode::Virtual;
    int64_t tick = 10000;        // clock tick in 100-ns units; timers expire on a tick
};

class Machine {
public:
    // Boots the machine and attaches the calling thread to it at PASSIVE_LEVEL.
    explicit Machine(MachineOptions options = {});
    // Stops the processors; reports system threads still running.
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    static Machine& Current();
    static bool Exists();

    const MachineOptions& Options() const;

    // System time in 100-ns units since 1601, as KeQuerySystemTime gives it.
    int64_t Now() const;
    // Time elapsed since boot, in 100-ns units.
    int64_t Uptime() const;

    // Device-side work (a bus completing a transfer, a handset answering): runs `work` on a DPC
    // processor at DISPATCH_LEVEL at `due` (uptime, 100-ns units; 0 = at once). While
    // it is scheduled the virtual clock knows work lies ahead. Returns an id for Cancel.
    uint64_t Schedule(int64_t due, std::function<void()> work, std::string what);
    bool CancelScheduled(uint64_t id);

    // Work in progress outside any wait (a transfer being carried): while the count is above
    // zero the virtual clock does not move.
    void BeginActivity();
    void EndActivity();

    // Returns once no other thread of the machine is runnable and no DPC or scheduled work is
    // due, without moving the clock: the machine has done all it can do at this instant. DPCs
    // queued to the caller itself wait, as ever, for its IRQL to drop below DISPATCH_LEVEL.
    void Settle();
};

// Attaches a thread that was not created by the machine (an application thread) for as long
// as the object lives; the thread starts at PASSIVE_LEVEL. The machine knows the thread only from
// here on: a thread that starts one must see it attached before blocking in a machine wait, or
// the virtual clock may move (or find a deadlock) without it.
class AttachedThread {
public:
    explicit AttachedThread(std::string name);
    ~AttachedThread();
    AttachedThread(const AttachedThread&) = delete;
    AttachedThread& operator=(const AttachedThread&) = delete;
};

// Reports "SystemThreadLeft" for every system thread still running, once each has ended or is
// blocked in a wait; returns their count. The I/O manager calls it when a driver unloads.
size_t RunningSystemThreads();

// How often the calling thread has raised its IRQL from below DISPATCH_LEVEL to DISPATCH_LEVEL or
// above (KeRaiseIrql, a spin lock acquire): lets a test see that a routine raised for a call and
// lowered again. The machine's own running of DPCs is not counted.
uint64_t RaisesToDispatchLevel();

struct SystemThreadInfo {
    const void* startRoutine;
    long priority;  // as last set with KeSetPriorityThread (8 by default)
    bool running;
};
// Every system thread created on this machine, in order of creation.
std::vector<SystemThreadInfo> SystemThreads();

}  // namespace emu
