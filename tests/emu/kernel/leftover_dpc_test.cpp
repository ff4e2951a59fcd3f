// A DPC still queued in a driver's pool when it unloads is reported and never runs; one that has
// run is not reported.
#include <atomic>

#include "emu/kernel/acting_driver.h"
#include "emu/kernel/pool.h"
#include "tests/emu/kernel/kernel_test.h"
#include "tests/support/machine_test.h"

namespace {

DRIVER_OBJECT driver{};
std::atomic<int> runs{0};
size_t reports = 0;
KEVENT done;

struct DriverBlock {
    KDPC dpc;
};

VOID NTAPI Counts(PKDPC, PVOID, PVOID, PVOID) {
    ++runs;
    KeSetEvent(&done, IO_NO_INCREMENT, FALSE);
}

// On the only processor, the driver's DPC queued from here cannot run before this routine returns.
VOID NTAPI QueuesThenChecks(PKDPC, PVOID context, PVOID, PVOID) {
    auto* block = static_cast<DriverBlock*>(context);
    KeInsertQueueDpc(&block->dpc, nullptr, nullptr);
    reports = emu::pool::CheckDriverLeftovers(&driver, COMX_POOL_TAG, {block}, "driver unload");
    KeSetEvent(&done, IO_NO_INCREMENT, FALSE);
}

class LeftoverDpc : public MachineTest {
protected:
    LeftoverDpc() : MachineTest(emu::MachineOptions{.processors = 1}) {
        runs = 0;
        reports = 0;
        KeInitializeEvent(&done, SynchronizationEvent, FALSE);
        emu::kernel::ActingFor acting({&driver, nullptr});
        block = static_cast<DriverBlock*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(DriverBlock), 'cpDT'));
        KeInitializeDpc(&block->dpc, Counts, nullptr);
    }
    ~LeftoverDpc() override { ExFreePool(block); }

    DriverBlock* block;
};

TEST_F(LeftoverDpc, StillQueuedAtUnloadIsReportedAndTakenOut) {
    KDPC checker;
    KeInitializeDpc(&checker, QueuesThenChecks, block);
    emu::verifier::Capture capture;
    KeInsertQueueDpc(&checker, nullptr, nullptr);
    WaitForever(&done);
    machine.Settle();
    EXPECT_EQ(reports, 1u);
    ASSERT_EQ(capture.Taken().size(), 1u);
    EXPECT_EQ(capture.Taken()[0].rule, "DpcQueuedAtUnload");
    EXPECT_NE(capture.Taken()[0].object.find("tag TDpc"), std::string::npos) << capture.Taken()[0].object;
    EXPECT_EQ(runs, 0);
}

TEST_F(LeftoverDpc, AlreadyRunIsNotReported) {
    emu::verifier::Capture capture;
    KeInsertQueueDpc(&block->dpc, nullptr, nullptr);
    WaitForever(&done);
    machine.Settle();
    EXPECT_EQ(emu::pool::CheckDriverLeftovers(&driver, COMX_POOL_TAG, {block}, "driver unload"), 0u);
    EXPECT_TRUE(capture.Taken().empty());
    EXPECT_EQ(runs, 1);
}

}  // namespace
