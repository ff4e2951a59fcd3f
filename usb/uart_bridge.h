// The USB-side block of one port: pipes, emulated UART registers, line coding, byte rings, and
// the events, DPCs and timers of the port's two system threads.
#pragma once

#include "platform/kernel.h"
#include "platform/usb.h"
#include "usb/byte_ring.h"

constexpr ULONG RxRingSize = 0x4000;
constexpr ULONG TxRingSize = 4096;
constexpr ULONG RxTransferSize = 4096;
// Most bytes the transmit thread sends in one bulk OUT transfer.
constexpr ULONG TxTransferSize = 1024;
constexpr ULONG LineCodingSize = 7;
constexpr ULONG SerialStateNotificationSize = 10;

struct UartBridge {
    USBD_PIPE_INFORMATION NotifyPipe;
    USBD_PIPE_INFORMATION BulkInPipe;
    USBD_PIPE_INFORMATION BulkOutPipe;
    USHORT ControlInterface;
    BOOLEAN DataSettingSwitch;
    PVOID ConfigDescriptor;
    USBD_CONFIGURATION_HANDLE ConfigurationHandle;

    // Emulated 16550 registers and the raised interrupt sources; RegisterLock makes each change
    // of them (and of Mcr with ControlLineState) one step.
    KSPIN_LOCK RegisterLock;
    UCHAR Lsr;
    UCHAR Lcr;
    UCHAR Msr;
    UCHAR Mcr;
    UCHAR Iir;
    UCHAR PendingSources;
    UCHAR LineCoding[LineCodingSize + 1];
    USHORT ControlLineState;

    // Receive side
    UCHAR NotifyBuffer[SerialStateNotificationSize];
    USHORT LastSerialState;
    UCHAR RxTransferBuffer[RxTransferSize];
    ByteRing RxRing;
    BOOLEAN RxRestartPending;
    KDPC RxDpc;
    KTIMER RxTimer;
    BOOLEAN RxTransferPending;
    BOOLEAN RxPaused;

    LONG ComNumber;
    UCHAR DeviceNumber;

    // Interrupt thread
    KEVENT InterruptEvent;
    KEVENT InterruptStopEvent;
    KEVENT InterruptExitedEvent;
    KEVENT InterruptStartedEvent;

    // Transmit thread
    KEVENT TxStartedEvent;
    KEVENT TxKickEvent;
    KEVENT TxStopEvent;
    KEVENT TxExitedEvent;
    ByteRing TxRing;
    // The transmit thread's own buffer for the bytes of its bulk OUT transfer.
    UCHAR TxTransferBuffer[TxTransferSize];
    KDPC TxDpc;
    KTIMER TxTimer;
    BOOLEAN TxTransferPending;
    BOOLEAN TxAbort;
    KEVENT TxAbortDoneEvent;

    BOOLEAN RxReaderActive;
    BOOLEAN Stopped;
    // A StopBridge is under way; a second caller waits for it. Under the ServiceLock, as Stopped.
    BOOLEAN StopInProgress;

    // Running claims of the two readers, so that at most one of each exists, and the notification
    // reader's stop; all changed with interlocked operations.
    LONG NotifyReaderClaim;
    LONG BulkInReaderClaim;
    LONG NotifyStopping;
};

// Creates the port's block with its defaults and ring storage; STATUS_INSUFFICIENT_RESOURCES
// (and no block) when pool runs out.
NTSTATUS CreateBridge(PDEVICE_OBJECT DeviceObject);
// Releases the block when the device is removed, after asynchronous USB requests have ended.
void FreeBridge(PDEVICE_OBJECT DeviceObject);
