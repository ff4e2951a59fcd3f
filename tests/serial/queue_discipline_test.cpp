// Starting or queueing, queued cancellation, advancing, settling by the last holder, and the
// cancellation of whole queues.
#include "emu/kernel/pool.h"
#include "serial/current_request.h"
#include "serial/request_cancellation.h"
#include "serial/status_services.h"
#include "tests/serial/engine_port.h"
#include "usb/uart_registers.h"

namespace {

constexpr LONGLONG Millisecond = 10000;

class QueueDiscipline : public EnginePortTest {
protected:
    std::vector<PIRP> Irps(std::initializer_list<SentRequest*> requests) {
        std::vector<PIRP> irps;
        for (SentRequest* r : requests) irps.push_back(r->irp);
        return irps;
    }
    void Delay(LONGLONG milliseconds) {
        LARGE_INTEGER interval;
        interval.QuadPart = -milliseconds * Millisecond;
        KeDelayExecutionThread(KernelMode, FALSE, &interval);
    }
};

TEST_F(QueueDiscipline, FirstRequestStartsAtOnceAndLaterOnesWaitInArrivalOrder) {
    SentRequest* first = Send(IRP_MJ_READ, {.length = 4});
    SentRequest* second = Send(IRP_MJ_READ, {.length = 5});
    SentRequest* third = Send(IRP_MJ_READ, {.length = 6});
    EXPECT_EQ(first->returned, STATUS_PENDING);  // returned by the starter
    EXPECT_EQ(second->returned, STATUS_PENDING);
    EXPECT_EQ(third->returned, STATUS_PENDING);
    EXPECT_EQ(port->ActiveRead, first->irp);
    EXPECT_EQ(Started(Kind::Read), Irps({first}));
    EXPECT_EQ(port->PendingCount, 4);

    // Each finished request makes the oldest waiting one current and starts it.
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(Finish(Kind::Read));
        machine.Settle();
    }
    EXPECT_EQ(Started(Kind::Read), Irps({first, second, third}));
    EXPECT_EQ(Completed(), Irps({first, second, third}));
    for (SentRequest* r : {first, second, third}) {
        EXPECT_EQ(r->status, STATUS_SUCCESS);
        EXPECT_EQ(r->information, r->options.length);
    }
    EXPECT_EQ(port->ActiveRead, nullptr);
    EXPECT_EQ(port->PendingCount, 1);
}

