// Plug and Play handling of a port: its start and restart, the stop, surprise removal and
// removal sequences with the drain of the requests inside the driver, and the forward-and-wait
// that the start, capabilities and resource-requirements requests share.
#pragma once

#include "platform/kernel.h"

struct PortExtension;

// PnpState
constexpr ULONG PnpAdded = 0;
constexpr ULONG PnpStarted = 1;
constexpr ULONG PnpStopPending = 2;
constexpr ULONG PnpStopped = 3;
constexpr ULONG PnpRemovePending = 4;
constexpr ULONG PnpRestarting = 6;

// What a start hands to InitPortForStart: the FIFO depths behind the transmit chunk size and the
// receive trigger.
struct StartConfig {
    ULONG TxFifoDepth;
    ULONG RxFifoDepth;
};

// What a restart after a stop keeps of the port instead of the driver parameters.
struct RestartData {
    ULONG TxChunkSize;
    UCHAR RxFifoTrigger;
};

// Passes Irp (counted in) to the lower device with SignalForwardDone and Event and waits until
// the lower stack has completed it; the request stays with the port. The lower stack's status.
// PASSIVE_LEVEL.
NTSTATUS ForwardAndWait(PortExtension* Port, PIRP Irp, PKEVENT Event);
// Completion routine of the forward-and-wait (context: its event).
IO_COMPLETION_ROUTINE SignalForwardDone;

// IRP_MN_START_DEVICE after the lower stack: configures the handset and brings the serial side up.
NTSTATUS StartPort(PDEVICE_OBJECT DeviceObject, PIRP Irp);
// The serial side's start (first start, or restart after a stop). The resource lists are not
// used: the port has no hardware resources.
NTSTATUS FinishStart(PDEVICE_OBJECT DeviceObject, PCM_RESOURCE_LIST RawResources,
                     PCM_RESOURCE_LIST TranslatedResources);
// The FIFO depths of a start: the driver parameters, or what the port had before a stop.
VOID BuildStartConfig(const RestartData* Restart, StartConfig* Config);
// The port's locks, timers and DPCs, and the start defaults of its settings.
NTSTATUS InitPortForStart(PDEVICE_OBJECT DeviceObject, const StartConfig* Config);

// Cancels the port's timers and its queued DPCs (not DrainSignalDpc), counting them out.
VOID ReleasePortResources(PortExtension* Port);
// Releases a running port's timers and DPCs and unpublishes its COM name; again does nothing.
VOID DisablePort(PDEVICE_OBJECT DeviceObject);
// Frees the USB-side block and the names and deletes the device; the record goes with it.
VOID DeletePortDevice(PDEVICE_OBJECT DeviceObject);

// The sequences of IRP_MN_STOP_DEVICE, IRP_MN_SURPRISE_REMOVAL and IRP_MN_REMOVE_DEVICE; each
// passes the request down and gives back its share of PendingCount in the drain.
NTSTATUS StopPortDevice(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS SurpriseRemovePort(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS RemovePortDevice(PDEVICE_OBJECT DeviceObject, PIRP Irp);
