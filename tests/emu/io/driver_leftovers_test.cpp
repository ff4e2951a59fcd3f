// What a driver leaves behind when it unloads, whichever service made it: IRPs from
// IoAllocateIrp, pool the registry or the USB library allocated for it, handles, timers set in its
// pool or its static data; and what its system threads and DPCs took for it. Each fault is
// shown next to the driver that cleans up and is not reported.
#include <algorithm>
#include <string>
#include <vector>

#include "platform/usb.h"
#include "tests/emu/io/io_test.h"

namespace {

// Each case pairs a routine that takes one kind of resource with a DriverUnload that gives it back
// or does not. The test puts both into globals before LoadDriver, because TestDriverEntry gets no
// context of its own; the entry installs the unload routine and calls the taking one, which leaves
// its result in kept for the unload routine to find. A Capture spans load and unload, and the
// rules it took must equal the case's list exactly. The device test at the end works differently:
// a dispatch routine allocates the IRP, and the check falls at IoDeleteDevice.
constexpr char16_t kServiceKey[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\comx";
// Written backwards because the last character of the constant lands in the lowest byte: 'rmiT'
// lies in little-endian memory as T, i, m, r, the order in which the cases below expect the tag to
// be named.
constexpr ULONG kTimerBlockTag = 'rmiT';   // "Timr"
constexpr ULONG kWorkerBlockTag = 'kroW';  // "Work"

struct TimerBlock {
    KTIMER timer;
    KDPC dpc;
};

// What the test driver keeps between its DriverEntry and its DriverUnload.
struct Kept {
    PDRIVER_UNLOAD unload;
    PIRP irp;
    UNICODE_STRING version;
    PURB urb;
    HANDLE key;
    HANDLE thread;
    TimerBlock* timerBlock;
    void* workerBlock;
    KEVENT done;
} kept;

// Static storage gives a timer left set no pool block to be reported with it: StaticTimerLeftSet
// expects TimerSetAtUnload alone, while PoolTimerLeftSet expects PoolLeak as well.
KTIMER staticTimer;
KDPC staticDpc;
// Interface 0, alternate setting 0, with no endpoints, so the request built from it describes no
// pipes.
USB_INTERFACE_DESCRIPTOR interfaceDescriptor{sizeof(USB_INTERFACE_DESCRIPTOR), USB_INTERFACE_DESCRIPTOR_TYPE, 0, 0, 0,
                                             0xFF, 0, 0, 0};
USB_CONFIGURATION_DESCRIPTOR configurationDescriptor{};

VOID NTAPI Expires(PKDPC, PVOID, PVOID, PVOID) {}

VOID NTAPI AllocatesIrpInDpc(PKDPC, PVOID, PVOID, PVOID) {
    // Stored before the event is set: DriverEntry may go on as soon as done is signalled, and the
    // unload routine reads kept.irp after that.
    kept.irp = IoAllocateIrp(1, FALSE);
    KeSetEvent(&kept.done, IO_NO_INCREMENT, FALSE);
}

VOID NTAPI AllocatesInThread(PVOID) {
    kept.workerBlock = ExAllocatePoolWithTag(NonPagedPool, 8, kWorkerBlockTag);
    // PsTerminateSystemThread does not return, so the event has to be set before it. The waiter
    // thus knows that the block is stored, not that the thread has ended.
    KeSetEvent(&kept.done, IO_NO_INCREMENT, FALSE);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

// DriverEntry routines: each takes one kind of thing the driver must give back.
using Taking = void (*)();

void AllocatesIrp() { kept.irp = IoAllocateIrp(1, FALSE); }

void AllocatesIrpFromTimerDpc() {
    KeInitializeTimer(&staticTimer);
    KeInitializeDpc(&staticDpc, AllocatesIrpInDpc, nullptr);
    KeSetTimer(&staticTimer, RelativeMs(1), &staticDpc);
    // Without this wait DriverEntry could return, and the driver unload, before the DPC has run;
    // FreesIrp would then find a null kept.irp.
    WaitForever(&kept.done);
}

// Inserted for another processor, so the routine runs on a DPC processor thread, not in DriverEntry.
void AllocatesIrpFromInsertedDpc() {
    KeInitializeDpc(&staticDpc, AllocatesIrpInDpc, nullptr);
    // Set before the insertion, since the target decides which processor's queue the DPC joins.
    KeSetTargetProcessorDpc(&staticDpc, 0);
    KeInsertQueueDpc(&staticDpc, nullptr, nullptr);
    WaitForever(&kept.done);
}

void ReadsRegistryString() {
    // The second entry stays zeroed and ends the table.
    RTL_QUERY_REGISTRY_TABLE table[2] = {};
    table[0].Flags = RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_REQUIRED;
    table[0].Name = const_cast<PWSTR>(u"CurrentVersion");
    // A direct query writes a string value to the UNICODE_STRING given here. Its Buffer is null
    // after the test's reset of kept, which asks the routine to allocate one; the driver then owns
    // that buffer and returns it with RtlFreeUnicodeString.
    table[0].EntryContext = &kept.version;
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE,
                                     u"\\Registry\\Machine\\Software\\Microsoft\\Windows NT\\CurrentVersion", table,
                                     nullptr, nullptr),
              STATUS_SUCCESS);
}

void CreatesConfigurationRequest() {
    // The null descriptor pointer ends the list, so the request covers one interface. The caller
    // owns the URB that comes back and frees it with ExFreePool.
    USBD_INTERFACE_LIST_ENTRY list[2] = {{&interfaceDescriptor, nullptr}, {nullptr, nullptr}};
    kept.urb = USBD_CreateConfigurationRequestEx(&configurationDescriptor, list);
}

void OpensKey() {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, kServiceKey);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_KERNEL_HANDLE, nullptr, nullptr);
    ULONG disposition;
    // Opens the key if it exists and creates it otherwise. The disposition is not looked at, as a
    // handle is owed back either way.
    EXPECT_EQ(ZwCreateKey(&kept.key, KEY_READ, &attributes, 0, nullptr, 0, &disposition), STATUS_SUCCESS);
}

