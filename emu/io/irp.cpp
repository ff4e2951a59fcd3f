// IRP allocation, reuse and sending: IoAllocateIrp, IoInitializeIrp, IoReuseIrp, IoFreeIrp and
// IofCallDriver.
#include "emu/io/driver_loader.h"
#include "emu/io/irp_memory.h"
#include "emu/io/irp_tracking.h"
#include "emu/io/io_checks.h"
#include "emu/kernel/faults.h"
#include "emu/kernel/routine_check.h"
#include "emu/verifier/verifier.h"

namespace {

constexpr ULONG kIrpTag = ' prI';  // "Irp "
constexpr UCHAR kIrpQuotaCharged = 0x01;
constexpr UCHAR kIrpAllocatedFixedSize = 0x04;

}  // namespace

using namespace emu::io;

EMU_API PIRP NTAPI IoAllocateIrp(CCHAR StackSize, BOOLEAN ChargeQuota) {
    if (StackSize < 1 || emu::faults::ShouldFail(emu::faults::Kind::Irp)) return nullptr;
    USHORT size = IoSizeOfIrp(StackSize);
    auto irp = static_cast<PIRP>(ExAllocatePoolWithTag(NonPagedPool, size, kIrpTag));
    if (irp == nullptr) return nullptr;
    LayOutIrp(irp, size, StackSize);
    irp->AllocationFlags = kIrpAllocatedFixedSize | (ChargeQuota ? kIrpQuotaCharged : 0);
    irps::Track(irp, true, emu::kernel::ActingNow());
    return irp;
}

EMU_API VOID NTAPI IoInitializeIrp(PIRP Irp, USHORT PacketSize, CCHAR StackSize) {
    LayOutIrp(Irp, PacketSize, StackSize);
    irps::Track(Irp, false, emu::kernel::ActingNow());
}

EMU_API VOID NTAPI IoReuseIrp(PIRP Irp, NTSTATUS Iostatus) {
    irps::Reset(Irp, {"IoReuseIrp", __builtin_return_address(0)});
    UCHAR allocationFlags = Irp->AllocationFlags;
    LayOutIrp(Irp, Irp->Size, Irp->StackCount);
    Irp->AllocationFlags = allocationFlags;
    Irp->IoStatus.Status = Iostatus;
}

EMU_API VOID NTAPI IoFreeIrp(PIRP Irp) {
    if (irps::Release(Irp, {"IoFreeIrp", __builtin_return_address(0)})) ExFreePool(Irp);
}

EMU_API NTSTATUS FASTCALL IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    if (Irp->CurrentLocation <= 1) {
        emu::verifier::Report("NoMoreIrpStackLocations", IrpText(Irp) + " sent to " + DeviceText(DeviceObject),
                              emu::kernel::CalledFrom("IofCallDriver", __builtin_return_address(0)));
        return STATUS_INVALID_PARAMETER;
    }
    Irp->CurrentLocation--;
    Irp->Tail.Overlay.CurrentStackLocation--;
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(Irp);
    location->DeviceObject = DeviceObject;
    CCHAR index = Irp->CurrentLocation;
    PDRIVER_DISPATCH routine = location->MajorFunction <= IRP_MJ_MAXIMUM_FUNCTION
                                   ? DeviceObject->DriverObject->MajorFunction[location->MajorFunction]
                                   : InvalidDeviceRequest;
    uint64_t call = irps::BeginCall(Irp, index, DeviceObject);
    NTSTATUS status;
    {
        emu::RoutineCheck check(emu::RoutineKind::Dispatch, reinterpret_cast<const void*>(routine),
                                {DeviceObject->DriverObject, DeviceObject});
        status = routine(DeviceObject, Irp);
    }
    irps::EndCall(Irp, call, index, status, routine);
    return status;
}
