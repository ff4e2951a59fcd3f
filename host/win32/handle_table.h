// The program's handles: events and open ports, each a number that is never given out twice,
// so a closed or foreign handle is refused instead of reaching another object.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "emu/io/application_io.h"
#include "host/win32/include/windows.h"
#include "platform/kernel.h"

namespace comx::win32 {

class HandleObject {
public:
    virtual ~HandleObject() = default;
    // What a wait on the handle waits for.
    virtual PKEVENT Signal() = 0;
};

class EventObject final : public HandleObject {
public:
    EventObject(bool manualReset, bool initialState);
    PKEVENT Signal() override { return &event_; }

private:
    KEVENT event_{};
};

// An open port. A handle opened without FILE_FLAG_OVERLAPPED carries one request at a time, as
// Windows serialises the I/O of a synchronous handle; its requests wait for `idle`.
class PortObject final : public HandleObject {
public:
    PortObject(std::unique_ptr<emu::io::File> file, bool overlapped);
    PKEVENT Signal() override { return &completed_; }

    emu::io::File& File() { return *file_; }
    bool Overlapped() const { return overlapped_; }
    // Signalled when a request of the handle completes, reset when one starts: the handle's own
    // signal, for an OVERLAPPED without an event.
    PKEVENT Completed() { return &completed_; }
    PKEVENT Idle() { return &idle_; }
    // Sends IRP_MJ_CLEANUP and IRP_MJ_CLOSE; requests on the handle fail from then on.
    void Close();
    bool Closed() const;

private:
    std::unique_ptr<emu::io::File> file_;
    const bool overlapped_;
    KEVENT completed_{};
    KEVENT idle_{};
    std::atomic<bool> closed_{false};
};

HANDLE InsertHandle(std::shared_ptr<HandleObject> object);
// The object behind `handle`, or null with ERROR_INVALID_HANDLE as the last error.
std::shared_ptr<HandleObject> LookUpHandle(HANDLE handle);
std::shared_ptr<PortObject> LookUpPort(HANDLE handle);
std::shared_ptr<EventObject> LookUpEvent(HANDLE handle);
// A named event, or null.
std::shared_ptr<EventObject> NamedEvent(const std::u16string& name);
void NameEvent(const std::u16string& name, const std::shared_ptr<EventObject>& event);
// Closes every port and forgets every handle, as the machine stops. On its own thread.
void CloseAllHandles();

}  // namespace comx::win32
