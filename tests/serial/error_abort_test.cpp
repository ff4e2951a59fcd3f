// The error abort: a line error under SERIAL_ERROR_ABORT cancels every read and write, and new
// requests are refused until the errors are cleared. (A receive-buffer overrun queues the same
// DPC; the receive tests show that.)
#include "serial/error_abort.h"
#include "serial/status_services.h"
#include "tests/serial/engine_port.h"
#include "usb/uart_registers.h"

namespace {

class ErrorAbort : public EnginePortTest {
protected:
    void SetUp() override {
        EnginePortTest::SetUp();
        KeInitializeDpc(&port->ErrorAbortDpc, ErrorAbortDpc, port);
        port->Handflow.ControlHandShake |= SERIAL_ERROR_ABORT;
    }
};

TEST_F(ErrorAbort, CancelsEveryReadAndWriteAndRefusesAllButGetCommStatus) {
    SentRequest* write = Send(IRP_MJ_WRITE, {.length = 10});
    SentRequest* queuedWrite = Send(IRP_MJ_WRITE, {.length = 10});
    SentRequest* read = Send(IRP_MJ_READ, {.length = 10});
    SentRequest* queuedRead = Send(IRP_MJ_READ, {.length = 10});
    ChangeLsr(port, 0, LsrFramingError);
    RaiseInterrupt(port, LineStatusSource);
    Service();
    ASSERT_NE(port->LineErrors, 0u);

    EXPECT_EQ(Completed(), (std::vector<PIRP>{queuedWrite->irp, write->irp, queuedRead->irp, read->irp}));
    for (SentRequest* r : {write, queuedWrite, read, queuedRead}) {
        EXPECT_EQ(r->status, STATUS_CANCELLED);
        EXPECT_EQ(r->information, 0u);
    }
    EXPECT_EQ(port->ActiveWrite, nullptr);
    EXPECT_EQ(port->ActiveRead, nullptr);

    for (SentRequest* refused : {Send(IRP_MJ_READ, {.length = 1}), Send(IRP_MJ_WRITE, {.length = 1}),
                                 Send(IRP_MJ_DEVICE_CONTROL, {.code = IOCTL_SERIAL_SET_WAIT_MASK, .value = 1})}) {
        EXPECT_EQ(refused->returned, STATUS_CANCELLED);
        EXPECT_EQ(refused->status, STATUS_CANCELLED);
    }
    SentRequest* status = Send(IRP_MJ_DEVICE_CONTROL, {.code = IOCTL_SERIAL_GET_COMMSTATUS});
    EXPECT_EQ(status->returned, STATUS_SUCCESS);

    // What IOCTL_SERIAL_GET_COMMSTATUS does to the errors ends the abort.
    Locked([&] { port->LineErrors = 0; });
    SentRequest* admitted = Send(IRP_MJ_READ, {.length = 2});
    EXPECT_EQ(admitted->returned, STATUS_PENDING);
    EXPECT_TRUE(Finish(Kind::Read));
    machine.Settle();
    EXPECT_EQ(admitted->status, STATUS_SUCCESS);
}

}  // namespace
