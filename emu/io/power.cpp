// The power manager's routines in their simplest documented form: power IRPs are sent like any
// other, PoRequestPowerIrp sends a new IRP to the top of the device's stack and reports its
// completion to the caller's function. PoStartNextPowerIrp starts nothing, but the verifier holds
// every driver to it: a driver that passes a power IRP down or completes it must have called it
// for that IRP first.
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "emu/io/device_objects.h"
#include "emu/io/io_checks.h"
#include "emu/io/per_machine.h"
#include "emu/io/power_checks.h"
#include "emu/kernel/acting_driver.h"
#include "emu/kernel/describe.h"
#include "emu/kernel/machine.h"
#include "emu/verifier/verifier.h"

namespace {

// The drivers that have called PoStartNextPowerIrp for a power IRP still on its way.
struct StartedNext {
    std::mutex lock;
    std::set<std::pair<const IRP*, const DRIVER_OBJECT*>> calls;
};

StartedNext& Started() { return emu::io::PerMachine<StartedNext>(); }

void RequireStartedNext(const IRP* irp, const char* service, const void* caller) {
    const DRIVER_OBJECT* driver = emu::kernel::ActingNow().driver;
    if (driver == nullptr) return;
    bool called;
    {
        StartedNext& state = Started();
        std::lock_guard<std::mutex> guard(state.lock);
        called = state.calls.count({irp, driver}) != 0;
    }
    if (!called) {
        emu::verifier::Report("PowerIrpWithoutStartNext", emu::io::IrpText(irp),
                              emu::kernel::CalledFrom(service, caller) + " before PoStartNextPowerIrp");
    }
}

// The power manager's threads of this machine, each sending one power IRP; joined when the next
// machine starts, long after their IRPs are done.
struct PowerThreads {
    std::mutex lock;
    std::vector<std::thread> threads;
    ~PowerThreads() {
        for (std::thread& thread : threads) thread.join();
    }
};

void SendPowerIrp(PDEVICE_OBJECT top, PIRP irp) {
    // The power manager sends the IRP; the caller has nothing to start for it.
    emu::kernel::ActingFor manager({});
    PoCallDriver(top, irp);
    ObfDereferenceObject(top);
}

// A stack of DO_POWER_PAGABLE devices gets its power IRPs at PASSIVE_LEVEL: one asked for at
// DISPATCH_LEVEL goes out on a thread of the power manager, as on Windows.
void SendFromPassiveLevel(PDEVICE_OBJECT top, PIRP irp) {
    std::promise<void> attached;
    std::future<void> ready = attached.get_future();
    {
        PowerThreads& state = emu::io::PerMachine<PowerThreads>();
        std::lock_guard<std::mutex> guard(state.lock);
        state.threads.emplace_back([top, irp, &attached] {
            emu::AttachedThread thread("power manager");
            // The machine must know the thread before the caller's processor can go idle.
            attached.set_value();
            SendPowerIrp(top, irp);
        });
    }
    ready.wait();
}

// What PoRequestPowerIrp keeps of a request until its IRP completes.
struct PowerRequest {
    PDEVICE_OBJECT device;
    UCHAR minor;
    POWER_STATE state;
    PREQUEST_POWER_COMPLETE complete;
    PVOID context;
};

NTSTATUS NTAPI PowerRequestDone(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    std::unique_ptr<PowerRequest> request(static_cast<PowerRequest*>(context));
    if (request->complete != nullptr) {
        request->complete(request->device, request->minor, request->state, request->context, &irp->IoStatus);
    }
    IoFreeIrp(irp);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace

namespace emu::io {

void CheckPowerCompletion(const IRP* irp, const void* caller) {
    if (irp->CurrentLocation > irp->StackCount) return;
    if (IoGetCurrentIrpStackLocation(const_cast<PIRP>(irp))->MajorFunction != IRP_MJ_POWER) return;
    RequireStartedNext(irp, "IofCompleteRequest", caller);
    // Completion ends the IRP's way down; an IRP later made at the same address starts afresh.
    StartedNext& state = Started();
    std::lock_guard<std::mutex> guard(state.lock);
    auto it = state.calls.lower_bound({irp, nullptr});
    while (it != state.calls.end() && it->first == irp) it = state.calls.erase(it);
}

}  // namespace emu::io

EMU_API NTSTATUS NTAPI PoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    if (Irp->CurrentLocation > 1 && IoGetNextIrpStackLocation(Irp)->MajorFunction == IRP_MJ_POWER) {
        RequireStartedNext(Irp, "PoCallDriver", __builtin_return_address(0));
    }
    return IofCallDriver(DeviceObject, Irp);
}

EMU_API VOID NTAPI PoStartNextPowerIrp(PIRP Irp) {
    const DRIVER_OBJECT* driver = emu::kernel::ActingNow().driver;
    if (driver == nullptr) return;
    StartedNext& state = Started();
    std::lock_guard<std::mutex> guard(state.lock);
    state.calls.insert({Irp, driver});
}

EMU_API POWER_STATE NTAPI PoSetPowerState(PDEVICE_OBJECT DeviceObject, POWER_STATE_TYPE Type, POWER_STATE State) {
    return emu::io::ExchangePowerState(DeviceObject, Type, State);
}

EMU_API NTSTATUS NTAPI PoRequestPowerIrp(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                                         PREQUEST_POWER_COMPLETE CompletionFunction, PVOID Context, PIRP* Irp) {
    if (MinorFunction != IRP_MN_SET_POWER && MinorFunction != IRP_MN_QUERY_POWER && MinorFunction != IRP_MN_WAIT_WAKE) {
        return STATUS_INVALID_PARAMETER;
    }
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(DeviceObject);
    PIRP irp = IoAllocateIrp(static_cast<CCHAR>(top->StackSize + 1), FALSE);
    if (irp == nullptr) {
        ObfDereferenceObject(top);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Take the top location for the request's own bookkeeping, as a driver does with an IRP it owns.
    irp->CurrentLocation--;
    irp->Tail.Overlay.CurrentStackLocation--;
    IoGetCurrentIrpStackLocation(irp)->DeviceObject = DeviceObject;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_POWER;
    next->MinorFunction = MinorFunction;
    if (MinorFunction == IRP_MN_WAIT_WAKE) {
        next->Parameters.WaitWake.PowerState = PowerState.SystemState;
    } else {
        next->Parameters.Power.Type = DevicePowerState;
        next->Parameters.Power.State = PowerState;
        next->Parameters.Power.ShutdownType = PowerActionNone;
    }
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    auto* request = new PowerRequest{DeviceObject, MinorFunction, PowerState, CompletionFunction, Context};
    IoSetCompletionRoutine(irp, PowerRequestDone, request, TRUE, TRUE, TRUE);
    if (Irp != nullptr) *Irp = irp;
    if (KeGetCurrentIrql() >= DISPATCH_LEVEL && (top->Flags & DO_POWER_PAGABLE) != 0) {
        SendFromPassiveLevel(top, irp);
    } else {
        SendPowerIrp(top, irp);
    }
    return STATUS_PENDING;
}
