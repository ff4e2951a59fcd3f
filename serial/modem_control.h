// Modem control and flow control: break, the application's forced XON/XOFF, the handshake
// settings applied to the lines and hold reasons, the receive side's release of its flow control
// as the port buffer drains, transmit toggling of RTS, and the reprogramming of the emulated UART
// at every start and open.
#pragma once

#include "driver/port_extension.h"

// Starts a break: holds all transmission until BreakOff. The emulated LCR keeps the break bit to
// itself, so nothing reaches the handset. PASSIVE_LEVEL (the LCR read may ask the device).
VOID BreakOn(PortExtension* Port);
// Ends a break, if one is in progress, and restarts transmission, or lowers RTS under transmit
// toggling when nothing waits. PASSIVE_LEVEL.
VOID BreakOff(PortExtension* Port);
// Holds transmission as if an XOFF had been received.
VOID HoldAsIfXoff(PortExtension* Port);
// Ends such a hold and restarts transmission when nothing else holds it.
VOID ReleaseXoffHold(PortExtension* Port);

// Applies a new handshake to the lines and hold reasons, then stores it. While the port is open
// only the settings that change act. Called without the ServiceLock, below DISPATCH_LEVEL.
VOID ApplyHandflow(PortExtension* Port, const SERIAL_HANDFLOW* Handflow);
// ApplyHandflow, then the modem lines read again under the new handshake.
VOID SetHandflowLocked(PortExtension* Port, const SERIAL_HANDFLOW* Handflow);
// Called after bytes were taken out of the port buffer, holding the ServiceLock: goes on draining
// the receive ring and, at XonLimit, releases the receive flow control.
VOID OnRxBufferReduced(PortExtension* Port);

// Lowers RTS under transmit toggling once nothing is left to send and the transmitter is idle,
// or tries again one character time later. The caller has counted itself in RtsLowerAttempts;
// this routine counts it out. Called without the cancel spin lock and the ServiceLock.
VOID MaybeDropRts(PortExtension* Port);
// The same in two steps, for a caller that holds the cancel spin lock: whether RTS is to be
// lowered (or the test was queued to be made again), then the lowering and the count out.
BOOLEAN RtsDropDue(PortExtension* Port);
VOID EndRtsLowering(PortExtension* Port, BOOLEAN Drop);
// The time one character takes on the line, in 100-ns units. The caller holds the ServiceLock.
ULONGLONG CharacterTime(const PortExtension* Port);
// Brings the emulated UART to the port's settings: OUT2 off, one waiting byte dropped, the line
// settings and rate written, pending interrupts read away. Returns FALSE. PASSIVE_LEVEL.
BOOLEAN ResetEmulatedUart(PortExtension* Port);

// Context: the port. Arms LowerRtsTimer for one character time.
VOID NTAPI LowerRtsStartDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2);
// Context: the port. The timer's DPC: MaybeDropRts.
VOID NTAPI LowerRtsDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2);
