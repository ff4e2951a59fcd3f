// Requests on a port as Windows issues them: on a synchronous handle one at a time, waited for
// in the caller's thread; on an overlapped handle started and, when the driver holds them,
// completed later into the caller's OVERLAPPED by a watcher thread, which signals its event
// (or, without one, the handle).
#pragma once

#include "emu/io/application_io.h"
#include "host/win32/handle_table.h"

namespace comx::win32 {

// Issues `request` on `port`. With `overlapped` on an overlapped handle, the request may pend:
// FALSE with ERROR_IO_PENDING. Otherwise it is waited for and its count goes to *transferred
// (when not null); FALSE with the error of its status when it failed.
BOOL Issue(const std::shared_ptr<PortObject>& port, const emu::io::RequestSpec& request, LPOVERLAPPED overlapped,
           LPDWORD transferred);
// A request that needs no OVERLAPPED (the comm functions): waited for on either kind of handle.
BOOL Control(HANDLE handle, ULONG ioControlCode, const void* input, ULONG inputLength, void* output,
             ULONG outputLength, ULONG_PTR* information = nullptr);

// Cancels the requests of `port` still in the driver: those of the calling thread, one with
// `overlapped`, or all of them. FALSE with ERROR_NOT_FOUND when there were none.
enum class CancelScope { CallingThread, OneRequest, Every };
BOOL CancelRequests(const std::shared_ptr<PortObject>& port, CancelScope scope, LPOVERLAPPED overlapped);

// Stops the watcher threads without touching any OVERLAPPED again, as the machine stops. On the
// machine's own thread.
void StopWatchers();

}  // namespace comx::win32
