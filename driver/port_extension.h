// The per-port record: the device extension of a port device, zero-filled at creation.
#pragma once

#include "platform/kernel.h"
#include "platform/serial.h"

struct UartBridge;

// AdmissionFlags
constexpr ULONG RemovePending = 0x1;
constexpr ULONG StopPending = 0x2;
constexpr ULONG SurpriseRemoved = 0x8;

// LifecycleFlags
constexpr ULONG PortStarted = 0x1;
constexpr ULONG PortStopped = 0x2;

// Device power state for each system power state, PowerSystemUnspecified to PowerSystemShutdown.
constexpr ULONG SystemPowerStateCount = 7;

struct PortExtension {
    // Read interval timing
    LARGE_INTEGER IntervalSpan;
    LARGE_INTEGER IntervalPollShort;
    LARGE_INTEGER IntervalPollLong;
    LARGE_INTEGER IntervalPollCutover;
    LARGE_INTEGER LastRxTime;

    // Names
    UNICODE_STRING DeviceName;
    UNICODE_STRING DeviceLinkName;
    UNICODE_STRING ComLinkName;
    UNICODE_STRING ComName;

    PLARGE_INTEGER IntervalPoll;
    PDEVICE_OBJECT PortDevice;

    // Queues and the requests being served
    LIST_ENTRY ReadQueue;
    LIST_ENTRY WriteQueue;
    LIST_ENTRY MaskQueue;
    LIST_ENTRY PurgeQueue;
    PIRP ActiveRead;
    PIRP ActiveWrite;
    PIRP ActiveMaskRequest;
    PIRP ActivePurge;
    PIRP ActiveWait;
    PIRP ActiveImmediate;
    PIRP ActiveXoffCounter;

    // Transmission handed to the interrupt side
    ULONG WriteRemaining;
    PUCHAR WriteCursor;
    LONG WriteAbortFlag;

    // Receive buffer
    PUCHAR RxBuffer;
    PUCHAR RxTargetBase;
    ULONG RxBufferCount;
    PUCHAR RxStorePtr;
    PUCHAR RxLastSlot;
    PUCHAR RxReadPtr;
    ULONG RxBufferSize;
    ULONG RxNearFullCount;
    ULONG RxStillNeeded;

    // Wait mask
    ULONG WatchMask;
    ULONG EventsSeen;
    PULONG WaitResultSlot;

    // Flow control and line state
    ULONG TxHoldReasons;
    ULONG RxHoldReasons;
    ULONG LineErrors;
    ULONG QueuedCharCount;
    LONG ReadOutcome;
    ULONG DirectReadCount;
    ULONG BaudRate;
    LONG XoffCountdown;
    LONG RtsLowerAttempts;
    ULONG SettableBaudMask;
    ULONG TxChunkSize;
    SERIAL_TIMEOUTS TimeoutSettings;
    SERIAL_CHARS SerialChars;
    SERIAL_HANDFLOW Handflow;
    SERIALPERF_STATS Stats;
    UCHAR LineSettings;
    BOOLEAN IsOpen;
    BOOLEAN ThrEmpty;
    BOOLEAN ImmediatePending;
    BOOLEAN TxDrained;
    UCHAR ImmediateByte;
    UCHAR DataBitsMask;
    UCHAR LsrMstEscape;
    BOOLEAN XonPending;
    BOOLEAN XoffPending;
    UCHAR RxFifoTrigger;
    BOOLEAN ComLinkCreated;
    BOOLEAN DeviceMapWritten;

    // Locks, DPCs and timers
    KSPIN_LOCK ServiceLock;
    KSPIN_LOCK StateLock;
    KDPC WriteDoneDpc;
    KDPC ReadDoneDpc;
    KDPC ReadTotalDpc;
    KDPC ReadIntervalDpc;
    KDPC WriteTotalDpc;
    KDPC ErrorAbortDpc;
    KDPC WaitDoneDpc;
    KDPC ImmediateDoneDpc;
    KDPC ImmediateTimeoutDpc;
    KDPC XoffTimeoutDpc;
    KDPC XoffCounterDoneDpc;
    KDPC LowerRtsStartDpc;
    KDPC LowerRtsDpc;
    KDPC DrainSignalDpc;
    KTIMER ReadTotalTimer;
    KTIMER ReadIntervalTimer;
    KTIMER WriteTotalTimer;
    KTIMER ImmediateTimer;
    KTIMER XoffCounterTimer;
    KTIMER LowerRtsTimer;

    // Device stack and Plug and Play
    PDEVICE_OBJECT LowerDevice;
    UNICODE_STRING InterfaceName;
    LONG PendingCount;
    ULONG AdmissionFlags;
    KEVENT PendingIdleEvent;
    ULONG PnpState;
    ULONG LifecycleFlags;
    LONG OpenCount;
    KEVENT StartDoneEvent;
    DEVICE_POWER_STATE DeviceStateMap[SystemPowerStateCount];
    LIST_ENTRY StalledQueue;
    FAST_MUTEX OpenMutex;
    FAST_MUTEX CloseMutex;
    BOOLEAN PowerPolicyOwner;
    DEVICE_POWER_STATE DeviceWake;
    // The capabilities' SystemWake, for a wait-wake armed by a query of a device power state.
    SYSTEM_POWER_STATE SystemWake;
    PDEVICE_OBJECT PhysicalDevice;

    // Power
    BOOLEAN WakeEnabled;
    BOOLEAN RemoteWakeCapable;
    PIRP WaitWakeIrp;
    LONG WaitWakeArmed;
    LONG WaitWakeClaim;
    DEVICE_POWER_STATE CurrentDevicePower;
    DEVICE_POWER_STATE EnteringDevicePower;
    ULONG WakeOnRing;

    // Deferred work and the USB side
    LONG DeferredCount;
    KEVENT DeferredIdleEvent;
    BOOLEAN RxByteValid;
    UartBridge* Bridge;
    BOOLEAN FlushDispatching;
    BOOLEAN PurgeRunning;
    LONG AsyncUsbCount;
    KEVENT AsyncUsbIdleEvent;
};
