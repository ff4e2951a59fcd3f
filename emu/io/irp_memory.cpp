/*
 * Lays IRPs out in heap blocks and frees them late: a released IRP joins a first-in, first-out
 * queue, and its memory and tracking record go only after 256 newer releases.
 */
#include "emu/io/irp_memory.h"

#include <deque>
#include <mutex>

#include "emu/io/irp_tracking.h"
#include "emu/io/per_machine.h"

namespace emu::io {
namespace {

constexpr SHORT kIoTypeIrp = 6;
// How many released IRPs stay readable.
constexpr size_t kKeptReleased = 256;

struct Kept {
    std::mutex lock;
    std::deque<PIRP> released;

    ~Kept() {
        for (PIRP irp : released) ::operator delete(irp);
    }
};

Kept& Released() { return PerMachine<Kept>(); }

}  // namespace

void LayOutIrp(PIRP irp, USHORT packetSize, CCHAR stackSize) {
    RtlZeroMemory(irp, packetSize);
    irp->Type = kIoTypeIrp;
    irp->Size = packetSize;
    irp->StackCount = stackSize;
    // One past the last location, which the pointer below matches: with stackSize 2 this is 3, and
    // the first send steps down to location 2.
    irp->CurrentLocation = static_cast<CHAR>(stackSize + 1);
    InitializeListHead(&irp->ThreadListEntry);
    irp->Tail.Overlay.CurrentStackLocation = reinterpret_cast<PIO_STACK_LOCATION>(irp + 1) + stackSize;
}

PIRP AllocateOwnIrp(CCHAR stackSize) {
    USHORT size = IoSizeOfIrp(stackSize);
    auto* irp = static_cast<PIRP>(::operator new(size));
    LayOutIrp(irp, size, stackSize);
    irps::Track(irp, false);
    return irp;
}

void ReleaseOwnIrp(PIRP irp) {
    PIRP oldest = nullptr;
    {
        Kept& kept = Released();
        std::lock_guard<std::mutex> guard(kept.lock);
        kept.released.push_back(irp);
        if (kept.released.size() <= kKeptReleased) return;
        oldest = kept.released.front();
        kept.released.pop_front();
    }
    // Forgotten before the delete: afterwards a new IRP could already have this address, and its
    // record would be erased instead.
    irps::Forget(oldest);
    ::operator delete(oldest);
}

}  // namespace emu::io
