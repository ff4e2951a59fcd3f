// The emulated USB bus driver: its checks of every URB, its timing, halted endpoints, the USBD
// library routines, and the Plug and Play and power requests of a device's PDO.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "emu/handset/descriptor_set.h"
#include "emu/pnp/pnp_requests.h"
#include "emu/verifier/verifier.h"
#include "tests/usb/usb_port_fixture.h"
#include "usb/pipe_requests.h"
#include "usb/usb_configuration.h"
#include "usb/usb_requests.h"

using emu::handset::Handset;
using emu::handset::HandsetOptions;
using emu::usb::Speed;

namespace {

// Virtual time counts in units of 100 ns, so 10000 of them make a millisecond.
constexpr int64_t kOneMillisecond = 10000;

// Transfer buffers outlive the URBs that point at them.
UCHAR* TransferBuffer() {
    // One buffer serves all tests and keeps what earlier ones wrote. Its 8192 bytes also cover the
    // 4097-byte case, so that request is wrong only in exceeding the pipe's limit.
    static UCHAR buffer[8192];
    return buffer;
}

// Builds a well-formed transfer in pool memory, which the caller then owns; Send frees it. The
// malformed cases start from this and spoil one thing.
PURB BulkTransfer(const USBD_PIPE_INFORMATION& pipe, PVOID buffer, ULONG length) {
    PURB urb = AllocateUrb(sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER), URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER);
    auto& request = urb->UrbBulkOrInterruptTransfer;
    request.PipeHandle = pipe.PipeHandle;
    // The direction flag follows the endpoint address, because the bus refuses a URB whose
    // direction differs from its pipe's. Short transfers are allowed both ways, so an IN request
    // may ask for more than the handset has.
    request.TransferFlags = USB_ENDPOINT_DIRECTION_IN(pipe.EndpointAddress) ? USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK
                                                                            : USBD_SHORT_TRANSFER_OK;
    request.TransferBuffer = buffer;
    request.TransferBufferLength = length;
    return urb;
}

class BusDriverTest : public UsbPortTest {
protected:
    // Sends `urb` from the port, waits and frees it; its USBD status in *usbdStatus.
    NTSTATUS Send(PURB urb, USBD_STATUS* usbdStatus = nullptr) {
        NTSTATUS status = SubmitUrbAndWait(Port(), urb);
        // The USBD status lives inside the URB, so it has to be copied out before the free. The
        // caller must not touch the URB after Send.
        if (usbdStatus != nullptr) *usbdStatus = urb->UrbHeader.Status;
        ExFreePool(urb);
        return status;
    }

    UCHAR* const buffer = TransferBuffer();
};

// One URB the bus has to refuse. The case holds a function rather than a finished URB because the
// parameters are set up before any device is attached, and the pipe handles come from the bridge
// of a configured port.
struct MalformedCase {
    const char* name;
    std::function<PURB(UartBridge*)> build;
    USBD_STATUS usbdStatus;
};

class MalformedUrbTest : public BusDriverTest, public testing::WithParamInterface<MalformedCase> {};

TEST_P(MalformedUrbTest, IsAVerifierReportAndIsRefused) {
    AttachConfigured();
    // The capture has to be open before the URB goes out: a report that no capture takes fails the
    // test through the listener in the test main.
    emu::verifier::Capture capture;
    USBD_STATUS usbdStatus;
    EXPECT_EQ(Send(GetParam().build(Bridge()), &usbdStatus), STATUS_INVALID_PARAMETER);
    // The NTSTATUS is the same for all cases; the USBD status tells which check refused the URB.
    EXPECT_EQ(usbdStatus, GetParam().usbdStatus);
    EXPECT_TRUE(capture.Saw("MalformedUrb"));
}

