// The Plug and Play manager's requests: an IRP_MJ_PNP request sent to the top of a physical
// device's stack, waited for in the machine's own waits, and its result. The caller's thread acts
// as the Plug and Play manager's thread: it must be attached to the machine, at PASSIVE_LEVEL.
#pragma once

#include "platform/kernel.h"

namespace emu::pnp {

struct PnpResult {
    NTSTATUS status;
    ULONG_PTR information;
};

// Sends minor function `minor` with the parameters of `parameters` (its Parameters union is
// copied into the driver's stack location) and waits until the request has completed. The
// request starts with STATUS_NOT_SUPPORTED, as Windows sends it, so a stack that handles nothing
// answers that.
PnpResult SendPnpRequest(PDEVICE_OBJECT physicalDevice, UCHAR minor, const IO_STACK_LOCATION& parameters = {});

NTSTATUS StartDevice(PDEVICE_OBJECT physicalDevice);
NTSTATUS QueryStopDevice(PDEVICE_OBJECT physicalDevice);
NTSTATUS StopDevice(PDEVICE_OBJECT physicalDevice);
NTSTATUS CancelStopDevice(PDEVICE_OBJECT physicalDevice);
NTSTATUS QueryRemoveDevice(PDEVICE_OBJECT physicalDevice);
NTSTATUS RemoveDevice(PDEVICE_OBJECT physicalDevice);
NTSTATUS CancelRemoveDevice(PDEVICE_OBJECT physicalDevice);
NTSTATUS SurpriseRemoval(PDEVICE_OBJECT physicalDevice);

// IRP_MN_QUERY_CAPABILITIES with a structure set up as Windows sends it (Size, Version 1,
// Address and UINumber unknown); the stack's answer is in *capabilities.
NTSTATUS QueryCapabilities(PDEVICE_OBJECT physicalDevice, DEVICE_CAPABILITIES* capabilities);

// IRP_MN_QUERY_RESOURCE_REQUIREMENTS: *list is the stack's list (freed by the caller with
// ExFreePool), or null when the device needs no resources.
NTSTATUS QueryResourceRequirements(PDEVICE_OBJECT physicalDevice, PIO_RESOURCE_REQUIREMENTS_LIST* list);

// IRP_MN_FILTER_RESOURCE_REQUIREMENTS with `list` (may be null) in the stack location: *filtered
// is the list the stack answers with (the same one, or its replacement), or null.
NTSTATUS FilterResourceRequirements(PDEVICE_OBJECT physicalDevice, PIO_RESOURCE_REQUIREMENTS_LIST list,
                                    PIO_RESOURCE_REQUIREMENTS_LIST* filtered);

}  // namespace emu::pnp