// Takes two things: the thread handle and the block the thread allocates. The three worker cases
// give back both, the handle alone or the block alone, so each leftover is seen without the other.
void StartsWorker() {
    EXPECT_EQ(PsCreateSystemThread(&kept.thread, 0, nullptr, nullptr, nullptr, AllocatesInThread, nullptr),
              STATUS_SUCCESS);
    WaitForever(&kept.done);
}

void SetsTimerInPool() {
    kept.timerBlock = static_cast<TimerBlock*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(TimerBlock), kTimerBlockTag));
    KeInitializeTimer(&kept.timerBlock->timer);
    KeInitializeDpc(&kept.timerBlock->dpc, Expires, nullptr);
    // Due a second from now, unlike the 1 ms of the DPC case, because the timer has to be still
    // queued when the driver unloads.
    KeSetTimer(&kept.timerBlock->timer, RelativeMs(1000), &kept.timerBlock->dpc);
}

void SetsStaticTimer() {
    KeInitializeTimer(&staticTimer);
    KeInitializeDpc(&staticDpc, Expires, nullptr);
    KeSetTimer(&staticTimer, RelativeMs(1000), &staticDpc);
}

// DriverUnload routines: what the driver gives back.
VOID NTAPI GivesNothingBack(PDRIVER_OBJECT) {}
VOID NTAPI FreesIrp(PDRIVER_OBJECT) {
    // Reinitializes the IRP in place first, so the case also shows that a reused IRP still counts
    // as the same allocation and that one free settles it.
    IoReuseIrp(kept.irp, STATUS_SUCCESS);
    IoFreeIrp(kept.irp);
}
VOID NTAPI FreesRegistryString(PDRIVER_OBJECT) { RtlFreeUnicodeString(&kept.version); }
VOID NTAPI FreesConfigurationRequest(PDRIVER_OBJECT) { ExFreePool(kept.urb); }
VOID NTAPI ClosesKey(PDRIVER_OBJECT) { ZwClose(kept.key); }
VOID NTAPI ClosesThread(PDRIVER_OBJECT) { ZwClose(kept.thread); }
VOID NTAPI FreesWorkerBlock(PDRIVER_OBJECT) { ExFreePool(kept.workerBlock); }
VOID NTAPI FreesWorkerBlockAndClosesThread(PDRIVER_OBJECT driver) {
    FreesWorkerBlock(driver);
    ClosesThread(driver);
}
VOID NTAPI CancelsPoolTimer(PDRIVER_OBJECT) {
    // Cancelled before the free because timer and DPC lie inside the block; the other order would
    // leave the timer queue pointing into freed pool.
    KeCancelTimer(&kept.timerBlock->timer);
    ExFreePool(kept.timerBlock);
}
VOID NTAPI CancelsStaticTimer(PDRIVER_OBJECT) { KeCancelTimer(&staticTimer); }

