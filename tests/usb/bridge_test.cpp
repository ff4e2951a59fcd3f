/*
 * Checks the life of the bridge block: what a fresh one holds, what remains when an allocation
 * fails, and that freeing waits for asynchronous USB requests. The tests call CreateBridge and
 * FreeBridge on a bare device object whose extension is a PortExtension the fixture owns. Pool
 * blocks counted under COMX_POOL_TAG show what is still allocated, and the machine's virtual clock
 * shows how long a free waited.
 */
#include <algorithm>
#include <memory>
#include <utility>

#include "driver/port_extension.h"
#include "emu/kernel/faults.h"
#include "emu/kernel/pool.h"
#include "tests/support/machine_test.h"
#include "usb/transfer_threads.h"
#include "usb/uart_bridge.h"

namespace {

// CreateBridge and FreeBridge reach the port only through the device's extension.
class BridgeTest : public MachineTest {
protected:
    BridgeTest() : port(std::make_unique<PortExtension>()) { device.DeviceExtension = port.get(); }

    size_t ComxBlocks() { return emu::pool::Outstanding(COMX_POOL_TAG).blocks; }

    DEVICE_OBJECT device{};
    std::unique_ptr<PortExtension> port;
};

void ExpectEmptyRing(const ByteRing& ring, ULONG size) {
    EXPECT_NE(ring.Base, nullptr);
    EXPECT_EQ(ring.Size, size);
    EXPECT_EQ(ring.ReadPtr, ring.Base);
    EXPECT_EQ(ring.WritePtr, ring.Base);
    EXPECT_EQ(ring.Count, 0u);
}

template <typename T>
bool AllZero(const T& member) {
    // Compares raw bytes, padding included, so it suits members whose memory was cleared as a
    // whole rather than assigned field by field.
    const auto* bytes = reinterpret_cast<const unsigned char*>(&member);
    return std::all_of(bytes, bytes + sizeof(member), [](unsigned char b) { return b == 0; });
}

// A synchronization event that is not signalled: a signal is taken by exactly one wait.
void ExpectIdleSynchronizationEvent(KEVENT* event, const char* name) {
    SCOPED_TRACE(name);
    EXPECT_EQ(KeReadStateEvent(event), 0);
    KeSetEvent(event, IO_NO_INCREMENT, FALSE);
    // A zero timeout makes the wait return at once, so a missing signal fails the check instead of
    // hanging the test.
    LARGE_INTEGER now{};
    EXPECT_EQ(KeWaitForSingleObject(event, Executive, KernelMode, FALSE, &now), STATUS_SUCCESS);
    // A notification event would still be signalled here; the reset by the wait proves the event's
    // type.
    EXPECT_EQ(KeReadStateEvent(event), 0);
}

TEST_F(BridgeTest, FreshBlockHasItsDefaults) {
    ASSERT_EQ(CreateBridge(&device), STATUS_SUCCESS);
    UartBridge* bridge = port->Bridge;
    ASSERT_NE(bridge, nullptr);
    EXPECT_EQ(ComxBlocks(), 3u);

    EXPECT_TRUE(AllZero(bridge->NotifyPipe));
    EXPECT_TRUE(AllZero(bridge->BulkInPipe));
    EXPECT_TRUE(AllZero(bridge->BulkOutPipe));
    EXPECT_EQ(bridge->ControlInterface, 0);
    EXPECT_FALSE(bridge->DataSettingSwitch);
    EXPECT_EQ(bridge->ConfigDescriptor, nullptr);
    EXPECT_EQ(bridge->ConfigurationHandle, nullptr);

    // Read as 16550 registers: LSR 0x60 is an empty transmitter, LCR 0x03 is 8 data bits, no
    // parity and one stop bit, and bit 0 of IIR 0xE1 means that no interrupt is pending.
    EXPECT_EQ(bridge->Lsr, 0x60);
    EXPECT_EQ(bridge->Lcr, 0x03);
    EXPECT_EQ(bridge->Msr, 0x00);
    EXPECT_EQ(bridge->Mcr, 0x00);
    EXPECT_EQ(bridge->Iir, 0xE1);
    EXPECT_EQ(bridge->PendingSources, 0x00);
    EXPECT_TRUE(AllZero(bridge->LineCoding));
    EXPECT_EQ(bridge->ControlLineState, 0);

    EXPECT_TRUE(AllZero(bridge->NotifyBuffer));
    EXPECT_EQ(bridge->LastSerialState, 0);
    EXPECT_TRUE(AllZero(bridge->RxTransferBuffer));
    ExpectEmptyRing(bridge->RxRing, RxRingSize);
    ExpectEmptyRing(bridge->TxRing, TxRingSize);
    for (BOOLEAN flag : {bridge->RxRestartPending, bridge->RxTransferPending, bridge->RxPaused,
                         bridge->TxTransferPending, bridge->TxAbort, bridge->RxReaderActive}) {
        EXPECT_FALSE(flag);
    }
    EXPECT_TRUE(bridge->Stopped);

    // The two DPC routines take different contexts, the device object for receive and the port
    // extension for transmit; swapping them would make a routine cast the wrong pointer.
    EXPECT_EQ(bridge->RxDpc.DeferredRoutine, RxRestartDpcRoutine);
    EXPECT_EQ(bridge->RxDpc.DeferredContext, &device);
    EXPECT_EQ(bridge->TxDpc.DeferredRoutine, TxPollDpcRoutine);
    EXPECT_EQ(bridge->TxDpc.DeferredContext, port.get());
    // KeCancelTimer returns FALSE for a timer that is not queued, so both are initialised but not
    // yet running.
    EXPECT_FALSE(KeCancelTimer(&bridge->RxTimer));
    EXPECT_FALSE(KeCancelTimer(&bridge->TxTimer));

    const std::pair<KEVENT*, const char*> events[] = {
        {&bridge->InterruptEvent, "InterruptEvent"},     {&bridge->InterruptStopEvent, "InterruptStopEvent"},
        {&bridge->InterruptExitedEvent, "InterruptExitedEvent"}, {&bridge->InterruptStartedEvent, "InterruptStartedEvent"},
        {&bridge->TxStartedEvent, "TxStartedEvent"},     {&bridge->TxKickEvent, "TxKickEvent"},
        {&bridge->TxStopEvent, "TxStopEvent"},           {&bridge->TxExitedEvent, "TxExitedEvent"},
        {&bridge->TxAbortDoneEvent, "TxAbortDoneEvent"}};
    for (const auto& [event, name] : events) ExpectIdleSynchronizationEvent(event, name);

    FreeBridge(&device);
    EXPECT_EQ(port->Bridge, nullptr);
    EXPECT_EQ(ComxBlocks(), 0u);
}

// Each of the three allocations failing in turn leaves no block and nothing allocated.
TEST_F(BridgeTest, CreationFailsCleanlyWhenAnyAllocationFails) {
    for (uint64_t n = 1; n <= 3; ++n) {
        SCOPED_TRACE(n);
        // The nth pool allocation from here fails, so with n at 2 or 3 the blocks already obtained
        // have to be given back.
        emu::faults::FailNth(emu::faults::Kind::Pool, n);
        EXPECT_EQ(CreateBridge(&device), STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(port->Bridge, nullptr);
        EXPECT_EQ(ComxBlocks(), 0u);
    }
    emu::faults::FailNth(emu::faults::Kind::Pool, 0);
    ASSERT_EQ(CreateBridge(&device), STATUS_SUCCESS);
    FreeBridge(&device);
}

VOID NTAPI SignalAsyncIdle(PKDPC, PVOID context, PVOID, PVOID) {
    auto* port = static_cast<PortExtension*>(context);
    // The count reaches zero before the event is signalled, so a waiter that wakes finds no
    // request outstanding.
    InterlockedExchange(&port->AsyncUsbCount, 0);
    KeSetEvent(&port->AsyncUsbIdleEvent, 0, FALSE);
}

// A class request still in the bus driver completes into the block, so the block waits for it.
TEST_F(BridgeTest, FreeWaitsForAsynchronousUsbRequests) {
    ASSERT_EQ(CreateBridge(&device), STATUS_SUCCESS);
    KeInitializeEvent(&port->AsyncUsbIdleEvent, SynchronizationEvent, FALSE);
    // A count of 1 with the event not signalled looks like one request still in the bus driver.
    port->AsyncUsbCount = 1;
    // The DPC and timer can live on the stack because FreeBridge is expected to return only after
    // they have run.
    KDPC dpc;
    KTIMER timer;
    KeInitializeDpc(&dpc, SignalAsyncIdle, port.get());
    KeInitializeTimer(&timer);
    LARGE_INTEGER due;
    due.QuadPart = -50 * 10000;  // 50 ms
    const int64_t start = machine.Uptime();
    KeSetTimer(&timer, due, &dpc);

    FreeBridge(&device);
    // Virtual time allows an exact comparison: the wait lasts 500000 units of 100 ns, neither less
    // nor more.
    EXPECT_EQ(machine.Uptime() - start, 50 * 10000);
    EXPECT_EQ(port->Bridge, nullptr);
    EXPECT_EQ(ComxBlocks(), 0u);
}

}  // namespace
