// How the two device-control dispatch routines find a request's handler and check its buffer
// lengths before anything else is looked at.
#pragma once

#include "driver/port_extension.h"

// Serves a request answered at once from the port: the status to complete it with. Buffer is
// the request's system buffer (input and output share it).
typedef NTSTATUS (*ControlServe)(PortExtension* Port, PVOID Buffer);
// Hands a request on to a queue or a starter, which completes it; returns the status for the
// dispatch routine to return.
typedef NTSTATUS (*ControlHandOff)(PortExtension* Port, PIRP Irp);

struct ControlEntry {
    ULONG Code;
    ULONG InputLength;   // at least this much input
    ULONG OutputLength;  // at least this much output, and Information on success
    ControlServe Serve;  // exactly one of Serve and HandOff
    ControlHandOff HandOff;
};

template <ULONG Count>
const ControlEntry* FindControl(const ControlEntry (&Table)[Count], ULONG Code) {
    for (const ControlEntry& entry : Table) {
        NT_ASSERT((entry.Serve == NULL) != (entry.HandOff == NULL));
        if (entry.Code == Code) return &entry;
    }
    return NULL;
}

// Whether the request's buffers hold what the entry needs.
inline BOOLEAN ControlBuffersLongEnough(const ControlEntry& Entry, PIRP Irp) {
    const PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    return stack->Parameters.DeviceIoControl.InputBufferLength >= Entry.InputLength &&
           stack->Parameters.DeviceIoControl.OutputBufferLength >= Entry.OutputLength;
}