// The name of a case becomes the end of the test's name, so it has to be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Urbs, MalformedUrbTest,
    testing::Values(
        MalformedCase{"WrongLength",
                      [](UartBridge* b) {
                          PURB urb = BulkTransfer(b->BulkInPipe, TransferBuffer(), 64);
                          // This is the size of the URB structure in its header, not the transfer
                          // length, which happens to be 64 as well and stays valid.
                          urb->UrbHeader.Length = 64;
                          return urb;
                      },
                      USBD_STATUS_INVALID_PARAMETER},
        MalformedCase{"UnknownFunction",
                      [](UartBridge*) { return AllocateUrb(sizeof(_URB_PIPE_REQUEST), 0x0017); },
                      USBD_STATUS_INVALID_URB_FUNCTION},
        MalformedCase{"UnknownPipeHandle",
                      [](UartBridge* b) {
                          PURB urb = BulkTransfer(b->BulkInPipe, TransferBuffer(), 64);
                          // A made-up handle that no configuration gave out. The rest of the URB
                          // is valid, so the refusal comes from the handle alone.
                          urb->UrbBulkOrInterruptTransfer.PipeHandle = reinterpret_cast<PVOID>(0x1234);
                          return urb;
                      },
                      USBD_STATUS_INVALID_PIPE_HANDLE},
        MalformedCase{"DirectionOfTheOtherPipe",
                      [](UartBridge* b) {
                          PURB urb = BulkTransfer(b->BulkInPipe, TransferBuffer(), 64);
                          // Replaces the flags without USBD_TRANSFER_DIRECTION_IN, so an IN pipe
                          // is asked to do an OUT transfer.
                          urb->UrbBulkOrInterruptTransfer.TransferFlags = USBD_SHORT_TRANSFER_OK;
                          return urb;
                      },
                      USBD_STATUS_INVALID_PARAMETER},
        MalformedCase{"UnknownFlags",
                      [](UartBridge* b) {
                          PURB urb = BulkTransfer(b->BulkOutPipe, TransferBuffer(), 64);
                          // Adding the bit keeps the valid flags, which leaves 0x10 as the only
                          // defect.
                          urb->UrbBulkOrInterruptTransfer.TransferFlags |= 0x10;
                          return urb;
                      },
                      USBD_STATUS_INVALID_PARAMETER},
        MalformedCase{"AnMdl",
                      [](UartBridge* b) {
                          PURB urb = BulkTransfer(b->BulkOutPipe, TransferBuffer(), 64);
                          // The pointer does not lead to a real MDL, so the bus has to refuse the
                          // request by the field being set, before it reads through it.
                          urb->UrbBulkOrInterruptTransfer.TransferBufferMDL = reinterpret_cast<PMDL>(TransferBuffer());
                          return urb;
                      },
                      USBD_STATUS_INVALID_PARAMETER},
        MalformedCase{"AboveTheMaximumTransferSize",
                      [](UartBridge* b) { return BulkTransfer(b->BulkInPipe, TransferBuffer(), 4097); },
                      USBD_STATUS_INVALID_PARAMETER},
        MalformedCase{"ClassRequestWithoutBuffer",
                      [](UartBridge*) {
                          PURB urb = AllocateUrb(sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST), URB_FUNCTION_CLASS_INTERFACE);
                          // Announces 7 bytes of data while no buffer is given.
                          urb->UrbControlVendorClassRequest.TransferBufferLength = 7;
                          return urb;
                      },
                      USBD_STATUS_INVALID_PARAMETER},
        MalformedCase{"AbortOfNoPipe",
                      [](UartBridge*) { return AllocateUrb(sizeof(_URB_PIPE_REQUEST), URB_FUNCTION_ABORT_PIPE); },
                      USBD_STATUS_INVALID_PIPE_HANDLE}),
    [](const testing::TestParamInfo<MalformedCase>& info) { return info.param.name; });