TEST_F(QueueDiscipline, QueuedCharCountComesBackWhenAWaitingTransmitIsCancelled) {
    Send(IRP_MJ_WRITE, {.length = 10});
    ASSERT_EQ(port->QueuedCharCount, 10u);
    const struct {
        const char* what;
        UCHAR major;
        ULONG length;
        ULONG code;
        bool arrivesCancelled;
        ULONG whileQueued;
    } cases[] = {
        {"queued write", IRP_MJ_WRITE, 7, 0, false, 17},
        {"queued xoff counter", IRP_MJ_DEVICE_CONTROL, 0, IOCTL_SERIAL_XOFF_COUNTER, false, 11},
        {"write arriving cancelled", IRP_MJ_WRITE, 7, 0, true, 0},
        {"xoff counter arriving cancelled", IRP_MJ_DEVICE_CONTROL, 0, IOCTL_SERIAL_XOFF_COUNTER, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SentRequest* request = Send(c.major, {.length = c.length, .code = c.code, .cancelled = c.arrivesCancelled});
        if (!c.arrivesCancelled) {
            EXPECT_EQ(request->returned, STATUS_PENDING);
            EXPECT_EQ(port->QueuedCharCount, c.whileQueued);
            EXPECT_TRUE(IoCancelIrp(request->irp));
        } else {
            EXPECT_EQ(request->returned, STATUS_CANCELLED);
        }
        EXPECT_EQ(request->completions, 1);
        EXPECT_EQ(request->status, STATUS_CANCELLED);
        EXPECT_EQ(request->information, 0u);
        EXPECT_EQ(port->QueuedCharCount, 10u);
        EXPECT_EQ(port->PendingCount, 2);
        EXPECT_TRUE(IsListEmpty(&port->WriteQueue));
    }
}

TEST_F(QueueDiscipline, QueueSizeRequestEndedUnstartedFreesItsCarriedBuffer) {
    Send(IRP_MJ_READ, {.length = 1});
    const size_t before = emu::pool::Outstanding(COMX_POOL_TAG).blocks;
    for (bool arrivesCancelled : {false, true}) {
        SCOPED_TRACE(arrivesCancelled ? "arrives cancelled" : "cancelled while queued");
        PVOID buffer = ExAllocatePoolWithQuotaTag(NonPagedPool, 8192, COMX_POOL_TAG);
        ASSERT_NE(buffer, nullptr);
        SentRequest* resize = Send(IRP_MJ_DEVICE_CONTROL, {.code = IOCTL_SERIAL_SET_QUEUE_SIZE,
                                                           .carriedBuffer = buffer,
                                                           .cancelled = arrivesCancelled});
        if (!arrivesCancelled) {
            EXPECT_EQ(resize->returned, STATUS_PENDING);
            EXPECT_TRUE(IoCancelIrp(resize->irp));
        }
        EXPECT_EQ(resize->status, STATUS_CANCELLED);
        EXPECT_EQ(emu::pool::Outstanding(COMX_POOL_TAG).blocks, before);
    }
}

TEST_F(QueueDiscipline, CancellingAKindTakesTheNewestFirstAndTheCurrentLast) {
    SentRequest* current = Send(IRP_MJ_READ, {.length = 4});
    SentRequest* older = Send(IRP_MJ_READ, {.length = 4});
    SentRequest* newer = Send(IRP_MJ_READ, {.length = 4});
    SentRequest* newest = Send(IRP_MJ_READ, {.length = 4});

    CancelQueueAndCurrent(device, &port->ReadQueue, &port->ActiveRead, FALSE);
    EXPECT_EQ(Completed(), Irps({newest, newer, older, current}));
    for (SentRequest* r : {current, older, newer, newest}) {
        EXPECT_EQ(r->status, STATUS_CANCELLED);
        EXPECT_EQ(r->information, 0u);
    }
    EXPECT_FALSE(Holding(Kind::Read));  // taken back from the interrupt side
    EXPECT_EQ(port->ActiveRead, nullptr);
    EXPECT_EQ(Started(Kind::Read), Irps({current}));  // nothing started on the way
    EXPECT_EQ(port->PendingCount, 1);
}

TEST_F(QueueDiscipline, TransmitPurgeSparesTheActiveWriteAndAbortsItThroughTheBridge) {
    SentRequest* active = Send(IRP_MJ_WRITE, {.length = 4});
    SentRequest* queued = Send(IRP_MJ_WRITE, {.length = 4});
    CancelQueueAndCurrent(device, &port->WriteQueue, &port->ActiveWrite, TRUE);
    EXPECT_EQ(queued->status, STATUS_CANCELLED);
    EXPECT_EQ(active->completions, 0);
    EXPECT_TRUE(Bridge()->TxAbort);
    EXPECT_TRUE(Holding(Kind::Write));
    EXPECT_FALSE(active->irp->Cancel);

    // Sparing is for the write slot only.
    SentRequest* read = Send(IRP_MJ_READ, {.length = 4});
    CancelQueueAndCurrent(device, &port->ReadQueue, &port->ActiveRead, TRUE);
    EXPECT_EQ(read->status, STATUS_CANCELLED);
}

TEST_F(QueueDiscipline, CancelBeforeTheInterruptSideFinishesTakesTheRequestBack) {
    SentRequest* read = Send(IRP_MJ_READ, {.length = 4});
    SentRequest* next = Send(IRP_MJ_READ, {.length = 2});
    EXPECT_TRUE(IoCancelIrp(read->irp));
    EXPECT_EQ(read->completions, 1);
    EXPECT_EQ(read->status, STATUS_CANCELLED);
    EXPECT_EQ(read->information, 0u);
    // The cancel advanced the queue and started the next read.
    EXPECT_EQ(port->ActiveRead, next->irp);
    EXPECT_EQ(Started(Kind::Read), Irps({read, next}));
}

TEST_F(QueueDiscipline, InterruptSideSettlingFirstRemovesTheCancelRoutine) {
    SentRequest* read = Send(IRP_MJ_READ, {.length = 4});
    EXPECT_TRUE(Finish(Kind::Read));
    machine.Settle();
    EXPECT_EQ(read->status, STATUS_SUCCESS);
    EXPECT_EQ(read->information, 4u);
    EXPECT_FALSE(IoCancelIrp(read->irp));
    EXPECT_EQ(read->completions, 1);
}

class SecondHolder : public EnginePortTest {
protected:
    SecondHolder() : EnginePortTest(emu::MachineOptions{.processors = 1}) {}
};

// The interrupt side has filled the read and its done DPC is queued when the cancel comes: the
// cancel routine finds nothing to take back and lets go; the DPC, second, completes with its
// status. A modem status read under the ServiceLock at DISPATCH_LEVEL, as
// IOCTL_SERIAL_GET_MODEMSTATUS makes it, inserts three status bytes and so fills the read on this
// processor, where the DPC cannot run before the cancel that follows.
TEST_F(SecondHolder, CompletesOnceWithTheStatusOfTheSecondParty) {
    port->LsrMstEscape = 0xFF;
    SentRequest* read = Send(IRP_MJ_READ, {.length = 3});
    ChangeMsr(port, 0, MsrDsr | MsrDeltaDsr);
    int completionsAfterCancel = -1;
    BOOLEAN cancelRan = FALSE;
    machine.Schedule(0, [&] {
        Locked([&] { ServiceModemStatus(port, FALSE); });
        cancelRan = IoCancelIrp(read->irp);
        completionsAfterCancel = read->completions;
    }, "fill, then cancel");
    machine.Settle();
    EXPECT_TRUE(cancelRan);
    EXPECT_EQ(completionsAfterCancel, 0);
    EXPECT_EQ(read->completions, 1);
    EXPECT_EQ(read->status, STATUS_SUCCESS);
    EXPECT_EQ(read->Transferred(), "\xFF\x03\x32");
    EXPECT_EQ(read->completionIrql, DISPATCH_LEVEL);
    EXPECT_EQ(LastSideEnd(Kind::Read), SideEnd::Finished);
}

TEST_F(QueueDiscipline, TimeoutHolderIsDroppedWithItsTimerOrEndsTheRequest) {
    SetReadTimeout(-10 * Millisecond);

    // Finished before the timeout: the timer is cancelled and counted out.
    SentRequest* quick = Send(IRP_MJ_READ, {.length = 3});
    EXPECT_EQ(port->DeferredCount, 2);
    EXPECT_TRUE(Finish(Kind::Read));
    machine.Settle();
    EXPECT_EQ(quick->status, STATUS_SUCCESS);
    EXPECT_EQ(port->DeferredCount, 1);

    // Not finished in time: the timeout takes the read back and ends it with what it got.
    int64_t start = machine.Uptime();
    SentRequest* slow = Send(IRP_MJ_READ, {.length = 4});
    Arrive("xy");
    Service();
    Delay(20);
    EXPECT_EQ(slow->status, STATUS_TIMEOUT);
    EXPECT_EQ(slow->Transferred(), "xy");
    EXPECT_EQ(Buffered(), "");
    EXPECT_EQ(slow->completedAt - start, 10 * Millisecond);
    EXPECT_FALSE(Holding(Kind::Read));
    EXPECT_EQ(port->DeferredCount, 1);
}

TEST_F(QueueDiscipline, SettlingDropsOnlyTheGivenBitsWhileOthersHold) {
    SentRequest* read = Send(IRP_MJ_READ, {.length = 2});
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    ASSERT_EQ(RefBits(read->irp), RefInterruptSide | RefCancelRoutine);
    // A holder that is not the interrupt side lets go: the cancel routine is removed, the
    // interrupt side still holds the request.
    SettleCurrent(port, nullptr, irql, STATUS_TIMEOUT, &port->ActiveRead, &port->ReadQueue, nullptr, nullptr, nullptr,
                  AdvanceQueue, 0);
    EXPECT_EQ(read->completions, 0);
    EXPECT_EQ(RefBits(read->irp), RefInterruptSide);
    EXPECT_EQ(read->irp->CancelRoutine, nullptr);
    EXPECT_FALSE(IoCancelIrp(read->irp));
    EXPECT_EQ(read->completions, 0);

    EXPECT_TRUE(Finish(Kind::Read));
    machine.Settle();
    EXPECT_EQ(read->status, STATUS_SUCCESS);
}

}  // namespace
