// Notification and synchronization events.
#include "emu/kernel/core.h"

using namespace emu::kernel;

// Any Type other than SynchronizationEvent is stored as a notification event.
extern "C" VOID NTAPI KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State) {
    Self("KeInitializeEvent");
    Core& core = TheCore();
    std::lock_guard<std::mutex> guard(core.lock);
    Event->Header.Type = Type == SynchronizationEvent ? kSynchronizationEvent : kNotificationEvent;
    Event->Header.Absolute = 0;
    // Size is counted in LONGs, not bytes: a 24-byte KEVENT gives 6.
    Event->Header.Size = sizeof(KEVENT) / sizeof(LONG);
    Event->Header.Inserted = 0;
    Event->Header.SignalState = State ? 1 : 0;
    InitializeListHead(&Event->Header.WaitListHead);
}

extern "C" LONG NTAPI KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait) {
    UNREFERENCED_PARAMETER(Increment);
    UNREFERENCED_PARAMETER(Wait);
    Self("KeSetEvent");
    Core& core = TheCore();
    std::lock_guard<std::mutex> guard(core.lock);
    // Read before the store and before SignalObject, so the caller gets the state from before this
    // call; 1 means the event was already set.
    LONG previous = Event->Header.SignalState;
    Event->Header.SignalState = 1;
    // The state is already 1 here, and core.lock stays held, so no other routine in this file can
    // reset the event between the two steps.
    SignalObject(core, &Event->Header);
    return previous;
}

extern "C" LONG NTAPI KeResetEvent(PRKEVENT Event) {
    Self("KeResetEvent");
    Core& core = TheCore();
    std::lock_guard<std::mutex> guard(core.lock);
    LONG previous = Event->Header.SignalState;
    Event->Header.SignalState = 0;
    return previous;
}

// Does the same as KeResetEvent but drops the previous state.
extern "C" VOID NTAPI KeClearEvent(PRKEVENT Event) { KeResetEvent(Event); }

extern "C" LONG NTAPI KeReadStateEvent(PRKEVENT Event) {
    Self("KeReadStateEvent");
    Core& core = TheCore();
    std::lock_guard<std::mutex> guard(core.lock);
    return Event->Header.SignalState;
}
