#include "host/win32/handle_table.h"

#include <map>
#include <mutex>
#include <vector>

#include "host/win32/last_error.h"
#include "host/win32/machine_host.h"

namespace comx::win32 {
namespace {

// Handle values as Windows gives them: multiples of four, never null or INVALID_HANDLE_VALUE.
constexpr uintptr_t kFirstHandle = 0x100;
constexpr uintptr_t kHandleStep = 4;

std::mutex tableLock;
std::map<uintptr_t, std::shared_ptr<HandleObject>> table;
std::map<std::u16string, std::weak_ptr<EventObject>> namedEvents;
uintptr_t nextHandle = kFirstHandle;

}  // namespace

EventObject::EventObject(bool manualReset, bool initialState) {
    KeInitializeEvent(&event_, manualReset ? NotificationEvent : SynchronizationEvent, initialState ? TRUE : FALSE);
}

PortObject::PortObject(std::unique_ptr<emu::io::File> file, bool overlapped)
    : file_(std::move(file)), overlapped_(overlapped) {
    KeInitializeEvent(&completed_, NotificationEvent, FALSE);
    KeInitializeEvent(&idle_, SynchronizationEvent, TRUE);
}

void PortObject::Close() {
    if (closed_.exchange(true)) return;
    file_->Close();
}

bool PortObject::Closed() const { return closed_.load(); }

HANDLE InsertHandle(std::shared_ptr<HandleObject> object) {
    std::lock_guard<std::mutex> guard(tableLock);
    const uintptr_t value = nextHandle;
    nextHandle += kHandleStep;
    table.emplace(value, std::move(object));
    return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<HandleObject> LookUpHandle(HANDLE handle) {
    std::lock_guard<std::mutex> guard(tableLock);
    auto found = table.find(reinterpret_cast<uintptr_t>(handle));
    if (found == table.end()) {
        Fail(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return found->second;
}

std::shared_ptr<PortObject> LookUpPort(HANDLE handle) {
    auto port = std::dynamic_pointer_cast<PortObject>(LookUpHandle(handle));
    if (port == nullptr) Fail(ERROR_INVALID_HANDLE);
    return port;
}

std::shared_ptr<EventObject> LookUpEvent(HANDLE handle) {
    auto event = std::dynamic_pointer_cast<EventObject>(LookUpHandle(handle));
    if (event == nullptr) Fail(ERROR_INVALID_HANDLE);
    return event;
}

std::shared_ptr<EventObject> NamedEvent(const std::u16string& name) {
    std::lock_guard<std::mutex> guard(tableLock);
    auto found = namedEvents.find(name);
    return found == namedEvents.end() ? nullptr : found->second.lock();
}

void NameEvent(const std::u16string& name, const std::shared_ptr<EventObject>& event) {
    std::lock_guard<std::mutex> guard(tableLock);
    namedEvents[name] = event;
}

void CloseAllHandles() {
    std::map<uintptr_t, std::shared_ptr<HandleObject>> closing;
    {
        std::lock_guard<std::mutex> guard(tableLock);
        closing.swap(table);
        namedEvents.clear();
    }
    for (auto& [value, object] : closing) {
        if (auto port = std::dynamic_pointer_cast<PortObject>(object)) port->Close();
    }
}

}  // namespace comx::win32

using namespace comx::win32;

extern "C" BOOL WINAPI CloseHandle(HANDLE hObject) {
    std::shared_ptr<HandleObject> object;
    {
        std::lock_guard<std::mutex> guard(tableLock);
        auto found = table.find(reinterpret_cast<uintptr_t>(hObject));
        if (found == table.end()) return Fail(ERROR_INVALID_HANDLE);
        object = std::move(found->second);
        table.erase(found);
    }
    if (auto port = std::dynamic_pointer_cast<PortObject>(object)) {
        if (!EnterMachine()) return FALSE;
        port->Close();
    }
    return TRUE;
}
