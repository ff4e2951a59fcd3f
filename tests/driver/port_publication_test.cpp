/*
 * Checks that publishing a port makes its COM name visible in four places, the device's
 * "PortName", the COM link, the serial device map and the COM port interface, and that
 * unpublishing takes back the last three. The base fixture creates an unpublished port with COM7.
 * The failure tests then break one step or one request at a time, call PublishPort and use
 * ExpectUnpublished to confirm that nothing is left in force. They store a different "PortName"
 * first, so that an overwritten value can be told from a kept one.
 */
#include <functional>

#include "driver/device_naming.h"
#include "emu/io/object_namespace.h"
#include "emu/kernel/faults.h"
#include "emu/kernel/pool.h"
#include "emu/pnp/com_port_listing.h"
#include "tests/driver/port_fixture.h"
#include "usb/uart_bridge.h"

namespace {

using emu::registry::SetBinary;
using emu::registry::SetString;

constexpr char16_t PortDeviceName[] = u"\\Device\\VUV_Avaroz0";

class PublicationTest : public PortTest {
protected:
    // A loaded driver with one port whose device will be published as COM7.
    void SetUp() override {
        // Stored before the port is added, because the COM number is chosen during the creation
        // and not when the port is published.
        SetString(DeviceKey(u"1"), u"PortName", u"COM7");
        ASSERT_EQ(Load(), STATUS_SUCCESS);
        ASSERT_EQ(AddPort(Plug(u"1"), &device), STATUS_SUCCESS);
        port = Extension(device);
    }

    // Nothing of the publication is in force, and the port's fields say so.
    void ExpectUnpublished() {
        EXPECT_EQ(LinkTarget(u"\\DosDevices\\COM7"), u"");
        // The device map is keyed by device name and holds the COM name as data, so the lookup
        // goes by VUV_Avaroz0.
        EXPECT_FALSE(emu::registry::Get(SerialCommKeyPath, PortDeviceName).has_value());
        EXPECT_TRUE(emu::pnp::EnabledComPorts().empty());
        EXPECT_EQ(port->ComLinkName.Buffer, nullptr);
        EXPECT_EQ(port->ComName.Buffer, nullptr);
        EXPECT_EQ(port->InterfaceName.Buffer, nullptr);
        EXPECT_FALSE(port->ComLinkCreated);
    }

