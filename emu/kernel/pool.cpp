// The pool: blocks with type, tag, size and the driver whose code allocated them tracked, fresh
// blocks filled with a pattern (pool is not zeroed; large ones are mapped from it), fault
// injection, the checks of frees: double free, foreign pointer, wrong tag, and memory still
// holding a queued DPC, a set timer or a waited-on event; and what a driver leaves in pool when
// it unloads.
#include "emu/kernel/pool.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <unordered_map>

#include <sys/mman.h>
#include <unistd.h>

#include "emu/kernel/acting_driver.h"
#include "emu/kernel/core.h"
#include "emu/kernel/describe.h"
#include "emu/kernel/faults.h"
#include "emu/verifier/verifier.h"

namespace emu::kernel {
namespace {

constexpr unsigned char kFreshFill = 0xA5;
constexpr unsigned char kFreedFill = 0xDE;
// How many freed addresses are remembered to tell a double free from a foreign pointer.
constexpr size_t kFreedMemory = 4096;
// No block larger than the whole non-paged pool of a 32-bit Windows can be had; asking for more
// fails as it would there.
constexpr SIZE_T kBlockBytesMax = SIZE_T{256} << 20;
// Blocks from this size up are mapped copy-on-write from a piece of the pattern instead of being
// filled: a receive queue of a few hundred megabytes then costs only the pages the driver
// touches, and once freed it is unmapped, so that a later touch faults.
constexpr SIZE_T kPatternPieceBytes = SIZE_T{1} << 20;

struct BlockInfo {
    size_t size;
    bool mapped;
    int type;
    ULONG tag;
    const void* caller;
    const void* driver;  // whose code allocated it; null for the machine's own code or a test
};

struct Pool {
    std::mutex lock;
    std::map<uintptr_t, BlockInfo> blocks;
    std::unordered_map<uintptr_t, uint64_t> freed;  // address -> when it was freed
    std::deque<std::pair<uintptr_t, uint64_t>> freedOrder;
    uint64_t frees = 0;
    // Moves on with every change to `blocks`, so that what was learnt about an address stays
    // true while it has not moved.
    std::atomic<uint64_t> epoch{0};
};

Pool& ThePool() {
    static Pool pool;
    return pool;
}

// Tests a bit and not equality, so pool types that combine PagedPool with other flags count as
// paged too.
bool IsPaged(int type) { return (type & PagedPool) != 0; }

const char* TypeName(int type) { return IsPaged(type) ? "paged" : "non-paged"; }

std::string DescribeBlock(uintptr_t start, const BlockInfo& b) {
    return "pool block " + Hex(reinterpret_cast<const void*>(start)) + " of " + std::to_string(b.size) + " bytes, " +
           TypeName(b.type) + ", tag " + TagText(b.tag) + ", allocated by " + CodeAddress(b.caller);
}

void RememberFreed(Pool& pool, uintptr_t address) {
    uint64_t when = ++pool.frees;
    pool.freed[address] = when;
    pool.freedOrder.emplace_back(address, when);
    if (pool.freedOrder.size() > kFreedMemory) {
        auto [oldest, at] = pool.freedOrder.front();
        pool.freedOrder.pop_front();
        auto it = pool.freed.find(oldest);
        // An address can be in the queue more than once. If it was freed as number 1, allocated
        // again and freed as number 50, the map holds 50; when entry 1 leaves the queue the
        // numbers differ, and the newer record stays.
        if (it != pool.freed.end() && it->second == at) pool.freed.erase(it);
    }
}

// A file of one pattern piece, shared by every mapped block; -1 when it cannot be made.
int PatternPiece() {
    static const int piece = [] {
        const int fd = memfd_create("comx-pool-pattern", MFD_CLOEXEC);
        if (fd < 0) return -1;
        void* view = ftruncate(fd, kPatternPieceBytes) == 0
                         ? mmap(nullptr, kPatternPieceBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                         : MAP_FAILED;
        if (view == MAP_FAILED) {
            close(fd);
            return -1;
        }
        std::memset(view, kFreshFill, kPatternPieceBytes);
        munmap(view, kPatternPieceBytes);
        return fd;
    }();
    return piece;
}

size_t MappedSpan(size_t bytes) { return (bytes + kPatternPieceBytes - 1) / kPatternPieceBytes * kPatternPieceBytes; }

void* MapBlock(size_t bytes) {
    const int piece = PatternPiece();
    if (piece < 0) return nullptr;
    const size_t span = MappedSpan(bytes);
    void* base = mmap(nullptr, span, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED) return nullptr;
    for (size_t at = 0; at < span; at += kPatternPieceBytes) {
        if (mmap(static_cast<char*>(base) + at, kPatternPieceBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED,
                 piece, 0) == MAP_FAILED) {
            munmap(base, span);
            return nullptr;
        }
    }
    return base;
}

void* TakeMemory(size_t bytes, bool* mapped) {
    *mapped = bytes >= kPatternPieceBytes;
    if (*mapped) {
        if (void* p = MapBlock(bytes)) return p;
        *mapped = false;
    }
    void* p = std::malloc(bytes != 0 ? bytes : 1);
    if (p != nullptr) std::memset(p, kFreshFill, bytes);
    return p;
}

void GiveBackMemory(void* p, const BlockInfo& b) {
    if (b.mapped) {
        munmap(p, MappedSpan(b.size));
        return;
    }
    std::memset(p, kFreedFill, b.size);
    std::free(p);
}

PVOID Allocate(int type, SIZE_T bytes, ULONG tag, CallSite site) {
    EmuThread& self = Self(site.service);
    if (IsPaged(type) && self.irql.load() > APC_LEVEL) {
        verifier::Report("PagedPoolAboveApcLevel", std::to_string(bytes) + " bytes of paged pool",
                         site.Text() + " at " + IrqlName(self.irql.load()));
    }
    if (faults::ShouldFail(faults::Kind::Pool)) return nullptr;
    if (bytes > kBlockBytesMax) return nullptr;
    bool mapped;
    void* p = TakeMemory(bytes, &mapped);
    if (p == nullptr) return nullptr;
    const void* driver = ActingNow().driver;
    Pool& pool = ThePool();
    std::lock_guard<std::mutex> guard(pool.lock);
    auto address = reinterpret_cast<uintptr_t>(p);
    pool.blocks[address] = BlockInfo{bytes, mapped, type, tag, site.caller, driver};
    pool.epoch.fetch_add(1, std::memory_order_release);
    pool.freed.erase(address);
    return p;
}

// The kernel objects a block still holds are reported and taken out of the machine's queues, so
// that nothing touches the memory once it is gone.
void CheckLiveObjects(uintptr_t start, const BlockInfo& b, CallSite site) {
    Core& core = TheCore();
    std::vector<const void*> dpcs, timers, events;
    {
        std::lock_guard<std::mutex> guard(core.lock);
        dpcs = DequeueDpcsWithin(core, start, start + b.size);
        timers = CancelTimersWithin(core, start, start + b.size);
        events = DropWaitsWithin(core, start, start + b.size);
    }
    if (dpcs.empty() && timers.empty() && events.empty()) return;
    std::string block = DescribeBlock(start, b);
    for (const void* d : dpcs) verifier::Report("FreedQueuedDpc", "DPC " + Hex(d) + " in " + block, site.Text());
    for (const void* t : timers) verifier::Report("FreedSetTimer", "timer " + Hex(t) + " in " + block, site.Text());
    for (const void* e : events) verifier::Report("FreedWaitedEvent", DescribeObject(e) + " in " + block, site.Text());
}

void Free(PVOID p, ULONG tag, bool tagGiven, CallSite site) {
    EmuThread& self = Self(site.service);
    Pool& pool = ThePool();
    auto address = reinterpret_cast<uintptr_t>(p);
    BlockInfo b{};
    {
        std::lock_guard<std::mutex> guard(pool.lock);
        auto it = pool.blocks.find(address);
        if (it == pool.blocks.end()) {
            bool twice = pool.freed.count(address) != 0;
            verifier::Report(twice ? "PoolDoubleFree" : "PoolFreeNotAllocated",
                             "pointer " + Hex(p) + (twice ? ", freed before" : ", not a pool block"), site.Text());
            return;
        }
        b = it->second;
        pool.blocks.erase(it);
        pool.epoch.fetch_add(1, std::memory_order_release);
        RememberFreed(pool, address);
    }
    if (tagGiven && tag != b.tag) {
        verifier::Report("PoolWrongTag", DescribeBlock(address, b) + " freed with tag " + TagText(tag), site.Text());
    }
    if (IsPaged(b.type) && self.irql.load() > APC_LEVEL) {
        verifier::Report("PagedPoolAboveApcLevel", DescribeBlock(address, b), site.Text() + " at " + IrqlName(self.irql.load()));
    }
    CheckLiveObjects(address, b, site);
    GiveBackMemory(p, b);
}

}  // namespace

uint64_t PoolEpoch() { return ThePool().epoch.load(std::memory_order_acquire); }

bool PoolBlockContaining(const void* address, uintptr_t* start, size_t* size, ULONG* tag) {
    Pool& pool = ThePool();
    std::lock_guard<std::mutex> guard(pool.lock);
    auto a = reinterpret_cast<uintptr_t>(address);
    // Finds the first block starting after the address, so the one before it is the only
    // candidate. With a block at 0x1000 of 0x40 bytes, 0x1010 steps back to it and lies inside,
    // while 0x1040 is already past its end. If no block starts at or below the address, there is
    // nothing to step back to. The outputs are written only on success.
    auto it = pool.blocks.upper_bound(a);
    if (it == pool.blocks.begin()) return false;
    --it;
    if (a >= it->first + it->second.size) return false;
    *start = it->first;
    *size = it->second.size;
    *tag = it->second.tag;
    return true;
}

void ReleaseAllPool() {
    Pool& pool = ThePool();
    std::lock_guard<std::mutex> guard(pool.lock);
    for (const auto& [address, block] : pool.blocks) std::free(reinterpret_cast<void*>(address));
    pool.blocks.clear();
    pool.epoch.fetch_add(1, std::memory_order_release);
    pool.freed.clear();
    pool.freedOrder.clear();
}

}  // namespace emu::kernel

namespace emu::pool {

using namespace emu::kernel;

namespace {

Usage Sum(uint32_t tag, bool pagedOnly) {
    Pool& pool = ThePool();
    std::lock_guard<std::mutex> guard(pool.lock);
    Usage usage;
    for (const auto& [address, b] : pool.blocks) {
        // Tags are compared across all drivers, so blocks of different owners sharing a tag are
        // added together.
        if (b.tag != tag || (pagedOnly && !IsPaged(b.type))) continue;
        ++usage.blocks;
        usage.bytes += b.size;
    }
    return usage;
}

}  // namespace

Usage Outstanding(uint32_t tag) { return Sum(tag, false); }

Usage OutstandingPaged(uint32_t tag) { return Sum(tag, true); }

// Needs the exact start of a block, unlike PoolBlockContaining. Each output may be null when the
// caller does not want it.
bool Describe(const void* block, int* poolType, uint32_t* tag, size_t* size) {
    Pool& pool = ThePool();
    std::lock_guard<std::mutex> guard(pool.lock);
    auto it = pool.blocks.find(reinterpret_cast<uintptr_t>(block));
    if (it == pool.blocks.end()) return false;
    if (poolType != nullptr) *poolType = it->second.type;
    if (tag != nullptr) *tag = it->second.tag;
    if (size != nullptr) *size = it->second.size;
    return true;
}

size_t CheckDriverLeftovers(const void* driver, uint32_t ownTag, const std::vector<const void*>& accounted,
                            const char* when) {
    // Copied so that the pool's lock is free again before core.lock is taken and before anything
    // is reported.
    std::vector<std::pair<uintptr_t, BlockInfo>> owned;
    {
        Pool& pool = ThePool();
        std::lock_guard<std::mutex> guard(pool.lock);
        for (const auto& [address, b] : pool.blocks) {
            // A block allocated by the machine's own code has no driver; it counts as this
            // driver's when it carries the driver's tag.
            if (b.driver == driver || (b.driver == nullptr && b.tag == ownTag)) owned.emplace_back(address, b);
        }
    }
    std::string where = std::string("still there at ") + when;
    size_t reports = 0;
    for (const auto& [address, b] : owned) {
        // Accounted blocks are spared the leak report only. They stay in owned, so timers and DPCs
        // inside them are still looked for below.
        if (std::find(accounted.begin(), accounted.end(), reinterpret_cast<const void*>(address)) != accounted.end()) continue;
        verifier::Report("PoolLeak", DescribeBlock(address, b), std::string("still allocated at ") + when);
        ++reports;
    }
    // Once the driver is gone nothing may run its DPCs or expire its timers: each is taken out of
    // the machine's queues as it is reported.
    std::vector<ArmedTimer> armed = TimersSetBy(static_cast<const DRIVER_OBJECT*>(driver));
    std::vector<const KDPC*> inserted = DpcsInsertedBy(static_cast<const DRIVER_OBJECT*>(driver));
    std::vector<std::pair<std::string, std::string>> objects;  // rule, object
    {
        Core& core = TheCore();
        std::lock_guard<std::mutex> guard(core.lock);
        // Takes timers, and DPCs if asked, out of the queues in an address range and notes them
        // for later. Since each find is removed, an object inside an owned block is listed in the
        // first pass and not found again by the passes over armed and inserted.
        auto takeWithin = [&](uintptr_t begin, uintptr_t end, bool withDpcs, const std::string& place) {
            for (const void* t : CancelTimersWithin(core, begin, end)) objects.emplace_back("TimerSetAtUnload", "timer " + Hex(t) + place);
            if (!withDpcs) return;
            for (const void* d : DequeueDpcsWithin(core, begin, end)) objects.emplace_back("DpcQueuedAtUnload", "DPC " + Hex(d) + place);
        };
        for (const auto& [address, b] : owned) takeWithin(address, address + b.size, true, " in " + DescribeBlock(address, b));
        for (const ArmedTimer& a : armed) {
            auto timer = reinterpret_cast<uintptr_t>(a.timer);
            // A one-byte range picks out the object that starts exactly at this address, which
            // also covers timers outside pool, such as in a global. DPCs are left out here because
            // the timer's own DPC gets its own search next.
            takeWithin(timer, timer + 1, false, ", set by the driver");
            auto dpc = reinterpret_cast<uintptr_t>(a.dpc);
            // A timer may have been set without a DPC. With one, it may already have expired and
            // left its DPC queued, which is why the DPC is looked for separately.
            if (a.dpc != nullptr) takeWithin(dpc, dpc + 1, true, ", a timer DPC of the driver");
        }
        for (const KDPC* d : inserted) {
            auto dpc = reinterpret_cast<uintptr_t>(d);
            takeWithin(dpc, dpc + 1, true, ", inserted by the driver");
        }
    }
    for (const auto& [rule, object] : objects) verifier::Report(rule, object, where);
    // Leaked blocks and removed objects are added up, so one block holding one set timer counts as
    // 2 unless it is accounted for.
    return reports + objects.size();
}

}  // namespace emu::pool

using namespace emu::kernel;

extern "C" PVOID NTAPI ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag) {
    // The return address is taken in the exported routine itself, so it points into the calling
    // code and not into this file.
    return Allocate(PoolType, NumberOfBytes, Tag, {"ExAllocatePoolWithTag", __builtin_return_address(0)});
}

