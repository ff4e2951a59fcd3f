// Real time taken by the emulated kernel's basic operations: a spin lock pair, a DPC round trip
// and a millisecond of virtual delay. Prints one line per figure, the median of several runs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "emu/kernel/machine.h"
#include "platform/kernel.h"

namespace {

constexpr int kRuns = 7;
constexpr int kSpinLockPairs = 200000;
constexpr int kDpcRoundTrips = 20000;
constexpr int kDelays = 20000;
constexpr LONGLONG kOneMillisecond = 10000;  // 100-ns units

template <typename Body>
double MedianNanoseconds(int count, Body body) {
    std::vector<double> perOperation;
    for (int run = 0; run < kRuns; ++run) {
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < count; ++i) body();
        std::chrono::duration<double, std::nano> elapsed = std::chrono::steady_clock::now() - start;
        perOperation.push_back(elapsed.count() / count);
    }
    std::sort(perOperation.begin(), perOperation.end());
    return perOperation[kRuns / 2];
}

VOID NTAPI SignalDone(PKDPC, PVOID context, PVOID, PVOID) { KeSetEvent(static_cast<PKEVENT>(context), 0, FALSE); }

void SpinLockPair() {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    double ns = MedianNanoseconds(kSpinLockPairs, [&] { KfReleaseSpinLock(&lock, KfAcquireSpinLock(&lock)); });
    std::printf("spin lock pair (acquire and release at PASSIVE_LEVEL): %.0f ns\n", ns);
}

// The inserter at PASSIVE_LEVEL queues a DPC that sets an event, and waits for the event: the
// DPC runs on the inserter itself, or, targeted, on a DPC processor.
void DpcRoundTrip(bool targeted) {
    KEVENT done;
    KeInitializeEvent(&done, SynchronizationEvent, FALSE);
    KDPC dpc;
    KeInitializeDpc(&dpc, SignalDone, &done);
    if (targeted) KeSetTargetProcessorDpc(&dpc, 1);
    double ns = MedianNanoseconds(kDpcRoundTrips, [&] {
        KeInsertQueueDpc(&dpc, nullptr, nullptr);
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    });
    std::printf("DPC round trip (insert at PASSIVE_LEVEL, wait for the event it sets)%s: %.2f us\n",
                targeted ? ", targeted at DPC processor 1" : "", ns / 1000);
}

void VirtualDelay() {
    LARGE_INTEGER interval;
    interval.QuadPart = -kOneMillisecond;
    double ns = MedianNanoseconds(kDelays, [&] { KeDelayExecutionThread(KernelMode, FALSE, &interval); });
    std::printf("1 ms of virtual delay (KeDelayExecutionThread): %.2f us of real time\n", ns / 1000);
}

}  // namespace

int main() {
    emu::Machine machine;
    SpinLockPair();
    DpcRoundTrip(false);
    DpcRoundTrip(true);
    VirtualDelay();
    return 0;
}