    PDEVICE_OBJECT device = nullptr;
    PortExtension* port = nullptr;
};

TEST_F(PublicationTest, PublishingRecordsTheNameLinksTheComNameMapsItAndEnablesTheInterface) {
    ASSERT_EQ(PublishPort(port), STATUS_SUCCESS);

    const std::optional<emu::registry::Value> portName = emu::registry::Get(DeviceKey(u"1"), u"PortName");
    ASSERT_TRUE(portName.has_value());
    EXPECT_EQ(portName->type, static_cast<ULONG>(REG_SZ));
    // Four characters and the terminator, two bytes each, make 10 bytes.
    EXPECT_EQ(portName->data.size(), 10u);
    EXPECT_EQ(emu::registry::GetString(DeviceKey(u"1"), u"PortName"), u"COM7");
    EXPECT_EQ(LinkTarget(u"\\DosDevices\\COM7"), PortDeviceName);
    EXPECT_EQ(emu::registry::Get(SerialCommKeyPath, PortDeviceName),
              (emu::registry::Value{REG_SZ, emu::registry::StringBytes(u"COM7")}));

    const std::vector<emu::pnp::ComPortInterface> interfaces = emu::pnp::EnabledComPorts();
    ASSERT_EQ(interfaces.size(), 1u);
    EXPECT_EQ(interfaces[0].symbolicLink, Text(port->InterfaceName));
    EXPECT_EQ(interfaces[0].portName, u"COM7");

    EXPECT_EQ(Text(port->ComName), u"COM7");
    // 66 bytes are room for 33 characters, a fixed capacity far above the 8 bytes of "COM7".
    EXPECT_EQ(port->ComName.MaximumLength, 66);
    EXPECT_EQ(Text(port->ComLinkName), u"\\DosDevices\\COM7");
    EXPECT_EQ(port->ComLinkName.MaximumLength, 256);
    EXPECT_TRUE(port->ComLinkCreated);
    EXPECT_TRUE(port->DeviceMapWritten);
}

TEST_F(PublicationTest, AClaimedNumberIsStoredAsPortNameAndStaysTakenAfterUnpublishing) {
    PDEVICE_OBJECT claimed;
    ASSERT_EQ(AddPort(Plug(u"2"), &claimed), STATUS_SUCCESS);
    PortExtension* second = Extension(claimed);
    ASSERT_EQ(second->Bridge->ComNumber, 6);
    ASSERT_EQ(PublishPort(second), STATUS_SUCCESS);
    EXPECT_EQ(emu::registry::GetString(DeviceKey(u"2"), u"PortName"), u"COM6");
    EXPECT_EQ(LinkTarget(u"\\DosDevices\\COM6"), u"\\Device\\VUV_Avaroz1");
    const std::vector<uint8_t> taken = PrivateBitmap();
    // COM6 is bit 5 of the first byte, 0x20.
    ASSERT_EQ(taken[0] & 0x20, 0x20);

    UnpublishPort(second);
    EXPECT_EQ(LinkTarget(u"\\DosDevices\\COM6"), u"");
    EXPECT_FALSE(emu::registry::Get(SerialCommKeyPath, u"\\Device\\VUV_Avaroz1").has_value());
    EXPECT_TRUE(emu::pnp::EnabledComPorts().empty());
    EXPECT_EQ(second->InterfaceName.Buffer, nullptr);
    // The name stays with the device, and its number stays taken for its next arrival.
    EXPECT_EQ(emu::registry::GetString(DeviceKey(u"2"), u"PortName"), u"COM6");
    EXPECT_EQ(PrivateBitmap(), taken);
    // A second call finds nothing published and must not release the number either.
    UnpublishPort(second);
    EXPECT_EQ(PrivateBitmap(), taken);
}

TEST_F(PublicationTest, UnpublishingAPortNeverPublishedDoesNothing) {
    const std::vector<uint8_t> bitmap = PrivateBitmap();
    UnpublishPort(port);
    ExpectUnpublished();
    EXPECT_EQ(PrivateBitmap(), bitmap);
}

// Each step of the publication fails in turn; what was done before it is undone and what was
// there before the publication stays.
struct StepFailure {
    const char* step;
    // Runs just before PublishPort and puts an obstacle in the way of one step.
    std::function<void(PortExtension*)> arrange;
    NTSTATUS status;
};

void PrintTo(const StepFailure& failure, std::ostream* out) { *out << failure.step; }

class PublicationStepTest : public PublicationTest, public testing::WithParamInterface<StepFailure> {};

// What the device's "PortName" held before a publication that is to fail.
constexpr char16_t OldPortName[] = u"COM9";

TEST_P(PublicationStepTest, AFailedStepUndoesTheStepsDone) {
    // The port chose COM7 when it was created, so changing the value now does not alter the name
    // it publishes. It only shows whether the old value survives the failure.
    SetString(DeviceKey(u"1"), u"PortName", OldPortName);
    const emu::pool::Usage pool = emu::pool::Outstanding(COMX_POOL_TAG);
    PDEVICE_OBJECT physicalDevice = port->PhysicalDevice;
    GetParam().arrange(port);
    // Read after `arrange`, since one of the cases creates this very link.
    const std::u16string comLinkBefore = LinkTarget(u"\\DosDevices\\COM7");
    EXPECT_EQ(PublishPort(port), GetParam().status);
    // One case points this field at another device; the removal of the port at the end needs the
    // real one.
    port->PhysicalDevice = physicalDevice;

    // A link of that name that was there before is not the port's to delete.
    EXPECT_EQ(LinkTarget(u"\\DosDevices\\COM7"), comLinkBefore);
    // The foreign link has been seen to survive. It goes now because ExpectUnpublished requires
    // that COM7 has no link at all.
    if (!comLinkBefore.empty()) emu::io::DeleteSymbolicLink(u"\\DosDevices\\COM7");
    ExpectUnpublished();
    EXPECT_EQ(emu::registry::GetString(DeviceKey(u"1"), u"PortName"), OldPortName);
    EXPECT_EQ(emu::pool::Outstanding(COMX_POOL_TAG).blocks, pool.blocks);
}

// The first case passes off the port's own device as the physical one, and as that is no physical
// device its hardware key cannot be opened. The link cases occupy a name with a link to another
// device, so creating or enabling it collides.
const StepFailure StepFailures[] = {
    {"hardware key unopenable",
     [](PortExtension* p) { p->PhysicalDevice = p->PortDevice; }, STATUS_INVALID_DEVICE_REQUEST},
    {"COM link taken",
     [](PortExtension*) { ASSERT_EQ(emu::io::CreateSymbolicLink(u"\\DosDevices\\COM7", u"\\Device\\Other"), STATUS_SUCCESS); },
     STATUS_OBJECT_NAME_COLLISION},
    {"device map unwritable",
     [](PortExtension*) { emu::registry::DeleteKey(u"\\Registry\\Machine\\HARDWARE\\DEVICEMAP"); },
     STATUS_OBJECT_NAME_NOT_FOUND},
    {"interface link taken",
     [](PortExtension* p) {
         UNICODE_STRING name;
         // Registering the same interface again gives the same name, so this reveals in advance
         // which link the publication will need. The name's buffer is the caller's to free.
         ASSERT_EQ(IoRegisterDeviceInterface(p->PhysicalDevice, &GUID_DEVINTERFACE_COMPORT, nullptr, &name),
                   STATUS_SUCCESS);
         ASSERT_EQ(emu::io::CreateSymbolicLink(Text(name), u"\\Device\\Other"), STATUS_SUCCESS);
         RtlFreeUnicodeString(&name);
     },
     STATUS_OBJECT_NAME_COLLISION},
};

INSTANTIATE_TEST_SUITE_P(Steps, PublicationStepTest, testing::ValuesIn(StepFailures));

struct PublicationFault {
    const char* what;
    emu::faults::Kind kind;
    // A lower bound, so that extra allocations or writes in PublishPort do not break the test.
    int failuresAtLeast;
};

void PrintTo(const PublicationFault& fault, std::ostream* out) { *out << fault.what; }

class PublicationFaultTest : public PublicationTest, public testing::WithParamInterface<PublicationFault> {};

// Every allocation or registry write of a publication is failed in turn: a failure
// undoes the publication, and "PortName" keeps its old value unless the publication succeeded.
TEST_P(PublicationFaultTest, EveryFailureUndoesThePublicationAndKeepsTheOldPortName) {
    const PublicationFault& fault = GetParam();
    // Repeated before each round, because a publication that succeeds replaces the old name with
    // COM7.
    auto arrange = [] { SetString(DeviceKey(u"1"), u"PortName", OldPortName); };
    const emu::pool::Usage pool = emu::pool::Outstanding(COMX_POOL_TAG);
    arrange();
    emu::faults::Reset();
    ASSERT_EQ(PublishPort(port), STATUS_SUCCESS);
    // The number of requests in a publication without failures sets how many rounds follow.
    const uint64_t requests = emu::faults::Requests(fault.kind);
    UnpublishPort(port);

    int failures = 0;
    for (uint64_t n = 1; n <= requests; ++n) {
        SCOPED_TRACE("request " + std::to_string(n));
        arrange();
        emu::faults::Reset();
        emu::faults::FailNth(fault.kind, n);
        const NTSTATUS status = PublishPort(port);
        emu::faults::Reset();
        if (NT_SUCCESS(status)) {
            // Only the "PortName" write may fail without failing the publication.
            EXPECT_EQ(emu::registry::GetString(DeviceKey(u"1"), u"PortName"), OldPortName);
            // The port is published in this case, and the next round has to start from an
            // unpublished one.
            UnpublishPort(port);
            continue;
        }
        ++failures;
        EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
        ExpectUnpublished();
        EXPECT_EQ(emu::registry::GetString(DeviceKey(u"1"), u"PortName"), OldPortName);
        EXPECT_EQ(emu::pool::Outstanding(COMX_POOL_TAG).blocks, pool.blocks);
    }
    // Without this the test would pass even if no injected failure ever reached the publication.
    EXPECT_GE(failures, fault.failuresAtLeast);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, PublicationFaultTest,
    testing::Values(PublicationFault{"allocations", emu::faults::Kind::Pool, 3},
                    // The serial device map entry's write fails the publication; "PortName"'s does not.
                    PublicationFault{"registry writes", emu::faults::Kind::RegistryWrite, 1}));

}  // namespace
