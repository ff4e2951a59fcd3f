// The notification reader and the bulk IN reader on a simulated handset.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "emu/handset/handset.h"
#include "emu/io/physical_device.h"
#include "serial/irql_spin_lock.h"
#include "tests/usb/pump_port.h"
#include "usb/pipe_requests.h"
#include "usb/transfer_pumps.h"
#include "usb/transfer_threads.h"
#include "usb/uart_registers.h"
#include "usb/usb_configuration.h"

using emu::handset::Handset;
using emu::handset::HandsetOptions;
using emu::handset::kBulkInEndpoint;
using emu::handset::kNotifyEndpoint;
using emu::handset::kOverRun;
using emu::handset::kRxCarrier;
using emu::handset::kTxCarrier;
using emu::usb::Handshake;
using emu::usb::Speed;

namespace {

// A handset that cuts its next answer on an IN endpoint to `cut` bytes (0 on bulk IN: a
// zero-length packet), as a faulty or terse device would.
class CuttingHandset : public Handset {
public:
    using Handset::Handset;

    void CutNext(uint8_t endpoint, size_t bytes) {
        cutEndpoint = endpoint;
        cutBytes = bytes;
        EndpointReady(endpoint);
    }

    Handshake InReady(uint8_t endpoint, size_t maximum, size_t* bytes) override {
        if (endpoint == cutEndpoint && cutBytes == 0) {
            *bytes = 0;
            return Handshake::Ack;
        }
        const Handshake answer = Handset::InReady(endpoint, maximum, bytes);
        if (endpoint == cutEndpoint && answer == Handshake::Ack) *bytes = std::min(*bytes, cutBytes.load());
        return answer;
    }
    std::vector<uint8_t> TakeIn(uint8_t endpoint, size_t maximum) override {
        if (endpoint != cutEndpoint) return Handset::TakeIn(endpoint, maximum);
        cutEndpoint = 0;
        if (cutBytes == 0) return {};
        std::vector<uint8_t> data = Handset::TakeIn(endpoint, maximum);
        data.resize(std::min(data.size(), cutBytes.load()));
        return data;
    }

