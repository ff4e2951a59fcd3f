// Configuration of the handset at start: the configuration descriptor, the selected
// configuration and the three pipes the port uses, and the switch of the data interface's
// alternate setting at open and close.
#pragma once

#include "platform/kernel.h"

// Reads the whole configuration descriptor into ConfigDescriptor, records RemoteWakeCapable and
// selects the configuration. What an earlier start recorded (pipes, control interface, data
// setting switch, remote wakeup, descriptor) is cleared first. Every failure to read the
// descriptor gives STATUS_INSUFFICIENT_RESOURCES. PASSIVE_LEVEL.
NTSTATUS ConfigureDevice(PDEVICE_OBJECT DeviceObject);

// Selects the configuration with alternate setting 0 of every interface (WantedAlternate of
// WantedInterface when it is not 0) and records the notification, bulk IN and bulk OUT pipes.
// PASSIVE_LEVEL.
NTSTATUS SelectConfiguration(PDEVICE_OBJECT DeviceObject, UCHAR WantedInterface, UCHAR WantedAlternate);

// Selects AlternateSetting of InterfaceNumber; its pipes replace the recorded ones.
// STATUS_INVALID_DEVICE_STATE when the device has no configuration descriptor (its configuration
// failed); STATUS_INVALID_PARAMETER when the configuration has no such setting or it lacks the
// endpoint descriptors it announces. Nothing is sent then. PASSIVE_LEVEL.
NTSTATUS SelectDataSetting(PDEVICE_OBJECT DeviceObject, UCHAR InterfaceNumber, UCHAR AlternateSetting);
