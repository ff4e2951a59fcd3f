// The transmit side of the service routine: handing XON, XOFF, the immediate character and the
// active write to the transmit ring, from which the transmit thread sends them on bulk OUT.
#pragma once

#include "driver/port_extension.h"

// Most bytes of the active write handed over in one transmitter-empty pass.
constexpr ULONG TransmitPassBytesMax = 256;

// Hands up to Count bytes to the transmit ring and returns the number accepted. Above 80 % fill
// the emulated CTS drops (a modem-status interrupt), so that the CTS handshake holds the writer
// until the transmit thread has drained the ring; above 128 bytes the transmit thread is woken at
// once. Nothing is accepted while a transmit purge or a write abort is in force. The caller must
// not hold the ServiceLock.
ULONG QueueTransmitBytes(PortExtension* Port, const UCHAR* Bytes, ULONG Count);
// Empties the transmit ring, as a transmit purge does; CTS, lowered while the ring was filled
// beyond 80 %, comes back with a modem-status interrupt. Called without the ServiceLock.
VOID DiscardTransmitRing(PortExtension* Port);
// The transmitter-empty case: sends the one most urgent of an XON, an XOFF, the immediate
// character or a chunk of the active write, as far as the holds allow, and hands a finished write
// to WriteDoneDpc. A write a transmit purge aborts is handed over at once, held or not. Returns TRUE when a chunk of the write was accepted, so that the service
// routine may pass again at once. Called without the ServiceLock.
BOOLEAN ServiceTransmitterEmpty(PortExtension* Port);
