#include "driver/device_naming.h"
#include "driver/driver_state.h"
#include "driver/pnp.h"
#include "driver/port_extension.h"
#include "driver/registry_values.h"
#include "serial/admission.h"
#include "serial/deferred_work.h"
#include "serial/error_abort.h"
#include "serial/immediate_char.h"
#include "serial/modem_control.h"
#include "serial/read.h"
#include "serial/request_cancellation.h"
#include "serial/stalled_requests.h"
#include "serial/status_services.h"
#include "serial/wait_mask.h"
#include "serial/write.h"
#include "serial/xoff_counter.h"
#include "usb/transfer_pumps.h"
#include "usb/uart_bridge.h"
#include "usb/uart_registers.h"
#include "usb/usb_configuration.h"

namespace {

constexpr WCHAR RelinquishPowerPolicyValue[] = WIDE("VODuraRelinquishPowerPolicy");
// IoOpenDeviceRegistryKey access for reading the power-policy value (STANDARD_RIGHTS_READ).
constexpr ACCESS_MASK PowerPolicyKeyAccess = 0x20000;

constexpr ULONG StartBaudRate = 19200;
constexpr ULONG StartSettableBauds = SERIAL_BAUD_300 | SERIAL_BAUD_600 | SERIAL_BAUD_1200 | SERIAL_BAUD_2400 |
                                     SERIAL_BAUD_4800 | SERIAL_BAUD_9600 | SERIAL_BAUD_19200 | SERIAL_BAUD_38400 |
                                     SERIAL_BAUD_57600;
static_assert(StartSettableBauds == 0x46B70);
constexpr UCHAR StartLineSettings = 0x03;  // 8 data bits, 1 stop bit, no parity
constexpr UCHAR StartXonChar = 0x11;
constexpr UCHAR StartXoffChar = 0x13;
constexpr LONGLONG IntervalPollShortDue = -1;
constexpr LONGLONG IntervalPollLongDue = -10000000;        // 1 s
constexpr LONGLONG IntervalPollCutoverSpan = 200000000;    // 20 s
constexpr ULONG TxChunkSizeMax = 16;

// 16550 receive trigger codes and the FIFO depths they stand for.
struct TriggerDepth {
    UCHAR Trigger;
    ULONG Depth;
};
constexpr TriggerDepth TriggerDepths[] = {{0x00, 1}, {0x40, 4}, {0x80, 8}, {0xC0, 14}};

UCHAR TriggerOfDepth(ULONG Depth) {
    for (const TriggerDepth& entry : TriggerDepths) {
        if (entry.Depth == Depth) return entry.Trigger;
    }
    return 0x00;
}

ULONG DepthOfTrigger(UCHAR Trigger) {
    for (const TriggerDepth& entry : TriggerDepths) {
        if (entry.Trigger == Trigger) return entry.Depth;
    }
    return 1;
}

// "VODuraRelinquishPowerPolicy" non-zero gives the device's power policy to another driver.
VOID ReadPowerPolicyOwner(PortExtension* Port) {
    HANDLE key;
    if (!NT_SUCCESS(IoOpenDeviceRegistryKey(Port->PhysicalDevice, PLUGPLAY_REGKEY_DEVICE, PowerPolicyKeyAccess, &key))) {
        return;
    }
    ULONG relinquish = 0;
    if (!NT_SUCCESS(QueryKeyValue(key, RelinquishPowerPolicyValue, sizeof(RelinquishPowerPolicyValue), &relinquish,
                                  sizeof(relinquish)))) {
        relinquish = 0;
    }
    Port->PowerPolicyOwner = relinquish == 0 ? TRUE : FALSE;
    ZwClose(key);
}

VOID InitializeDeferredWork(PortExtension* Port) {
    KeInitializeTimer(&Port->ReadTotalTimer);
    KeInitializeTimer(&Port->ReadIntervalTimer);
    KeInitializeTimer(&Port->WriteTotalTimer);
    KeInitializeTimer(&Port->ImmediateTimer);
    KeInitializeTimer(&Port->XoffCounterTimer);
    KeInitializeTimer(&Port->LowerRtsTimer);
    KeInitializeDpc(&Port->WriteDoneDpc, WriteDoneDpc, Port);
    KeInitializeDpc(&Port->ReadDoneDpc, ReadDoneDpc, Port);
    KeInitializeDpc(&Port->ReadTotalDpc, ReadTotalDpc, Port);
    KeInitializeDpc(&Port->ReadIntervalDpc, ReadIntervalDpc, Port);
    KeInitializeDpc(&Port->WriteTotalDpc, WriteTotalDpc, Port);
    KeInitializeDpc(&Port->ErrorAbortDpc, ErrorAbortDpc, Port);
    KeInitializeDpc(&Port->ImmediateDoneDpc, ImmediateDoneDpc, Port);
    KeInitializeDpc(&Port->ImmediateTimeoutDpc, ImmediateTimeoutDpc, Port);
    KeInitializeDpc(&Port->WaitDoneDpc, WaitDoneDpc, Port);
    KeInitializeDpc(&Port->XoffTimeoutDpc, XoffTimeoutDpc, Port);
    KeInitializeDpc(&Port->XoffCounterDoneDpc, XoffCounterDoneDpc, Port);
    KeInitializeDpc(&Port->LowerRtsStartDpc, LowerRtsStartDpc, Port);
    KeInitializeDpc(&Port->LowerRtsDpc, LowerRtsDpc, Port);
    KeInitializeDpc(&Port->DrainSignalDpc, DrainSignalDpc, Port);
}

VOID SetStartDefaults(PortExtension* Port, const StartConfig* Config) {
    const ULONG size = Port->RxBufferSize;
    Port->BaudRate = StartBaudRate;
    Port->SettableBaudMask = StartSettableBauds;
    Port->LineSettings = StartLineSettings;
    Port->DataBitsMask = 0xFF;
    Port->SerialChars.XonChar = StartXonChar;
    Port->SerialChars.XoffChar = StartXoffChar;
    Port->Handflow.ControlHandShake = SERIAL_DTR_CONTROL;
    Port->Handflow.FlowReplace = SERIAL_RTS_CONTROL;
    Port->Handflow.XonLimit = static_cast<LONG>(size / 2);
    Port->Handflow.XoffLimit = static_cast<LONG>(size / 8);
    Port->RxNearFullCount = 3 * (size / 4) + size / 16;
    Port->IntervalPollShort.QuadPart = IntervalPollShortDue;
    Port->IntervalPollLong.QuadPart = IntervalPollLongDue;
    Port->IntervalPollCutover.QuadPart = IntervalPollCutoverSpan;
    const ULONG tx = Config->TxFifoDepth;
    Port->TxChunkSize = tx >= 1 && tx <= TxChunkSizeMax ? tx : 1;
    Port->RxFifoTrigger = TriggerOfDepth(Config->RxFifoDepth);
    Port->IsOpen = FALSE;
}

}  // namespace

