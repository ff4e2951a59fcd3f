// Device creation and port naming: the port device with its names, the choice of its COM
// number, and the publication of the COM name once the port starts.
#pragma once

#include "platform/kernel.h"

struct PortExtension;

// COM numbers. A number is marked in the private bitmap while a device's "PortName" names it:
// claimed numbers when they are claimed, numbers read from "PortName" when they are honoured.
// Only a creation that fails gives back a number it claimed; a port that goes keeps its number
// for the device's return (the ports class keeps it in the system's bitmap until uninstall, and
// the private bitmap is seeded from there at every load).

// Creates the port device for PhysicalDevice with its record, names, DOS link and USB-side
// block, still DO_DEVICE_INITIALIZING; on failure *PortDevice is NULL and nothing of the device
// is left. *NumberClaimed tells whether its COM number came from the private bitmap, so that a
// caller that does not keep the device gives it back.
NTSTATUS CreatePortDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDevice, PDEVICE_OBJECT* PortDevice,
                          PBOOLEAN NumberClaimed);

// Whether a port of the driver already has Name as its serial device map entry, in *Mapped.
// STATUS_INSUFFICIENT_RESOURCES when there is no pool to look: the answer is then unknown, and
// Name must not be taken as free.
NTSTATUS IsPortNameMapped(PCUNICODE_STRING Name, PBOOLEAN Mapped);

// Takes the lowest free COM number from 6 upward from the private bitmap; -1 when none is free
// below 100 or the bitmap cannot be read or written.
LONG ClaimPortNumber();
// Marks Number (1 to 99) taken in the private bitmap, growing the value when it is too short to
// hold it. A missing bitmap is left missing: nothing is claimed from it either.
NTSTATUS MarkPortNumber(LONG Number);
// Gives a COM number back to the private bitmap; a number the bitmap does not hold is ignored.
void ReleasePortNumber(LONG Number);

// Load-time steps: remove the serial device map entries an earlier load left behind, then copy
// the system's bitmap of taken COM numbers into the driver's private one.
void SweepStaleDeviceMap();
void SeedPortNumberBitmap();

// Makes the port visible as its COM name: the DOS link, the serial device map entry, the COM
// port interface and, last, "PortName". A failure undoes the steps done and leaves "PortName" as
// it was.
NTSTATUS PublishPort(PortExtension* Port);
// Undoes the publication; the COM number stays the device's. Does nothing when called again.
void UnpublishPort(PortExtension* Port);