TEST_F(BusDriverTest, ASelectInterfaceWhoseInterfaceRunsPastTheRequestIsRefused) {
    HandsetOptions options;
    options.dataSettingSwitch = true;
    AttachConfigured(options);
    // Setting 0 has no endpoints; its interface information must then end with the request.
    const auto length = static_cast<USHORT>(GET_SELECT_INTERFACE_REQUEST_SIZE(0));
    PURB urb = AllocateUrb(length, URB_FUNCTION_SELECT_INTERFACE);
    urb->UrbSelectInterface.ConfigurationHandle = Bridge()->ConfigurationHandle;
    // The full structure includes one pipe entry, but the request was sized for no pipes. The
    // stated length therefore ends one USBD_PIPE_INFORMATION beyond the URB, and a bus that
    // believed it would read past the allocation.
    urb->UrbSelectInterface.Interface.Length = sizeof(USBD_INTERFACE_INFORMATION);
    urb->UrbSelectInterface.Interface.InterfaceNumber = 3;
    emu::verifier::Capture capture;
    EXPECT_EQ(Send(urb), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(capture.Saw("MalformedUrb"));
}

TEST_F(BusDriverTest, APipeOfAnEarlierSettingIsNoLongerTaken) {
    HandsetOptions options;
    options.dataSettingSwitch = true;
    AttachConfigured(options);
    ASSERT_EQ(SelectDataSetting(port, 3, 1), STATUS_SUCCESS);
    // Copied by value, so the handle of setting 1 outlives the change back to setting 0, which has
    // no endpoints of its own.
    const USBD_PIPE_INFORMATION switched = Bridge()->BulkInPipe;
    ASSERT_EQ(SelectDataSetting(port, 3, 0), STATUS_SUCCESS);
    emu::verifier::Capture capture;
    // The handle was valid a moment ago; only the change of setting has made it stale. Code that
    // keeps a pipe across SelectDataSetting would run into this refusal.
    EXPECT_EQ(Send(BulkTransfer(switched, buffer, 64)), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(capture.Saw("MalformedUrb"));
}

// One bulk IN transfer: the bytes the handset has waiting, and the virtual time in 100 ns units
// that the bus should take for them.
struct TimingCase {
    const char* name;
    Speed speed;
    ULONG bytes;
    int64_t duration;
};

class BusTimingTest : public BusDriverTest, public testing::WithParamInterface<TimingCase> {};

TEST_P(BusTimingTest, ABulkTransferTakesTheFramesItsPacketsNeed) {
    HandsetOptions options;
    options.speed = GetParam().speed;
    AttachConfigured(options);
    // The data is queued before the clock is read, so the measured span holds the transfer and not
    // a wait for the handset.
    handset->SendToHost(std::vector<uint8_t>(GetParam().bytes, 0x5A));
    const int64_t start = machine.Uptime();
    // The host asks for 4096 bytes whatever the case, so the amount the handset has waiting
    // decides the duration.
    EXPECT_EQ(Send(BulkTransfer(Bridge()->BulkInPipe, buffer, 4096)), STATUS_SUCCESS);
    EXPECT_EQ(machine.Uptime() - start, GetParam().duration);
    EXPECT_EQ(Requests().back().transferred, GetParam().bytes);
}

// A full-speed frame lasts 1 ms and carries 19 packets of 64 bytes here. So 1216 bytes fit one
// frame, while 1217 need a twentieth packet and a second frame. 4096 bytes are 64 packets, and 64
// / 19 rounds up to 4 frames. At high speed the 4096 bytes fit one microframe of 125 microseconds,
// which is 1250 units.
INSTANTIATE_TEST_SUITE_P(
    Transfers, BusTimingTest,
    testing::Values(TimingCase{"FullSpeedOnePacket", Speed::Full, 64, kOneMillisecond},
                    TimingCase{"FullSpeedOneFrame", Speed::Full, 19 * 64, kOneMillisecond},
                    TimingCase{"FullSpeedTwoFrames", Speed::Full, 19 * 64 + 1, 2 * kOneMillisecond},
                    TimingCase{"FullSpeedFourKilobytes", Speed::Full, 4096, 4 * kOneMillisecond},
                    TimingCase{"HighSpeedFourKilobytes", Speed::High, 4096, 1250}),
    [](const testing::TestParamInfo<TimingCase>& info) { return info.param.name; });

TEST_F(BusDriverTest, AStalledEndpointStaysHaltedUntilItsPipeIsReset) {
    AttachConfigured();
    handset->StallEndpoint(emu::handset::kBulkInEndpoint);
    USBD_STATUS usbdStatus;
    EXPECT_EQ(Send(BulkTransfer(Bridge()->BulkInPipe, buffer, 64), &usbdStatus), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(usbdStatus, USBD_STATUS_STALL_PID);
    // With data waiting, the next transfer could succeed if the endpoint were not halted, so its
    // failure shows the halt itself. The status changes from STALL_PID, the handset's answer, to
    // ENDPOINT_HALTED.
    handset->SendToHost("x");
    EXPECT_EQ(Send(BulkTransfer(Bridge()->BulkInPipe, buffer, 64), &usbdStatus), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(usbdStatus, USBD_STATUS_ENDPOINT_HALTED);
    ASSERT_EQ(ResetPipe(Port(), &Bridge()->BulkInPipe), STATUS_SUCCESS);
    // The byte queued during the halt was not lost: it arrives with the first transfer after the
    // reset.
    EXPECT_EQ(Send(BulkTransfer(Bridge()->BulkInPipe, buffer, 64), &usbdStatus), STATUS_SUCCESS);
    EXPECT_EQ(buffer[0], 'x');
}

TEST_F(BusDriverTest, ATransferOnAHeldEndpointGoesOnOnceTheHoldEnds) {
    AttachConfigured();
    handset->HoldEndpoint(emu::handset::kBulkInEndpoint, true);
    handset->SendToHost("x");
    PURB urb = BulkTransfer(Bridge()->BulkInPipe, buffer, 64);
    // At DISPATCH_LEVEL the submitter cannot wait, so SubmitUrb hands the URB over and returns
    // STATUS_PENDING. The result is read later from the bus's request log.
    AtDispatchLevel([&] { EXPECT_EQ(SubmitUrb(Port(), urb), STATUS_PENDING); });
    Pass(10 * kOneMillisecond);
    // A completion time of -1 marks a request that is still open, here after ten times the
    // millisecond allowed for it below.
    EXPECT_EQ(Requests().back().completed, -1);
    handset->HoldEndpoint(emu::handset::kBulkInEndpoint, false);
    // The transfer already submitted goes on by itself when the hold ends; nothing is sent again.
    Pass(kOneMillisecond);
    EXPECT_EQ(Requests().back().status, USBD_STATUS_SUCCESS);
    EXPECT_EQ(Requests().back().transferred, 1u);
}

TEST_F(BusDriverTest, BulkOutDataReachesTheHandsetWhenTheTransferCompletes) {
    AttachConfigured();
    static const char text[] = "hello";
    // Five bytes leave out the terminating zero, so the handset must receive exactly the letters.
    std::memcpy(buffer, text, 5);
    EXPECT_EQ(Send(BulkTransfer(Bridge()->BulkOutPipe, buffer, 5)), STATUS_SUCCESS);
    EXPECT_EQ(handset->Received(), std::vector<uint8_t>(text, text + 5));
    EXPECT_EQ(Requests().back().transferred, 5u);
}

// ---------------------------------------------------------------------------------------------

class UsbdLibraryTest : public MachineTest {};

TEST_F(UsbdLibraryTest, ParsingStopsAtADescriptorWithAnImpossibleLength) {
    // The raw descriptor between interfaces 1 and 2 has length 0. A parser that steps by the
    // length field would stay on it for ever, so it has to stop there, and interface 2 cannot be
    // reached.
    std::vector<uint8_t> set = emu::handset::DescriptorSet()
                                   .Interface(0, 0, 0x02, 0x02, 0x01)
                                   .Interface(1, 0, 0x0A, 0, 0)
                                   .Raw({0, 0x24})
                                   .Interface(2, 0, 0xFF, 0, 0)
                                   .Build();
    auto* config = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(set.data());
    // An argument of -1 matches any value, so this search goes by interface class alone.
    PUSB_INTERFACE_DESCRIPTOR data = USBD_ParseConfigurationDescriptorEx(config, config, -1, -1, 0x0A, -1, -1);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->bInterfaceNumber, 1);
    // The search starts right behind interface 1, on the descriptor of length 0. Even with no
    // criteria at all it finds nothing.
    EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(config, data + 1, -1, -1, -1, -1, -1), nullptr);
    // Starting from the front does not help: the walk ends at the same descriptor before it comes
    // to interface 2.
    EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(config, config, 2, 0, -1, -1, -1), nullptr);
}

TEST_F(UsbdLibraryTest, TheSelectConfigurationRequestHoldsOneInterfaceInformationPerEntry) {
    std::vector<uint8_t> set = emu::handset::DescriptorSet()
                                   .Interface(0, 0, 0x02, 0x02, 0x01)
                                   .Endpoint(0x81, 0x03, 16, 16)
                                   .Interface(1, 0, 0x0A, 0, 0)
                                   .Endpoint(0x82, 0x02, 64)
                                   .Endpoint(0x02, 0x02, 64)
                                   .Build();
    auto* config = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(set.data());
    // Two interfaces need three entries: the last one stays zeroed, and its null
    // InterfaceDescriptor ends the list.
    USBD_INTERFACE_LIST_ENTRY list[3] = {};
    list[0].InterfaceDescriptor = USBD_ParseConfigurationDescriptorEx(config, config, 0, 0, -1, -1, -1);
    list[1].InterfaceDescriptor = USBD_ParseConfigurationDescriptorEx(config, config, 1, 0, -1, -1, -1);
    PURB urb = USBD_CreateConfigurationRequestEx(config, list);
    ASSERT_NE(urb, nullptr);
    EXPECT_EQ(urb->UrbHeader.Function, URB_FUNCTION_SELECT_CONFIGURATION);
    // The fixed structure already holds one interface information with one pipe, which is all that
    // interface 0 needs. Interface 1 adds a second information, again with one pipe inside, and
    // its other endpoint adds one more USBD_PIPE_INFORMATION.
    EXPECT_EQ(urb->UrbHeader.Length, sizeof(_URB_SELECT_CONFIGURATION) + sizeof(USBD_PIPE_INFORMATION) +
                                         sizeof(USBD_INTERFACE_INFORMATION));
    // The call fills in the Interface pointers of the list. They point into the URB, so they are
    // of no use once it is freed.
    EXPECT_EQ(list[0].Interface, &urb->UrbSelectConfiguration.Interface);
    EXPECT_EQ(list[1].Interface->InterfaceNumber, 1);
    EXPECT_EQ(list[1].Interface->NumberOfPipes, 2u);
    EXPECT_EQ(list[1].Interface->Pipes[1].MaximumTransferSize, 4096u);
    ExFreePool(urb);
}

// ---------------------------------------------------------------------------------------------

// A handset on the bus with no driver above its PDO.
class PdoTest : public MachineTest {
protected:
    // Puts a new handset on the same bus and drops the fixture's references to the previous one.
    // The ASSERT leaves only this helper, so a test goes on after a failed plug.
    void Plug(const HandsetOptions& options) {
        handset = std::make_shared<Handset>(options);
        device = bus.Plug(handset);
        ASSERT_NE(device, nullptr);
    }

    NTSTATUS SetDevicePower(DEVICE_POWER_STATE state) {
        POWER_STATE power;
        power.DeviceState = state;
        return PoRequestPowerIrp(device->Pdo(), IRP_MN_SET_POWER, power, nullptr, nullptr, nullptr);
    }

    static VOID NTAPI WakeDone(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK status) {
        *static_cast<NTSTATUS*>(context) = status->Status;
    }

    // Arms a wait-wake request whose final status WakeDone writes to *result, so that variable has
    // to live until the request completes. The returned IRP may be used only while the request is
    // pending.
    PIRP ArmWake(NTSTATUS* result) {
        POWER_STATE state;
        state.SystemState = PowerSystemSleeping3;
        PIRP irp = nullptr;
        // STATUS_PENDING says that the power request was sent, not that it is still waiting: on a
        // device without remote wakeup the callback has already stored an error by the time this
        // returns.
        EXPECT_EQ(PoRequestPowerIrp(device->Pdo(), IRP_MN_WAIT_WAKE, state, WakeDone, result, &irp), STATUS_PENDING);
        return irp;
    }

    // Declared first and so destroyed last, after the fixture has let go of its handset and
    // device.
    emu::usb::UsbBus bus;
    std::shared_ptr<Handset> handset;
    std::shared_ptr<emu::usb::UsbDevice> device;
};

TEST_F(PdoTest, CapabilitiesOfferWakeOnlyWithRemoteWakeup) {
    for (bool remoteWakeup : {false, true}) {
        HandsetOptions options;
        options.remoteWakeup = remoteWakeup;
        Plug(options);
        DEVICE_CAPABILITIES caps;
        ASSERT_EQ(emu::pnp::QueryCapabilities(device->Pdo(), &caps), STATUS_SUCCESS);
        EXPECT_EQ(caps.Removable, 1u);
        EXPECT_EQ(caps.Address, device->Address());
        EXPECT_EQ(caps.DeviceState[PowerSystemWorking], PowerDeviceD0);
        // The wake states go together: with remote wakeup, sleep state S3 and device state D2;
        // without it, both are unspecified.
        EXPECT_EQ(caps.SystemWake, remoteWakeup ? PowerSystemSleeping3 : PowerSystemUnspecified);
        EXPECT_EQ(caps.DeviceWake, remoteWakeup ? PowerDeviceD2 : PowerDeviceUnspecified);
    }
}

TEST_F(PdoTest, ARingWhileSuspendedCompletesTheWaitWake) {
    HandsetOptions options;
    options.remoteWakeup = true;
    Plug(options);
    NTSTATUS result = STATUS_PENDING;
    ArmWake(&result);
    handset->Ring();
    machine.Settle();
    EXPECT_EQ(result, STATUS_PENDING);  // not suspended: nothing to wake
    // D2 is the device state that the capabilities name for waking. The wake request armed in D0
    // stays valid across the change.
    SetDevicePower(PowerDeviceD2);
    EXPECT_TRUE(device->Suspended());
    EXPECT_TRUE(handset->IsSuspended());
    handset->Ring();
    machine.Settle();
    EXPECT_EQ(result, STATUS_SUCCESS);
}

TEST_F(PdoTest, AWaitWakeCanBeCancelledAndNeedsRemoteWakeup) {
    HandsetOptions options;
    options.remoteWakeup = true;
    Plug(options);
    NTSTATUS result = STATUS_PENDING;
    PIRP irp = ArmWake(&result);
    // IoCancelIrp returns TRUE only when the IRP had a cancel routine to call, so the bus had made
    // the waiting request cancellable.
    EXPECT_TRUE(IoCancelIrp(irp));
    EXPECT_EQ(result, STATUS_CANCELLED);

    // A second handset, this time with the default options, under which the same request is
    // refused.
    Plug(HandsetOptions{});
    ArmWake(&result);
    EXPECT_EQ(result, STATUS_INVALID_DEVICE_STATE);
}

TEST_F(PdoTest, TheRemovalOfAnUnpluggedDeviceDeletesItsPdo) {
    Plug(HandsetOptions{});
    EXPECT_EQ(emu::pnp::RemoveDevice(device->Pdo()), STATUS_SUCCESS);
    // While the device is still plugged in, its removal leaves the PDO in place. Only a removal
    // that follows the unplug deletes it, and from then on Pdo() gives null, so no pointer to it
    // may be kept.
    EXPECT_NE(device->Pdo(), nullptr);
    device->Unplug();
    EXPECT_EQ(emu::pnp::RemoveDevice(device->Pdo()), STATUS_SUCCESS);
    EXPECT_EQ(device->Pdo(), nullptr);
}

}  // namespace
