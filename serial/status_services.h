// The operations the service routine shares with the request paths, each run as a 16550 driver
// runs it under its interrupt lock: storing one received byte, servicing the line and modem
// status, switching DTR and RTS, asking for an XON or XOFF, restarting transmission and
// delivering seen events to a waiting request. The ServiceLock is taken with
// AcquireSpinLockForIrql, so the same routines serve dispatch routines and DPCs.
#pragma once

#include "driver/port_extension.h"

// Stores one received byte into the active read being filled directly or into the port's
// buffer, with the receive flow control at the XOFF threshold. FALSE tells the receive loop to
// stop draining: the port buffer has reached its threshold. Nothing is stored while the port
// has no buffer (closed). The caller holds the ServiceLock.
BOOLEAN StoreReceivedByte(PortExtension* Port, UCHAR Byte);
// Reads the emulated LSR and handles its error and break bits (counts, LineErrors, the error
// and break characters, status insertion, error abort, events); returns the LSR read. The
// caller holds the ServiceLock.
UCHAR ServiceLineStatus(PortExtension* Port);
// Reads the emulated MSR and updates the hold reasons and modem events from it; returns the MSR
// read. FromTransmitPass only from the transmit case, which goes on transmitting by itself. The
// caller holds the ServiceLock.
ULONG ServiceModemStatus(PortExtension* Port, BOOLEAN FromTransmitPass);

// Read-modify-write of the emulated MCR; a change goes to the device. Called below
// DISPATCH_LEVEL without the ServiceLock, or holding it.
VOID RaiseDtr(PortExtension* Port);
VOID DropDtr(PortExtension* Port);
VOID RaiseRts(PortExtension* Port);
VOID DropRts(PortExtension* Port);

// Asks the transmit side for an XON (SendXon) or an XOFF as soon as transmission allows; the
// last request wins. With or without the ServiceLock.
VOID RequestFlowChar(PortExtension* Port, BOOLEAN SendXon);
// Restarts transmission: raises the transmitter-empty source for the service routine. Callers
// record the change that makes transmission possible first.
VOID RaiseTxEmpty(PortExtension* Port);
// Delivers EventsSeen to an armed wait and queues WaitDoneDpc. The caller holds the ServiceLock.
VOID ReportEvents(PortExtension* Port);

// Whether anything waits to be handed to the transmit ring: an XON, an XOFF, the immediate
// character or the rest of a write.
BOOLEAN TransmitPending(const PortExtension* Port);
// Queues LowerRtsStartDpc for transmit toggling, counting the attempt when it was newly queued.
VOID QueueLowerRts(PortExtension* Port);