Taking taking;

NTSTATUS NTAPI TestDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    driver->DriverUnload = kept.unload;
    taking();
    return STATUS_SUCCESS;
}

struct LeftoverCase {
    const char* name;
    Taking takes;
    PDRIVER_UNLOAD unload;
    std::vector<std::string> rules;  // every report expected, sorted; none for a driver that cleans up
    const char* named;               // what the first report's object names
};

class UnloadLeftovers : public IoTest, public testing::WithParamInterface<LeftoverCase> {};

TEST_P(UnloadLeftovers, AreReportedEachUnderItsRule) {
    const LeftoverCase& c = GetParam();
    // The reset comes first because kept also holds the event and the unload routine, and would
    // wipe them if done later. It clears what the previous case left there too.
    kept = Kept{};
    kept.unload = c.unload;
    KeInitializeEvent(&kept.done, NotificationEvent, FALSE);
    taking = c.takes;
    // Opened before the load, so a report made during DriverEntry also counts against a case that
    // expects none.
    emu::verifier::Capture capture;
    PDRIVER_OBJECT driver;
    ASSERT_EQ(emu::io::LoadDriver(TestDriverEntry, kServiceKey, &driver), STATUS_SUCCESS);
    emu::io::UnloadDriver(driver);
    std::vector<std::string> rules;
    for (const emu::verifier::Violation& v : capture.Taken()) rules.push_back(v.rule);
    // Sorting makes the order of reports irrelevant but keeps their number: a rule reported twice
    // would still fail the comparison.
    std::sort(rules.begin(), rules.end());
    EXPECT_EQ(rules, c.rules);
    if (!c.rules.empty()) {
        // The comparison above does not stop the test when it fails, so an empty list has to be
        // caught before its first element is read.
        ASSERT_FALSE(capture.Taken().empty());
        EXPECT_NE(capture.Taken()[0].object.find(c.named), std::string::npos) << capture.Taken()[0].object;
        EXPECT_NE(capture.Taken()[0].where.find("driver unload"), std::string::npos) << capture.Taken()[0].where;
    }
}