    std::atomic<uint8_t> cutEndpoint{0};
    std::atomic<size_t> cutBytes{0};
};

// A bus driver that completes each transfer inline, in the submitter's thread and at its IRQL:
// the first with `inlineAnswer`, every later one with a stall, so that the reader ends.
std::vector<UCHAR> inlineAnswer;
int inlineTransfers = 0;

NTSTATUS NTAPI CompleteTransferInline(PDEVICE_OBJECT, PIRP irp) {
    auto* urb = static_cast<PURB>(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1);
    _URB_BULK_OR_INTERRUPT_TRANSFER& transfer = urb->UrbBulkOrInterruptTransfer;
    if (inlineTransfers++ == 0) {
        transfer.TransferBufferLength = std::min<ULONG>(transfer.TransferBufferLength, inlineAnswer.size());
        std::memcpy(transfer.TransferBuffer, inlineAnswer.data(), transfer.TransferBufferLength);
        urb->UrbHeader.Status = USBD_STATUS_SUCCESS;
        irp->IoStatus.Status = STATUS_SUCCESS;
    } else {
        transfer.TransferBufferLength = 0;
        urb->UrbHeader.Status = USBD_STATUS_STALL_PID;
        irp->IoStatus.Status = STATUS_UNSUCCESSFUL;
    }
    const NTSTATUS status = irp->IoStatus.Status;
    IofCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

class PumpTest : public PumpPortTest {
protected:
    std::shared_ptr<CuttingHandset> PlugCutting() {
        auto cutting = std::make_shared<CuttingHandset>(HandsetOptions{});
        Attach(cutting);
        EXPECT_EQ(ConfigureDevice(port), STATUS_SUCCESS);
        return cutting;
    }
    void FillReceiveRing(ULONG count) {
        const std::vector<UCHAR> bytes(count, 'r');
        const KIRQL irql = AcquireSpinLockForIrql(&Port()->ServiceLock);
        EXPECT_EQ(RingPut(&Bridge()->RxRing, bytes.data(), count), count);
        ReleaseSpinLockForIrql(&Port()->ServiceLock, irql);
    }
    void SetStopped(BOOLEAN stopped) {
        const KIRQL irql = KfAcquireSpinLock(&Port()->ServiceLock);
        Bridge()->Stopped = stopped;
        KfReleaseSpinLock(&Port()->ServiceLock, irql);
    }
    // Takes every raised source, as the service routine's reads of the IIR do.
    void AcknowledgeSources() {
        while (!(ReadIir(Port()) & 0x01)) {
        }
        KeClearEvent(&Bridge()->InterruptEvent);
    }
};

TEST_F(PumpTest, ReadersCompletedInlineAtPassiveLevelApplyWhatCameAndEnd) {
    Plug();
    // The bridge runs without its threads, so that the raised sources stay to be seen.
    SetStopped(FALSE);
    emu::io::TestBusDriver inlineBus;
    inlineBus.Driver()->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = CompleteTransferInline;
    PDEVICE_OBJECT usbDevice = Port()->LowerDevice;
    Port()->LowerDevice = inlineBus.AddDevice();
    ASSERT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);

    inlineAnswer = {'d', 'a', 't', 'a'};
    inlineTransfers = 0;
    StartBulkInReader(Port());
    EXPECT_EQ(inlineTransfers, 2);
    EXPECT_EQ(Bridge()->RxRing.Count, 4u);
    EXPECT_EQ(Bridge()->PendingSources, ReceivedDataSource);
    EXPECT_FALSE(Bridge()->RxReaderActive);
    EXPECT_FALSE(Bridge()->RxTransferPending);

    // A SERIAL_STATE with bTxCarrier.
    inlineAnswer = {0xA1, 0x20, 0, 0, 0, 0, 2, 0, 0x02, 0};
    inlineTransfers = 0;
    StartNotifyReader(Port());
    EXPECT_EQ(inlineTransfers, 2);
    EXPECT_EQ(Bridge()->Msr, MsrDsr | MsrDeltaDsr);
    EXPECT_EQ(Port()->PendingCount, 1) << "the ended reader gave its reference back";
    EXPECT_EQ(Bridge()->NotifyReaderClaim, 0);

    Port()->LowerDevice = usbDevice;
    SetStopped(TRUE);
}

struct LengthCase {
    Speed speed;
    ULONG ringCount;
    ULONG length;  // 0: no transfer, the reader pauses
};

class ReceiveLengthTest : public PumpTest, public testing::WithParamInterface<LengthCase> {};

TEST_P(ReceiveLengthTest, TransferLengthIsTheRingRoomInWholePacketsAtMost4096) {
    HandsetOptions options;
    options.speed = GetParam().speed;
    Plug(options);
    OpenPort();
    FillReceiveRing(GetParam().ringCount);
    EXPECT_EQ(StartBulkInReader(Port()), GetParam().length == 0 ? STATUS_SUCCESS : STATUS_PENDING);
    const std::vector<emu::usb::UrbRecord> transfers = Transfers(kBulkInEndpoint);
    if (GetParam().length == 0) {
        EXPECT_TRUE(transfers.empty());
        EXPECT_TRUE(Bridge()->RxPaused);
    } else {
        ASSERT_EQ(transfers.size(), 1u);
        EXPECT_EQ(transfers[0].length, GetParam().length);
        EXPECT_FALSE(Bridge()->RxPaused);
    }
    EXPECT_TRUE(Bridge()->RxReaderActive);
}

INSTANTIATE_TEST_SUITE_P(Pumps, ReceiveLengthTest,
                         testing::Values(LengthCase{Speed::Full, 0, 4096}, LengthCase{Speed::Full, 12300, 4032},
                                         LengthCase{Speed::Full, 16340, 0}, LengthCase{Speed::High, 0, 4096},
                                         LengthCase{Speed::High, 12300, 3584}, LengthCase{Speed::High, 15800, 512},
                                         LengthCase{Speed::High, 16340, 0}));

TEST_F(PumpTest, NotificationSetsLinesDeltasAndErrorsAndRaisesWhatChanged) {
    Plug();
    ASSERT_EQ(StartNotifyReader(Port()), STATUS_PENDING);
    EXPECT_EQ(Port()->PendingCount, 2);
    handset->SetSerialState(kRxCarrier | kOverRun);
    Pass(100 * kMs);
    EXPECT_EQ(Bridge()->Msr, MsrDcd | MsrDeltaDcd);
    EXPECT_EQ(Bridge()->Lsr, LsrIdle | LsrOverrun);
    EXPECT_EQ(Bridge()->PendingSources, ModemStatusSource | LineStatusSource);
    EXPECT_EQ(KeReadStateEvent(&Bridge()->InterruptEvent), 1);
    EXPECT_EQ(Bridge()->LastSerialState, kRxCarrier | kOverRun);

    AcknowledgeSources();
    handset->SetSerialState(kRxCarrier | kOverRun);
    Pass(100 * kMs);
    // Nothing changed on the lines: the delta goes, and that change of Msr is raised again.
    EXPECT_EQ(Bridge()->Msr, MsrDcd);
    EXPECT_EQ(Bridge()->PendingSources, ModemStatusSource);
    EXPECT_EQ(KeReadStateEvent(&Bridge()->InterruptEvent), 1);
}

TEST_F(PumpTest, ShortNotificationIsNotAppliedAndTheReaderGoesOn) {
    std::shared_ptr<CuttingHandset> cutting = PlugCutting();
    ASSERT_EQ(StartNotifyReader(Port()), STATUS_PENDING);
    cutting->CutNext(kNotifyEndpoint, 8);
    cutting->SetSerialState(kTxCarrier);
    Pass(100 * kMs);
    EXPECT_EQ(Bridge()->Msr, 0);
    EXPECT_EQ(Bridge()->PendingSources, 0);

    cutting->SetSerialState(kTxCarrier);
    Pass(100 * kMs);
    EXPECT_EQ(Bridge()->Msr, MsrDsr | MsrDeltaDsr);
}

TEST_F(PumpTest, StoppedNotificationReaderEndsEvenWhenItsTransferCompletesAtTheAbort) {
    Plug();
    device->SetAnswerOnCancel(true);
    ASSERT_EQ(StartNotifyReader(Port()), STATUS_PENDING);
    // The device answers the notification at the very moment the host aborts the pipe.
    handset->SetSerialState(kTxCarrier);
    StopNotifyReader(Port());
    Pass(100 * kMs);
    EXPECT_EQ(Port()->PendingCount, 1);
    EXPECT_EQ(Bridge()->NotifyReaderClaim, 0);
    const size_t before = Transfers(kNotifyEndpoint).size();
    Pass(100 * kMs);
    EXPECT_EQ(Transfers(kNotifyEndpoint).size(), before) << "an ended reader submits nothing";

    // Started again, it runs; a second start leaves that one reader alone.
    device->SetAnswerOnCancel(false);
    ASSERT_EQ(StartNotifyReader(Port()), STATUS_PENDING);
    EXPECT_EQ(StartNotifyReader(Port()), STATUS_SUCCESS);
    EXPECT_EQ(Port()->PendingCount, 2);
    handset->SetSerialState(kRxCarrier);
    Pass(100 * kMs);
    EXPECT_EQ(Bridge()->Msr & MsrDcd, MsrDcd);
}

TEST_F(PumpTest, NotificationReaderEndsWhenTheHandsetIsPulledOut) {
    Plug();
    ASSERT_EQ(StartNotifyReader(Port()), STATUS_PENDING);
    device->Unplug();
    Pass(10 * kMs);
    EXPECT_EQ(Port()->PendingCount, 1);
    EXPECT_EQ(Bridge()->NotifyReaderClaim, 0);
    const std::vector<emu::usb::UrbRecord> transfers = Transfers(kNotifyEndpoint);
    ASSERT_EQ(transfers.size(), 1u) << "nothing is submitted after the device went";
    EXPECT_EQ(transfers[0].status, USBD_STATUS_DEVICE_GONE);

    // A start on the gone device fails at once and leaves no reader behind.
    EXPECT_EQ(StartNotifyReader(Port()), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(Port()->PendingCount, 1);
    EXPECT_EQ(Bridge()->NotifyReaderClaim, 0);
}

TEST_F(PumpTest, ZeroLengthBulkInCompletionRaisesReceivedDataAndResubmits) {
    std::shared_ptr<CuttingHandset> cutting = PlugCutting();
    // The bridge runs without its threads, so that the raised source stays to be seen.
    SetStopped(FALSE);
    cutting->CutNext(kBulkInEndpoint, 0);
    ASSERT_EQ(StartBulkInReader(Port()), STATUS_PENDING);
    Pass(10 * kMs);
    const std::vector<emu::usb::UrbRecord> transfers = Transfers(kBulkInEndpoint);
    ASSERT_EQ(transfers.size(), 2u);
    EXPECT_EQ(transfers[0].status, USBD_STATUS_SUCCESS);
    EXPECT_EQ(transfers[0].transferred, 0u);
    EXPECT_EQ(transfers[1].submitted, transfers[0].completed);
    EXPECT_EQ(Bridge()->PendingSources, ReceivedDataSource);
    EXPECT_EQ(Bridge()->Lsr & LsrDataReady, LsrDataReady);

    // Data that arrives once the bridge is stopped is dropped with its transfer.
    SetStopped(TRUE);
    handset->SendToHost("late");
    Pass(10 * kMs);
    EXPECT_EQ(Bridge()->RxRing.Count, 0u);
    EXPECT_FALSE(Bridge()->RxReaderActive);
    EXPECT_FALSE(Bridge()->RxTransferPending);
}

TEST_F(PumpTest, APausedReaderIsTakenOverByItsRestartAndOnlyOneReaderRuns) {
    Plug();
    EXPECT_EQ(StartBulkInReader(Port()), STATUS_INVALID_DEVICE_STATE) << "the bridge is stopped";
    OpenPort();
    Port()->EnteringDevicePower = PowerDeviceD3;
    EXPECT_EQ(StartBulkInReader(Port()), STATUS_INVALID_DEVICE_STATE);
    Port()->EnteringDevicePower = PowerDeviceD0;
    EXPECT_TRUE(Transfers(kBulkInEndpoint).empty());

    FillReceiveRing(RxRingSize - 40);
    EXPECT_EQ(StartBulkInReader(Port()), STATUS_SUCCESS);
    EXPECT_TRUE(Bridge()->RxPaused);
    // The service routine takes the bytes out and asks for the restart.
    const KIRQL irql = KfAcquireSpinLock(&Port()->ServiceLock);
    std::vector<UCHAR> taken(RxRingSize);
    RingGet(&Bridge()->RxRing, taken.data(), RxRingSize);
    RestartPausedReader(Port());
    KfReleaseSpinLock(&Port()->ServiceLock, irql);
    const int64_t askedAt = Now();
    Pass(10 * kMs);
    std::vector<emu::usb::UrbRecord> transfers = Transfers(kBulkInEndpoint);
    ASSERT_EQ(transfers.size(), 1u);
    EXPECT_EQ(transfers[0].submitted - askedAt, 3 * kMs);
    EXPECT_EQ(transfers[0].length, RxTransferSize);
    EXPECT_FALSE(Bridge()->RxPaused);

    // With a transfer out, another start (the open's first one, a power-up) adds none.
    EXPECT_EQ(StartBulkInReader(Port()), STATUS_SUCCESS);
    Pass(100 * kMs);
    EXPECT_EQ(Transfers(kBulkInEndpoint).size(), 1u);
}

struct RestartCase {
    const char* name;
    DEVICE_POWER_STATE power;
    bool stopped;
    bool restarts;
};

class CancelledReaderTest : public PumpTest, public testing::WithParamInterface<RestartCase> {};

TEST_P(CancelledReaderTest, RestartsThreeMillisecondsLaterOnlyWhileRunningInD0) {
    Plug();
    OpenPort();
    Pass(100 * kMs);
    ASSERT_EQ(Transfers(kBulkInEndpoint).size(), 1u);
    Port()->EnteringDevicePower = GetParam().power;
    if (GetParam().stopped) {
        StopBridge(Port());
    } else {
        AbortPipe(Port(), &Bridge()->BulkInPipe);
    }
    Pass(10 * kMs);
    const std::vector<emu::usb::UrbRecord> transfers = Transfers(kBulkInEndpoint);
    EXPECT_EQ(transfers[0].status, USBD_STATUS_CANCELED);
    ASSERT_EQ(transfers.size(), GetParam().restarts ? 2u : 1u);
    if (GetParam().restarts) {
        EXPECT_EQ(transfers[1].submitted - transfers[0].completed, 3 * kMs);
    }
    EXPECT_EQ(Bridge()->RxReaderActive, GetParam().restarts);
    Port()->EnteringDevicePower = PowerDeviceD0;
}

INSTANTIATE_TEST_SUITE_P(Pumps, CancelledReaderTest,
                         testing::Values(RestartCase{"OpenInD0", PowerDeviceD0, false, true},
                                         RestartCase{"InD3", PowerDeviceD3, false, false},
                                         RestartCase{"Stopped", PowerDeviceD0, true, false}),
                         [](const testing::TestParamInfo<RestartCase>& info) { return info.param.name; });

}  // namespace
