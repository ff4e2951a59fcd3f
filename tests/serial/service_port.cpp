/*
 * Swaps the engine fixture's bridge for a real one and points seven of the port's DPCs at a
 * routine that counts their runs. Tests put input in through Arrive, Prefill or LoadWrite, let
 * Service run the interrupt routine once and settle the machine, then read the outcome with
 * Buffered, TakeTransmitted and Runs. The rings and the port buffer are touched under the
 * ServiceLock, while the run counts have a mutex of their own.
 */
#include "tests/serial/service_port.h"

#include <map>
#include <mutex>

#include "serial/deferred_work.h"
#include "serial/interrupt_service.h"
#include "serial/status_services.h"
#include "usb/uart_registers.h"

namespace {

// Run counts keyed by the DPC's address, so Runs needs the port's own KDPC and not a copy.
struct DpcRuns {
    std::mutex lock;
    std::map<const KDPC*, int> runs;
};
DpcRuns* dpcRuns = nullptr;

// Stands for the routine of a request path's DPC: counts the run and ends as every DPC routine
// of the port ends.
VOID NTAPI CountRun(PKDPC dpc, PVOID context, PVOID, PVOID) {
    {
        std::lock_guard<std::mutex> guard(dpcRuns->lock);
        ++dpcRuns->runs[dpc];
    }
    DeferredDone(static_cast<PortExtension*>(context));
}

}  // namespace

void ServicePortTest::SetUp() {
    EnginePortTest::SetUp();
    // The engine's stand-in bridge has no rings: this port gets a real one.
    port->Bridge = NULL;
    ASSERT_EQ(CreateBridge(device), STATUS_SUCCESS);
    dpcRuns = new DpcRuns;
    for (KDPC* dpc : {&port->ReadDoneDpc, &port->WriteDoneDpc, &port->WaitDoneDpc, &port->ImmediateDoneDpc,
                      &port->ErrorAbortDpc, &port->XoffCounterDoneDpc, &port->LowerRtsStartDpc}) {
        // Initializing again replaces the routine and makes the port the context that CountRun
        // casts back.
        KeInitializeDpc(dpc, CountRun, port);
    }
}

void ServicePortTest::TearDown() {
    // DPCs still queued must run before the bridge and the counters they use are freed.
    machine.Settle();
    // The timer lies inside the bridge, so it is cancelled before that memory goes.
    KeCancelTimer(&Bridge()->RxTimer);
    FreeBridge(device);
    port->Bridge = &bridge;
    EnginePortTest::TearDown();
    delete dpcRuns;
    dpcRuns = nullptr;
}

void ServicePortTest::Open(ULONG size) {
    rxBuffer.assign(size, 0);
    port->RxBuffer = rxBuffer.data();
    port->RxTargetBase = port->RxBuffer;
    port->RxStorePtr = port->RxBuffer;
    port->RxReadPtr = port->RxBuffer;
    port->RxLastSlot = port->RxBuffer + size - 1;
    port->RxBufferSize = size;
    // Thirteen sixteenths of the buffer: 4096 bytes give 3072 + 256 = 3328.
    port->RxNearFullCount = 3 * (size / 4) + size / 16;
    port->Handflow.ControlHandShake = SERIAL_DTR_CONTROL;
    port->Handflow.FlowReplace = SERIAL_RTS_CONTROL;
    port->Handflow.XonLimit = static_cast<LONG>(size / 2);
    port->Handflow.XoffLimit = static_cast<LONG>(size / 8);
    port->SerialChars.XonChar = 0x11;
    port->SerialChars.XoffChar = 0x13;
    port->DataBitsMask = 0xFF;
    port->ThrEmpty = TRUE;
    RaiseDtr(port);
    RaiseRts(port);
    ChangeMsr(port, 0, MsrCts);
    port->IsOpen = TRUE;
}

void ServicePortTest::Arrive(const std::string& bytes) {
    const ULONG stored = Locked([&] {
        return RingPut(&Bridge()->RxRing, reinterpret_cast<const UCHAR*>(bytes.data()), static_cast<ULONG>(bytes.size()));
    });
    ASSERT_EQ(stored, bytes.size());
    // The bytes are in the ring before data ready and the interrupt source announce them.
    ChangeLsr(port, 0, LsrDataReady);
    RaiseInterrupt(port, ReceivedDataSource);
}

void ServicePortTest::Prefill(ULONG count, UCHAR byte) {
    Locked([&] {
        for (ULONG i = 0; i < count; ++i) StoreReceivedByte(port, byte);
    });
}

BOOLEAN ServicePortTest::Service() {
    const BOOLEAN serviced = ServiceInterrupts(nullptr, port);
    machine.Settle();
    return serviced;
}

std::string ServicePortTest::Buffered() {
    return Locked([&] {
        std::string bytes;
        PUCHAR slot = port->RxReadPtr;
        for (ULONG i = 0; i < port->RxBufferCount; ++i) {
            bytes.push_back(static_cast<char>(*slot));
            // Wraps after the last slot: with 256 bytes, index 255 is followed by 0. RxReadPtr
            // itself stays put, so nothing is consumed.
            slot = slot == port->RxBuffer + port->RxBufferSize - 1 ? port->RxBuffer : slot + 1;
        }
        return bytes;
    });
}

std::string ServicePortTest::TakeTransmitted(ULONG maximum) {
    std::string bytes(maximum, '\0');
    const ULONG taken = Locked([&] { return RingGet(&Bridge()->TxRing, reinterpret_cast<PUCHAR>(bytes.data()), maximum); });
    bytes.resize(taken);
    return bytes;
}

void ServicePortTest::FillTransmitRing(ULONG count, UCHAR byte) {
    const std::vector<UCHAR> bytes(count, byte);
    ASSERT_EQ(Locked([&] { return RingPut(&Bridge()->TxRing, bytes.data(), count); }), count);
}

void ServicePortTest::LoadWrite(const std::string& data) {
    writeData = data;
    Locked([&] {
        // The cursor points into the member string, which must stay unchanged until the write has
        // ended.
        port->WriteCursor = reinterpret_cast<PUCHAR>(writeData.data());
        port->WriteRemaining = static_cast<ULONG>(writeData.size());
    });
    RaiseTxEmpty(port);
}

int ServicePortTest::Runs(const KDPC& dpc) {
    std::lock_guard<std::mutex> guard(dpcRuns->lock);
    auto found = dpcRuns->runs.find(&dpc);
    // A DPC that has not run has no entry and counts as 0.
    return found == dpcRuns->runs.end() ? 0 : found->second;
}