VOID BuildStartConfig(const RestartData* Restart, StartConfig* Config) {
    RtlZeroMemory(Config, sizeof(*Config));
    if (Restart == NULL) {
        Config->TxFifoDepth = DriverSettings.TxFifo;
        Config->RxFifoDepth = DriverSettings.RxFifo;
        return;
    }
    Config->TxFifoDepth = Restart->TxChunkSize;
    Config->RxFifoDepth = DepthOfTrigger(Restart->RxFifoTrigger);
}

NTSTATUS InitPortForStart(PDEVICE_OBJECT DeviceObject, const StartConfig* Config) {
    auto* port = static_cast<PortExtension*>(DeviceObject->DeviceExtension);
    KeInitializeSpinLock(&port->ServiceLock);
    KeInitializeSpinLock(&port->StateLock);
    InitializeDeferredWork(port);
    SetStartDefaults(port, Config);
    return STATUS_SUCCESS;
}

NTSTATUS FinishStart(PDEVICE_OBJECT DeviceObject, PCM_RESOURCE_LIST, PCM_RESOURCE_LIST) {
    NT_ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
    auto* port = static_cast<PortExtension*>(DeviceObject->DeviceExtension);
    RestartData* restart = NULL;
    if ((port->LifecycleFlags & (PortStarted | PortStopped)) == (PortStarted | PortStopped)) {
        ModifyFlags(port, &port->LifecycleFlags, PortStopped, FALSE);
        port->PnpState = PnpRestarting;
        restart = static_cast<RestartData*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(RestartData), COMX_POOL_TAG));
        if (restart == NULL) return STATUS_INSUFFICIENT_RESOURCES;
        restart->TxChunkSize = port->TxChunkSize;
        restart->RxFifoTrigger = port->RxFifoTrigger;
    } else {
        ReadPowerPolicyOwner(port);
    }

    NTSTATUS status = STATUS_SUCCESS;
    auto* config = static_cast<StartConfig*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(StartConfig), COMX_POOL_TAG));
    if (config == NULL) {
        status = STATUS_INSUFFICIENT_RESOURCES;
    } else {
        BuildStartConfig(restart, config);
        InitPortForStart(DeviceObject, config);
        // DTR, RTS and OUT2 off in the emulated MCR before the lines are dropped on the device.
        WriteMcr(port, 0);
        ResetEmulatedUart(port);
        port->IsOpen = FALSE;
        DropRts(port);
        DropDtr(port);
        // A port that cannot be published still works by its device name.
        if (port->PnpState == PnpAdded) PublishPort(port);
    }

    if (NT_SUCCESS(status)) {
        const BOOLEAN restarting = port->PnpState == PnpRestarting;
        port->PnpState = PnpStarted;
        ModifyFlags(port, &port->AdmissionFlags, RemovePending | StopPending | SurpriseRemoved, FALSE);
        ModifyFlags(port, &port->LifecycleFlags, PortStarted, TRUE);
        // Last: an open held since the query-stop needs a started port.
        if (restarting) RedispatchStalled(port);
    } else if (port->PnpState == PnpRestarting) {
        // Nothing can be served any more; the removal that follows deletes the port.
        CancelAllRequests(DeviceObject);
        ModifyFlags(port, &port->AdmissionFlags, RemovePending, TRUE);
        ModifyFlags(port, &port->LifecycleFlags, PortStarted, FALSE);
    }
    if (config != NULL) ExFreePool(config);
    if (restart != NULL) ExFreePool(restart);
    return status;
}

NTSTATUS StartPort(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    NT_ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
    auto* port = static_cast<PortExtension*>(DeviceObject->DeviceExtension);
    NTSTATUS status = ForwardAndWait(port, Irp, &port->StartDoneEvent);
    if (!NT_SUCCESS(status)) return status;

    status = ConfigureDevice(DeviceObject);
    if (status == STATUS_SUCCESS) {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
        status = FinishStart(DeviceObject, stack->Parameters.StartDevice.AllocatedResources,
                             stack->Parameters.StartDevice.AllocatedResourcesTranslated);
    }
    if (port->Bridge->NotifyPipe.PipeHandle != NULL) {
        if (status == STATUS_SUCCESS) StartNotifyReader(port);
    } else {
        // Without notifications the handset never reports DSR: it shows as on.
        ChangeMsr(port, 0, MsrDsr | MsrDeltaDsr);
    }
    InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&port->WaitWakeIrp), NULL);
    InterlockedExchange(&port->WaitWakeArmed, 0);
    InterlockedExchange(&port->WaitWakeClaim, 0);
    return status;
}
