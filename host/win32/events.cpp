// Events and waits. Every wait is a wait of the emulated machine, so on the virtual clock a
// program blocked here lets time move on to the next timeout.
#include <string>
#include <vector>

#include "host/win32/handle_table.h"
#include "host/win32/last_error.h"
#include "host/win32/machine_host.h"
#include "host/win32/text.h"

namespace comx::win32 {
namespace {

HANDLE CreateEventNamed(BOOL manualReset, BOOL initialState, const std::u16string* name) {
    if (!EnterMachine()) return nullptr;
    std::shared_ptr<EventObject> event;
    if (name != nullptr) event = NamedEvent(*name);
    const bool existed = event != nullptr;
    if (!existed) {
        event = std::make_shared<EventObject>(manualReset != FALSE, initialState != FALSE);
        if (name != nullptr) NameEvent(*name, event);
    }
    HANDLE handle = InsertHandle(event);
    SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return handle;
}

// A due time for KeWaitFor*: relative, in 100-ns units; null for INFINITE.
PLARGE_INTEGER DueTime(DWORD milliseconds, LARGE_INTEGER* storage) {
    if (milliseconds == INFINITE) return nullptr;
    storage->QuadPart = -10000LL * milliseconds;
    return storage;
}

}  // namespace
}  // namespace comx::win32

using namespace comx::win32;

extern "C" {

HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState, LPCSTR lpName) {
    if (lpName == nullptr) return CreateEventNamed(bManualReset, bInitialState, nullptr);
    const std::u16string name = Widen(lpName);
    return CreateEventNamed(bManualReset, bInitialState, &name);
}

HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState, LPCWSTR lpName) {
    if (lpName == nullptr) return CreateEventNamed(bManualReset, bInitialState, nullptr);
    const std::u16string name(lpName);
    return CreateEventNamed(bManualReset, bInitialState, &name);
}

BOOL WINAPI SetEvent(HANDLE hEvent) {
    auto event = LookUpEvent(hEvent);
    if (event == nullptr || !EnterMachine()) return FALSE;
    KeSetEvent(event->Signal(), IO_NO_INCREMENT, FALSE);
    return TRUE;
}

BOOL WINAPI ResetEvent(HANDLE hEvent) {
    auto event = LookUpEvent(hEvent);
    if (event == nullptr || !EnterMachine()) return FALSE;
    KeClearEvent(event->Signal());
    return TRUE;
}

DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
    return WaitForMultipleObjects(1, &hHandle, TRUE, dwMilliseconds);
}

DWORD WINAPI WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds) {
    if (nCount == 0 || nCount > MAXIMUM_WAIT_OBJECTS || lpHandles == nullptr) {
        Fail(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    std::vector<std::shared_ptr<HandleObject>> objects;
    std::vector<PVOID> signals;
    for (DWORD i = 0; i < nCount; ++i) {
        auto object = LookUpHandle(lpHandles[i]);
        if (object == nullptr) return WAIT_FAILED;
        for (PVOID seen : signals) {
            // Windows refuses the same object twice in a wait for all of them.
            if (bWaitAll && seen == object->Signal()) {
                Fail(ERROR_INVALID_PARAMETER);
                return WAIT_FAILED;
            }
        }
        signals.push_back(object->Signal());
        objects.push_back(std::move(object));
    }
    if (!EnterMachine()) return WAIT_FAILED;
    LARGE_INTEGER due;
    std::vector<KWAIT_BLOCK> blocks(nCount);
    const NTSTATUS status = KeWaitForMultipleObjects(nCount, signals.data(), bWaitAll ? WaitAll : WaitAny, Executive,
                                                     UserMode, FALSE, DueTime(dwMilliseconds, &due), blocks.data());
    if (status == STATUS_TIMEOUT) return WAIT_TIMEOUT;
    if (status >= STATUS_WAIT_0 && status < STATUS_WAIT_0 + static_cast<NTSTATUS>(nCount)) {
        return WAIT_OBJECT_0 + static_cast<DWORD>(status - STATUS_WAIT_0);
    }
    FailStatus(status);
    return WAIT_FAILED;
}

}
