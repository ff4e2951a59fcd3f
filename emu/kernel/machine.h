// The emulated machine: threads with their IRQL, DPC processors, the clock, timers and waits.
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

struct MachineOptions {
    unsigned processors = 2;     // DPC processors, each one thread at DISPATCH_LEVEL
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

    // Device-side work (a bus completing a transfer, a handset answering): runs `work` on an
    // emulated processor at DISPATCH_LEVEL at `due` (uptime, 100-ns units; 0 = at once). While
    // it is scheduled the virtual clock knows work lies ahead. Returns an id for Cancel.
    uint64_t Schedule(int64_t due, std::function<void()> work, std::string what);
    bool CancelScheduled(uint64_t id);

    // Work in progress outside any wait (a transfer being carried): while the count is above
    // zero the virtual clock does not move.
    void BeginActivity();
    void EndActivity();

    // Returns once no other thread of the machine is runnable and no DPC or scheduled work is
    // due, without moving the clock: the machine has done all it can do at this instant.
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

struct SystemThreadInfo {
    const void* startRoutine;
    long priority;  // as last set with KeSetPriorityThread (8 by default)
    bool running;
};
// Every system thread created on this machine, in order of creation.
std::vector<SystemThreadInfo> SystemThreads();

}  // namespace emu
