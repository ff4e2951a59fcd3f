#include "tests/support/port_start_steps.h"

#include <initializer_list>

#include "driver/device_naming.h"
#include "driver/driver_state.h"
#include "driver/port_extension.h"
#include "serial/deferred_work.h"
#include "serial/modem_control.h"
#include "serial/read.h"
#include "serial/status_services.h"
#include "serial/wait_mask.h"
#include "serial/write.h"
#include "serial/xoff_counter.h"
#include "usb/transfer_pumps.h"
#include "usb/uart_bridge.h"
#include "usb/uart_registers.h"
#include "usb/usb_configuration.h"

namespace {

constexpr UCHAR MsrDsrWithDelta = 0x22;
constexpr ULONG StartedPnpState = 1;

// The immediate character and error abort DPCs are not reached on the paths these ports run;
// they end as every DPC of the port ends.
VOID NTAPI UnreachedDpc(PKDPC, PVOID DeferredContext, PVOID, PVOID) {
    DeferredDone(static_cast<PortExtension*>(DeferredContext));
}

VOID InitializeDeferredWork(PortExtension* port) {
    struct DpcRoutine {
        PKDPC Dpc;
        PKDEFERRED_ROUTINE Routine;
    };
    const DpcRoutine routines[] = {
        {&port->WriteDoneDpc, WriteDoneDpc},          {&port->ReadDoneDpc, ReadDoneDpc},
        {&port->ReadTotalDpc, ReadTotalDpc},          {&port->ReadIntervalDpc, ReadIntervalDpc},
        {&port->WriteTotalDpc, WriteTotalDpc},        {&port->ErrorAbortDpc, UnreachedDpc},
        {&port->WaitDoneDpc, WaitDoneDpc},            {&port->ImmediateDoneDpc, UnreachedDpc},
        {&port->ImmediateTimeoutDpc, UnreachedDpc},   {&port->XoffTimeoutDpc, XoffTimeoutDpc},
        {&port->XoffCounterDoneDpc, XoffCounterDoneDpc}, {&port->LowerRtsStartDpc, LowerRtsStartDpc},
        {&port->LowerRtsDpc, LowerRtsDpc},            {&port->DrainSignalDpc, DrainSignalDpc},
    };
    for (const DpcRoutine& r : routines) KeInitializeDpc(r.Dpc, r.Routine, port);
    for (PKTIMER timer : {&port->ReadTotalTimer, &port->ReadIntervalTimer, &port->WriteTotalTimer,
                          &port->ImmediateTimer, &port->XoffCounterTimer, &port->LowerRtsTimer}) {
        KeInitializeTimer(timer);
    }
}

VOID SetStartDefaults(PortExtension* port) {
    port->BaudRate = 19200;
    port->SettableBaudMask = 0x46B70;
    port->LineSettings = 3;
    port->DataBitsMask = 0xFF;
    port->SerialChars.XonChar = 0x11;
    port->SerialChars.XoffChar = 0x13;
    port->Handflow.ControlHandShake = SERIAL_DTR_CONTROL;
    port->Handflow.FlowReplace = SERIAL_RTS_CONTROL;
    port->Handflow.XonLimit = static_cast<LONG>(port->RxBufferSize / 2);
    port->Handflow.XoffLimit = static_cast<LONG>(port->RxBufferSize / 8);
    port->RxNearFullCount = 3 * (port->RxBufferSize / 4) + port->RxBufferSize / 16;
    port->IntervalPollShort.QuadPart = -1;
    port->IntervalPollLong.QuadPart = -10000000;
    port->IntervalPollCutover.QuadPart = 200000000;
    port->TxChunkSize = DriverSettings.TxFifo >= 1 && DriverSettings.TxFifo <= 16 ? DriverSettings.TxFifo : 1;
    port->IsOpen = FALSE;
}

}  // namespace

NTSTATUS StartPortWithStartSteps(PDEVICE_OBJECT Port) {
    auto* port = static_cast<PortExtension*>(Port->DeviceExtension);
    NTSTATUS status = ConfigureDevice(Port);
    if (status != STATUS_SUCCESS) return status;
    KeInitializeSpinLock(&port->ServiceLock);
    KeInitializeSpinLock(&port->StateLock);
    InitializeDeferredWork(port);
    SetStartDefaults(port);
    WriteMcr(port, 0);
    ResetEmulatedUart(port);
    port->IsOpen = FALSE;
    DropRts(port);
    DropDtr(port);
    PublishPort(port);
    // The reader's own failure leaves the port without notifications, not unstarted.
    if (port->Bridge->NotifyPipe.PipeHandle != NULL) {
        StartNotifyReader(port);
    } else {
        ChangeMsr(port, 0, MsrDsrWithDelta);
    }
    port->PnpState = StartedPnpState;
    port->LifecycleFlags |= PortStarted;
    return STATUS_SUCCESS;
}
