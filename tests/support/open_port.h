// What an open leaves in the port record for the interrupt side: the receive buffer and the
// settings the service routine reads, with DTR, RTS and CTS up.
#pragma once

#include <string>

#include "driver/port_extension.h"

// A receive buffer of `size` bytes at `buffer` (the caller's), the start defaults of the settings
// (DTR and RTS control, XonLimit size / 2, XoffLimit size / 8, XON 0x11, XOFF 0x13), DTR and RTS
// up, CTS up, and IsOpen. PASSIVE_LEVEL: raising DTR and RTS may go to the device.
void GiveOpenPortState(PortExtension* port, PUCHAR buffer, ULONG size);
// The open's USB part: GiveOpenPortState, then StartBridge. PASSIVE_LEVEL.
NTSTATUS OpenUsbSide(PortExtension* port, PUCHAR buffer, ULONG size);
// The USB part of close and removal: StopBridge, then the notification reader's stop, letting up
// to 100 ms of virtual time pass for the reader to give its reference back. FALSE when it did
// not. PASSIVE_LEVEL.
bool CloseUsbSide(PortExtension* port);
// Takes every byte out of the port buffer, as a read would, oldest first. Takes the ServiceLock.
std::string TakePortBuffer(PortExtension* port);
// Puts `count` bytes into the transmit ring, as earlier passes of the service routine would have;
// returns how many fitted. Takes the ServiceLock.
ULONG FillTransmitRing(PortExtension* port, ULONG count, UCHAR byte);