extern "C" PVOID NTAPI ExAllocatePoolWithQuotaTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag) {
    CallSite site{"ExAllocatePoolWithQuotaTag", __builtin_return_address(0)};
    bool failInsteadOfRaise = (PoolType & POOL_QUOTA_FAIL_INSTEAD_OF_RAISE) != 0;
    // The flag only says how to fail, so it is stripped before the type is stored with the block.
    PVOID p = Allocate(PoolType & ~POOL_QUOTA_FAIL_INSTEAD_OF_RAISE, NumberOfBytes, Tag, site);
    if (p == nullptr && !failInsteadOfRaise) {
        // Windows raises an exception here, which kernel code without a handler does not survive.
        emu::verifier::Report("QuotaAllocationRaised",
                              std::to_string(NumberOfBytes) + " bytes without POOL_QUOTA_FAIL_INSTEAD_OF_RAISE",
                              site.Text());
    }
    // Null is returned even after the report, so the caller still runs on if Report returns.
    return p;
}

// The false marks the 0 as "no tag given", so Free skips the tag comparison.
extern "C" VOID NTAPI ExFreePool(PVOID P) { Free(P, 0, false, {"ExFreePool", __builtin_return_address(0)}); }

extern "C" VOID NTAPI ExFreePoolWithTag(PVOID P, ULONG Tag) {
    Free(P, Tag, true, {"ExFreePoolWithTag", __builtin_return_address(0)});
}
