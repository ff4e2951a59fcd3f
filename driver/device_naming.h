// Device creation and port naming: the port device with its names, the choice of its COM
// number, and the publication of the COM name once the port starts.
#pragma once

#include "platform/kernel.h"

struct PortExtension;

// Creates the port device for PhysicalDevice with its record, names, DOS link and USB-side
// block; on failure *PortDevice is NULL and nothing of the device is left.
NTSTATUS CreatePortDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDevice, PDEVICE_OBJECT* PortDevice);

// Whether a port of the driver already has Name as its serial device map entry.
BOOLEAN IsPortNameMapped(PCUNICODE_STRING Name);

// Takes the lowest free COM number from 6 upward from the private bitmap; -1 when none is free
// below 100 or the bitmap cannot be read or written.
LONG ClaimPortNumber();
// Gives a COM number back to the private bitmap; a number the bitmap does not hold is ignored.
void ReleasePortNumber(LONG Number);

// Load-time steps: remove the serial device map entries an earlier load left behind, then copy
// the system's bitmap of taken COM numbers into the driver's private one.
void SweepStaleDeviceMap();
void SeedPortNumberBitmap();

// Makes the port visible as its COM name: "PortName", the DOS link, the serial device map entry
// and the COM port interface. A failure undoes the steps done.
NTSTATUS PublishPort(PortExtension* Port);
// Undoes the publication and gives the COM number back; does nothing when called again.
void UnpublishPort(PortExtension* Port);
