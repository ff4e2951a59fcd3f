#include "host/win32/overlapped_io.h"

#include <algorithm>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "emu/kernel/machine.h"
#include "host/win32/last_error.h"
#include "host/win32/machine_host.h"

namespace comx::win32 {
namespace {

// A request of the program that the driver still holds.
struct InFlight {
    std::shared_ptr<emu::io::Request> request;
    std::shared_ptr<PortObject> port;
    LPOVERLAPPED overlapped = nullptr;   // the caller's, if it gave one
    std::shared_ptr<EventObject> event;  // the OVERLAPPED's, if it has one
    std::thread::id thread;
};

// One wait takes the watcher's wake event and one event per request.
constexpr size_t kWatchedPerThreadMax = MAXIMUM_WAIT_OBJECTS - 1;

struct Watcher {
    std::thread thread;
    KEVENT wake{};
    std::vector<std::shared_ptr<InFlight>> watched;
};

std::mutex flightLock;  // every list below and each watcher's
std::vector<std::shared_ptr<InFlight>> inFlight;
std::vector<std::unique_ptr<Watcher>> watchers;
bool watchersStopping = false;

constexpr ULONG_PTR kPending = static_cast<ULONG>(STATUS_PENDING);

NTSTATUS StatusOf(const OVERLAPPED* overlapped) {
    return static_cast<NTSTATUS>(static_cast<ULONG>(__atomic_load_n(&overlapped->Internal, __ATOMIC_ACQUIRE)));
}

// Byte count first: a program that sees the status no longer pending reads a final count.
void WriteResult(LPOVERLAPPED overlapped, const IO_STATUS_BLOCK& result) {
    overlapped->InternalHigh = result.Information;
    __atomic_store_n(&overlapped->Internal, static_cast<ULONG_PTR>(static_cast<ULONG>(result.Status)), __ATOMIC_RELEASE);
}

void Forget(const std::shared_ptr<InFlight>& entry) {
    std::lock_guard<std::mutex> guard(flightLock);
    inFlight.erase(std::remove(inFlight.begin(), inFlight.end(), entry), inFlight.end());
}

// What Windows does as a request ends: the result into the OVERLAPPED, then the handle's and the
// OVERLAPPED's event signalled.
void Finish(const InFlight& entry) {
    const IO_STATUS_BLOCK result = entry.request->Result();
    if (entry.overlapped != nullptr) WriteResult(entry.overlapped, result);
    KeSetEvent(entry.port->Completed(), IO_NO_INCREMENT, FALSE);
    if (entry.event != nullptr) KeSetEvent(entry.event->Signal(), IO_NO_INCREMENT, FALSE);
}

BOOL Outcome(const IO_STATUS_BLOCK& result, LPDWORD transferred) {
    if (transferred != nullptr) *transferred = static_cast<DWORD>(result.Information);
    if (!NT_SUCCESS(result.Status)) return FailStatus(result.Status);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

void Watch(Watcher* self, std::promise<void>* attached) {
    emu::AttachedThread attachment("overlapped watcher");
    attached->set_value();
    for (;;) {
        std::vector<std::shared_ptr<InFlight>> watched;
        {
            std::lock_guard<std::mutex> guard(flightLock);
            if (watchersStopping) return;
            watched = self->watched;
        }
        std::vector<PVOID> signals{&self->wake};
        for (const auto& entry : watched) signals.push_back(entry->request->Event());
        KWAIT_BLOCK blocks[MAXIMUM_WAIT_OBJECTS];
        KeWaitForMultipleObjects(static_cast<ULONG>(signals.size()), signals.data(), WaitAny, Executive, KernelMode,
                                 FALSE, nullptr, blocks);
        std::vector<std::shared_ptr<InFlight>> done;
        {
            std::lock_guard<std::mutex> guard(flightLock);
            if (watchersStopping) return;
            for (const auto& entry : watched) {
                if (!entry->request->Done()) continue;
                done.push_back(entry);
                self->watched.erase(std::remove(self->watched.begin(), self->watched.end(), entry), self->watched.end());
                inFlight.erase(std::remove(inFlight.begin(), inFlight.end(), entry), inFlight.end());
            }
        }
        for (const auto& entry : done) Finish(*entry);
    }
}

// Hands a pending request to a watcher with room, starting one when all are full.
void Track(const std::shared_ptr<InFlight>& entry) {
    std::lock_guard<std::mutex> guard(flightLock);
    Watcher* chosen = nullptr;
    for (const auto& watcher : watchers) {
        if (watcher->watched.size() < kWatchedPerThreadMax) chosen = watcher.get();
    }
    if (chosen == nullptr) {
        auto watcher = std::make_unique<Watcher>();
        KeInitializeEvent(&watcher->wake, SynchronizationEvent, FALSE);
        watchersStopping = false;
        // Attached before this thread waits again, so the virtual clock counts it.
        std::promise<void> attached;
        watcher->thread = std::thread(Watch, watcher.get(), &attached);
        attached.get_future().wait();
        chosen = watcher.get();
        watchers.push_back(std::move(watcher));
    }
    chosen->watched.push_back(entry);
    KeSetEvent(&chosen->wake, IO_NO_INCREMENT, FALSE);
}

std::shared_ptr<InFlight> Begin(const std::shared_ptr<PortObject>& port, const emu::io::RequestSpec& request,
                                LPOVERLAPPED overlapped, std::shared_ptr<EventObject> event) {
    auto entry = std::make_shared<InFlight>();
    entry->port = port;
    entry->overlapped = overlapped;
    entry->event = std::move(event);
    entry->thread = std::this_thread::get_id();
    entry->request = port->File().Start(request);
    std::lock_guard<std::mutex> guard(flightLock);
    inFlight.push_back(entry);
    return entry;
}

BOOL Pend(const std::shared_ptr<PortObject>& port, const emu::io::RequestSpec& request, LPOVERLAPPED overlapped,
          LPDWORD transferred) {
    std::shared_ptr<EventObject> event;
    if (overlapped->hEvent != nullptr) {
        // The low bit only keeps a completion port away, which this library has none of.
        event = LookUpEvent(reinterpret_cast<HANDLE>(reinterpret_cast<uintptr_t>(overlapped->hEvent) & ~uintptr_t{1}));
        if (event == nullptr) return FALSE;
        KeClearEvent(event->Signal());
    }
    overlapped->InternalHigh = 0;
    __atomic_store_n(&overlapped->Internal, kPending, __ATOMIC_RELEASE);
    KeClearEvent(port->Completed());
    auto entry = Begin(port, request, overlapped, std::move(event));
    if (!entry->request->Done()) {
        Track(entry);
        return Fail(ERROR_IO_PENDING);
    }
    Forget(entry);
    Finish(*entry);
    return Outcome(entry->request->Result(), transferred);
}

BOOL Wait(const std::shared_ptr<PortObject>& port, const emu::io::RequestSpec& request, LPOVERLAPPED overlapped,
          LPDWORD transferred) {
    std::shared_ptr<EventObject> event;
    if (overlapped != nullptr && overlapped->hEvent != nullptr) {
        event = LookUpEvent(reinterpret_cast<HANDLE>(reinterpret_cast<uintptr_t>(overlapped->hEvent) & ~uintptr_t{1}));
        if (event == nullptr) return FALSE;
    }
    const bool serialised = !port->Overlapped();
    if (serialised) KeWaitForSingleObject(port->Idle(), Executive, UserMode, FALSE, nullptr);
    auto entry = Begin(port, request, overlapped, std::move(event));
    entry->request->Wait();
    Forget(entry);
    if (serialised) KeSetEvent(port->Idle(), IO_NO_INCREMENT, FALSE);
    Finish(*entry);
    return Outcome(entry->request->Result(), transferred);
}

}  // namespace

BOOL Issue(const std::shared_ptr<PortObject>& port, const emu::io::RequestSpec& request, LPOVERLAPPED overlapped,
           LPDWORD transferred) {
    if (transferred != nullptr) *transferred = 0;
    if (!EnterMachine()) return FALSE;
    if (port->Closed()) return Fail(ERROR_INVALID_HANDLE);
    if (port->Overlapped() && overlapped != nullptr) return Pend(port, request, overlapped, transferred);
    // Windows would report such a request done before it is; waiting for it loses nothing.
    return Wait(port, request, overlapped, transferred);
}

BOOL Control(HANDLE handle, ULONG ioControlCode, const void* input, ULONG inputLength, void* output,
             ULONG outputLength, ULONG_PTR* information) {
    auto port = LookUpPort(handle);
    if (port == nullptr) return FALSE;
    DWORD transferred = 0;
    const BOOL done = Issue(port, emu::io::DeviceControlRequest(ioControlCode, input, inputLength, output, outputLength),
                            nullptr, &transferred);
    if (information != nullptr) *information = transferred;
    return done;
}

BOOL CancelRequests(const std::shared_ptr<PortObject>& port, CancelScope scope, LPOVERLAPPED overlapped) {
    if (!EnterMachine()) return FALSE;
    std::vector<std::shared_ptr<emu::io::Request>> cancelling;
    {
        std::lock_guard<std::mutex> guard(flightLock);
        for (const auto& entry : inFlight) {
            if (entry->port != port) continue;
            if (scope == CancelScope::CallingThread && entry->thread != std::this_thread::get_id()) continue;
            if (scope == CancelScope::OneRequest && entry->overlapped != overlapped) continue;
            cancelling.push_back(entry->request);
        }
    }
    for (const auto& request : cancelling) request->Cancel();
    if (cancelling.empty() && scope != CancelScope::CallingThread) return Fail(ERROR_NOT_FOUND);
    return TRUE;
}

void StopWatchers() {
    std::vector<std::unique_ptr<Watcher>> stopping;
    {
        std::lock_guard<std::mutex> guard(flightLock);
        watchersStopping = true;
        stopping.swap(watchers);
        inFlight.clear();
    }
    for (const auto& watcher : stopping) KeSetEvent(&watcher->wake, IO_NO_INCREMENT, FALSE);
    for (const auto& watcher : stopping) watcher->thread.join();
}

}  // namespace comx::win32

using namespace comx::win32;

extern "C" {

BOOL WINAPI GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped, LPDWORD lpNumberOfBytesTransferred,
                                BOOL bWait) {
    if (lpOverlapped == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    auto port = LookUpPort(hFile);
    if (port == nullptr || !EnterMachine()) return FALSE;
    if (StatusOf(lpOverlapped) == STATUS_PENDING) {
        if (!bWait) return Fail(ERROR_IO_INCOMPLETE);
        std::shared_ptr<EventObject> event;
        if (lpOverlapped->hEvent != nullptr) {
            event = LookUpEvent(
                reinterpret_cast<HANDLE>(reinterpret_cast<uintptr_t>(lpOverlapped->hEvent) & ~uintptr_t{1}));
            if (event == nullptr) return FALSE;
        }
        PKEVENT signal = event != nullptr ? event->Signal() : port->Completed();
        while (StatusOf(lpOverlapped) == STATUS_PENDING) {
            // The handle's signal stays set from an earlier request: clear it, then look again.
            if (event == nullptr) {
                KeClearEvent(signal);
                if (StatusOf(lpOverlapped) != STATUS_PENDING) break;
            }
            KeWaitForSingleObject(signal, Executive, UserMode, FALSE, nullptr);
        }
    }
    IO_STATUS_BLOCK result{};
    result.Status = StatusOf(lpOverlapped);
    result.Information = lpOverlapped->InternalHigh;
    if (lpNumberOfBytesTransferred != nullptr) *lpNumberOfBytesTransferred = static_cast<DWORD>(result.Information);
    if (!NT_SUCCESS(result.Status)) return FailStatus(result.Status);
    return TRUE;
}

BOOL WINAPI CancelIo(HANDLE hFile) {
    auto port = LookUpPort(hFile);
    if (port == nullptr) return FALSE;
    return CancelRequests(port, CancelScope::CallingThread, nullptr);
}

BOOL WINAPI CancelIoEx(HANDLE hFile, LPOVERLAPPED lpOverlapped) {
    auto port = LookUpPort(hFile);
    if (port == nullptr) return FALSE;
    return CancelRequests(port, lpOverlapped != nullptr ? CancelScope::OneRequest : CancelScope::Every, lpOverlapped);
}

}
