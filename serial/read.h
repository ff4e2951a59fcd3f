// The read engine: a read is served first from the port's receive buffer; if it needs more, its
// own buffer is handed to the service routine, which stores the following characters straight
// into it. It ends when full, at its interval or total timeout, or by a cancel. Reads and
// queue-size requests share ReadQueue and ActiveRead.
#pragma once

#include "driver/port_extension.h"

// The IRP_MJ_READ dispatch routine.
NTSTATUS NTAPI ReadDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp);
// Starter of ReadQueue (RunOrQueue, SettleCurrent).
NTSTATUS StartRead(PortExtension* Port);

// Moves what the port buffer holds, up to what the active read still lacks, into the read;
// returns the count. RxBufferCount is the caller's to lower (ConsumeFromInterruptBuffer). The
// caller holds the ServiceLock.
ULONG CopyFromInterruptBuffer(PortExtension* Port);
// Lowers RxBufferCount by Count and lets the receive flow control go once the buffer has
// drained. The caller holds the ServiceLock.
VOID ConsumeFromInterruptBuffer(PortExtension* Port, ULONG Count);
// Takes the characters that came in meanwhile, then, if the read still lacks some, makes its
// buffer the service routine's target and installs its cancel routine. TRUE when the read is
// satisfied instead. The caller holds the cancel spin lock and then the ServiceLock.
BOOLEAN HandReadToInterruptSide(PortExtension* Port, ULONG Count);
// Take-back routine of ActiveRead: reception goes back to the port buffer, the read keeps what
// it got. Runs under the cancel spin lock.
VOID TakeReadBack(PortExtension* Port);
// Cancel routine of a started read.
VOID NTAPI CancelActiveRead(PDEVICE_OBJECT DeviceObject, PIRP Irp);
// Moves DirectReadCount into ReadOutcome. Takes the ServiceLock.
VOID RecordRxProgress(PortExtension* Port);

// Context: the port. The service routine has filled the active read.
VOID NTAPI ReadDoneDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2);
// Context: the port. The total timeout of the active read.
VOID NTAPI ReadTotalDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2);
// Context: the port. The interval poll of the active read: ends it once a whole interval has
// passed without a character after the first.
VOID NTAPI ReadIntervalDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2);
