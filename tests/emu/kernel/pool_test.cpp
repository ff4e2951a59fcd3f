// The pool: tracking, fill, fault injection, and the verifier's checks of frees and leaks.
#include <atomic>
#include <thread>
#include <utility>
#include <vector>

#include "emu/kernel/faults.h"
#include "emu/kernel/pool.h"
#include "tests/emu/kernel/kernel_test.h"
#include "tests/support/machine_test.h"

namespace {

using KernelPool = MachineTest;

constexpr ULONG kOtherTag = 'rhtO';

TEST_F(KernelPool, BlocksAreTrackedByTypeTagAndSizeAndNotZeroed) {
    auto* block = static_cast<unsigned char*>(ExAllocatePoolWithTag(NonPagedPool, 100, COMX_POOL_TAG));
    void* paged = ExAllocatePoolWithTag(PagedPool, 30, COMX_POOL_TAG);
    ASSERT_NE(block, nullptr);
    int type = -1;
    uint32_t tag = 0;
    size_t size = 0;
    ASSERT_TRUE(emu::pool::Describe(block, &type, &tag, &size));
    EXPECT_EQ(type, NonPagedPool);
    EXPECT_EQ(tag, COMX_POOL_TAG);
    EXPECT_EQ(size, 100u);
    int zeros = 0;
    for (int i = 0; i < 100; ++i) zeros += block[i] == 0 ? 1 : 0;
    EXPECT_EQ(zeros, 0);
    EXPECT_EQ(emu::pool::Outstanding(COMX_POOL_TAG).blocks, 2u);
    EXPECT_EQ(emu::pool::Outstanding(COMX_POOL_TAG).bytes, 130u);
    EXPECT_EQ(emu::pool::OutstandingPaged(COMX_POOL_TAG).bytes, 30u);
    ExFreePoolWithTag(block, COMX_POOL_TAG);
    ExFreePool(paged);
    EXPECT_EQ(emu::pool::Outstanding(COMX_POOL_TAG).blocks, 0u);
    EXPECT_FALSE(emu::pool::Describe(block, nullptr, nullptr, nullptr));
}

TEST_F(KernelPool, FaultInjectionFailsTheNthAllocation) {
    emu::faults::FailNth(emu::faults::Kind::Pool, 3);
    void* blocks[4];
    for (void*& b : blocks) b = ExAllocatePoolWithTag(NonPagedPool, 8, COMX_POOL_TAG);
    EXPECT_NE(blocks[0], nullptr);
    EXPECT_NE(blocks[1], nullptr);
    EXPECT_EQ(blocks[2], nullptr);
    EXPECT_NE(blocks[3], nullptr);  // only the n-th
    EXPECT_EQ(emu::faults::Requests(emu::faults::Kind::Pool), 4u);
    for (void* b : blocks) {
        if (b != nullptr) ExFreePool(b);
    }

    emu::faults::FailShare(emu::faults::Kind::Pool, 1.0, 7);
    EXPECT_EQ(ExAllocatePoolWithQuotaTag(static_cast<POOL_TYPE>(NonPagedPool | POOL_QUOTA_FAIL_INSTEAD_OF_RAISE), 8,
                                         COMX_POOL_TAG),
              nullptr);
    emu::verifier::Capture capture;
    EXPECT_EQ(ExAllocatePoolWithQuotaTag(NonPagedPool, 8, COMX_POOL_TAG), nullptr);
    EXPECT_TRUE(capture.Saw("QuotaAllocationRaised"));
}

TEST_F(KernelPool, AWatcherSeesEachRequestBeforeItIsDecided) {
    std::vector<std::pair<uint64_t, bool>> seen;  // request number, and whether the first block exists yet
    void* blocks[3] = {};
    emu::faults::FailNth(emu::faults::Kind::Pool, 2);
    emu::faults::OnRequest(emu::faults::Kind::Pool,
                           [&](uint64_t request) { seen.emplace_back(request, blocks[0] != nullptr); });
    for (void*& b : blocks) b = ExAllocatePoolWithTag(NonPagedPool, 8, COMX_POOL_TAG);
    emu::faults::OnRequest(emu::faults::Kind::Pool, nullptr);
    void* unwatched = ExAllocatePoolWithTag(NonPagedPool, 8, COMX_POOL_TAG);

    // The failed request is seen too, and nothing after the watcher is gone.
    EXPECT_EQ(seen, (std::vector<std::pair<uint64_t, bool>>{{1, false}, {2, true}, {3, true}}));
    EXPECT_EQ(blocks[1], nullptr);
    for (void* b : {blocks[0], blocks[2], unwatched}) {
        ASSERT_NE(b, nullptr);
        ExFreePool(b);
    }
}

TEST_F(KernelPool, BadFreesAreReported) {
    struct Case {
        const char* rule;
        void (*act)(void* block);
    };
    static int notPool;
    const Case cases[] = {
        {"PoolDoubleFree", [](void* block) { ExFreePool(block); ExFreePool(block); }},
        {"PoolFreeNotAllocated", [](void*) { ExFreePool(&notPool); }},
        {"PoolWrongTag", [](void* block) { ExFreePoolWithTag(block, kOtherTag); }},
        {"PagedPoolAboveApcLevel", [](void*) {
             KIRQL old = KfRaiseIrql(DISPATCH_LEVEL);
             void* paged = ExAllocatePoolWithTag(PagedPool, 8, COMX_POOL_TAG);
             KfLowerIrql(old);
             ExFreePool(paged);
         }},
    };
    for (const Case& c : cases) {
        void* block = ExAllocatePoolWithTag(NonPagedPool, 16, COMX_POOL_TAG);
        emu::verifier::Capture capture;
        c.act(block);
        EXPECT_TRUE(capture.Saw(c.rule)) << c.rule;
        if (emu::pool::Describe(block, nullptr, nullptr, nullptr)) ExFreePool(block);
    }
}

TEST_F(KernelPool, DriverLeftoversReportEveryBlockOfItsTagAllocatedOutsideDrivers) {
    DRIVER_OBJECT driver{};
    void* a = ExAllocatePoolWithTag(NonPagedPool, 10, COMX_POOL_TAG);
    void* b = ExAllocatePoolWithTag(NonPagedPool, 20, COMX_POOL_TAG);
    void* other = ExAllocatePoolWithTag(NonPagedPool, 30, kOtherTag);
    ExFreePool(a);
    {
        emu::verifier::Capture capture;
        EXPECT_EQ(emu::pool::CheckDriverLeftovers(&driver, COMX_POOL_TAG, {}, "driver unload"), 1u);
        ASSERT_EQ(capture.Taken().size(), 1u);
        EXPECT_EQ(capture.Taken()[0].rule, "PoolLeak");
        EXPECT_NE(capture.Taken()[0].object.find("20 bytes"), std::string::npos);
        EXPECT_NE(capture.Taken()[0].where.find("driver unload"), std::string::npos);
    }
    ExFreePool(b);
    ExFreePool(other);
    EXPECT_EQ(emu::pool::CheckDriverLeftovers(&driver, COMX_POOL_TAG, {}, "driver unload"), 0u);
}

// The classic crash: a device extension freed while its timer is set, its DPC queued or its
// event waited on. The machine reports it and forgets the objects, so nothing fires into freed memory.
struct Extension {
    KTIMER timer;
    KDPC dpc;
    KEVENT event;
};

VOID NTAPI MustNotRun(PKDPC, PVOID, PVOID, PVOID) { ADD_FAILURE() << "a DPC in freed memory ran"; }

class KernelOneProcessorPool : public MachineTest {
protected:
    KernelOneProcessorPool() : MachineTest(emu::MachineOptions{.processors = 1}) {}
};

TEST_F(KernelOneProcessorPool, FreeingLiveKernelObjectsIsReported) {
    auto* ext = static_cast<Extension*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(Extension), COMX_POOL_TAG));
    KeInitializeTimer(&ext->timer);
    KeInitializeDpc(&ext->dpc, MustNotRun, nullptr);
    KeInitializeEvent(&ext->event, NotificationEvent, FALSE);
    KeSetTimer(&ext->timer, RelativeMs(10), &ext->dpc);
    KEVENT never, done;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    NTSTATUS waitResult = STATUS_PENDING;
    std::atomic<bool> attached{false};
    std::thread waiter([&] {
        emu::AttachedThread thread("waiter");
        attached = true;
        PVOID objects[2] = {&ext->event, &never};
        LARGE_INTEGER timeout = RelativeMs(30);
        waitResult = KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, &timeout, nullptr);
        KeSetEvent(&done, 0, FALSE);
    });
    while (!attached) std::this_thread::yield();
    machine.Settle();  // the waiter is in its wait
    emu::verifier::Capture capture;
    machine.Schedule(0, [&] {
        KeInsertQueueDpc(&ext->dpc, nullptr, nullptr);  // the only processor is busy here...
        ExFreePool(ext);                               // ...so the DPC is still queued
    }, "frees the extension");
    WaitForever(&done);
    waiter.join();
    EXPECT_TRUE(capture.Saw("FreedSetTimer"));
    EXPECT_TRUE(capture.Saw("FreedQueuedDpc"));
    EXPECT_TRUE(capture.Saw("FreedWaitedEvent"));
    EXPECT_EQ(waitResult, STATUS_TIMEOUT);
    EXPECT_EQ(machine.Uptime(), 30 * kMillisecond);
}

}  // namespace