// Pool tags have four characters, which is why the registry string's expected tag, "Rtl ", ends in
// a space.
INSTANTIATE_TEST_SUITE_P(
    Drivers, UnloadLeftovers,
    testing::Values(
        LeftoverCase{"IrpReusedAndFreed", AllocatesIrp, FreesIrp, {}, ""},
        LeftoverCase{"IrpNeverFreed", AllocatesIrp, GivesNothingBack, {"IrpNotFreed"}, "IoAllocateIrp"},
        LeftoverCase{"IrpOfATimerDpcFreed", AllocatesIrpFromTimerDpc, FreesIrp, {}, ""},
        LeftoverCase{"IrpOfATimerDpcNeverFreed", AllocatesIrpFromTimerDpc, GivesNothingBack, {"IrpNotFreed"}, "IRP"},
        LeftoverCase{"IrpOfAnInsertedDpcFreed", AllocatesIrpFromInsertedDpc, FreesIrp, {}, ""},
        LeftoverCase{"IrpOfAnInsertedDpcNeverFreed", AllocatesIrpFromInsertedDpc, GivesNothingBack, {"IrpNotFreed"}, "IRP"},
        LeftoverCase{"RegistryStringFreed", ReadsRegistryString, FreesRegistryString, {}, ""},
        LeftoverCase{"RegistryStringKept", ReadsRegistryString, GivesNothingBack, {"PoolLeak"}, "tag Rtl "},
        LeftoverCase{"ConfigurationRequestFreed", CreatesConfigurationRequest, FreesConfigurationRequest, {}, ""},
        LeftoverCase{"ConfigurationRequestKept", CreatesConfigurationRequest, GivesNothingBack, {"PoolLeak"}, "tag USBD"},
        LeftoverCase{"KeyClosed", OpensKey, ClosesKey, {}, ""},
        LeftoverCase{"KeyLeftOpen", OpensKey, GivesNothingBack, {"HandleNotClosed"}, "registry key handle"},
        LeftoverCase{"WorkerBlockFreed", StartsWorker, FreesWorkerBlockAndClosesThread, {}, ""},
        LeftoverCase{"WorkerBlockKept", StartsWorker, ClosesThread, {"PoolLeak"}, "tag Work"},
        LeftoverCase{"ThreadHandleLeftOpen", StartsWorker, FreesWorkerBlock, {"HandleNotClosed"}, "thread handle"},
        LeftoverCase{"PoolTimerCancelled", SetsTimerInPool, CancelsPoolTimer, {}, ""},
        LeftoverCase{"PoolTimerLeftSet", SetsTimerInPool, GivesNothingBack, {"PoolLeak", "TimerSetAtUnload"}, "tag Timr"},
        LeftoverCase{"StaticTimerCancelled", SetsStaticTimer, CancelsStaticTimer, {}, ""},
        LeftoverCase{"StaticTimerLeftSet", SetsStaticTimer, GivesNothingBack, {"TimerSetAtUnload"}, "timer"}),
    [](const testing::TestParamInfo<LeftoverCase>& info) { return std::string(info.param.name); });

// A request's dispatch routine allocates an IRP for its device and keeps it, or frees it.
bool freesItsIrp = false;

NTSTATUS NTAPI AllocatesIrpForItsDevice(PDEVICE_OBJECT device, PIRP irp) {
    PIRP own = IoAllocateIrp(1, FALSE);
    if (freesItsIrp) {
        IoFreeIrp(own);
    } else {
        *static_cast<PIRP*>(device->DeviceExtension) = own;
    }
    Complete(irp, STATUS_SUCCESS);
    return STATUS_SUCCESS;
}

using DeviceLeftovers = IoTest;

TEST_F(DeviceLeftovers, AnIrpAllocatedForADeviceMustBeFreedBeforeItGoes) {
    upper.Driver()->MajorFunction[IRP_MJ_WRITE] = AllocatesIrpForItsDevice;
    for (bool frees : {true, false}) {
        freesItsIrp = frees;
        PDEVICE_OBJECT device;
        ASSERT_EQ(IoCreateDevice(upper.Driver(), sizeof(PIRP), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device),
                  STATUS_SUCCESS);
        // The I/O manager clears this flag only for devices made in DriverEntry; one created later
        // has to clear it itself.
        device->Flags &= ~DO_DEVICE_INITIALIZING;
        PIRP write = IoAllocateIrp(device->StackSize, FALSE);
        IoGetNextIrpStackLocation(write)->MajorFunction = IRP_MJ_WRITE;
        IofCallDriver(device, write);
        IoFreeIrp(write);
        // Read before the delete, as the extension goes with the device. IoCreateDevice zeroes the
        // extension, so the pointer is null when the routine freed its IRP.
        PIRP left = *static_cast<PIRP*>(device->DeviceExtension);
        {
            // Spans the delete alone, so the count of one report is that of IoDeleteDevice, and
            // the late free below falls outside it.
            emu::verifier::Capture capture;
            IoDeleteDevice(device);
            EXPECT_EQ(capture.Saw("IrpNotFreed"), !frees);
            EXPECT_EQ(capture.Taken().size(), frees ? 0u : 1u);
        }
        if (left != nullptr) IoFreeIrp(left);
    }
}

}  // namespace
