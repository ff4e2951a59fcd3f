#include "emu/pnp/device_arrival.h"

#include <mutex>
#include <set>

#include "emu/io/per_machine.h"
#include "emu/kernel/routine_check.h"
#include "emu/pnp/device_keys.h"
#include "emu/pnp/pnp_requests.h"
#include "emu/pnp/ports_class.h"
#include "emu/registry/hive.h"

namespace emu::pnp {
namespace {

struct StartedDevices {
    std::mutex lock;
    std::set<PDEVICE_OBJECT> devices;
};

StartedDevices& Started() { return io::PerMachine<StartedDevices>(); }

void MarkStarted(PDEVICE_OBJECT physicalDevice, bool started) {
    StartedDevices& state = Started();
    std::lock_guard<std::mutex> guard(state.lock);
    if (started) {
        state.devices.insert(physicalDevice);
    } else {
        state.devices.erase(physicalDevice);
    }
}

bool WasStarted(PDEVICE_OBJECT physicalDevice) {
    StartedDevices& state = Started();
    std::lock_guard<std::mutex> guard(state.lock);
    return state.devices.count(physicalDevice) != 0;
}

}  // namespace

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT physicalDevice) {
    PDRIVER_ADD_DEVICE routine = driver->DriverExtension->AddDevice;
    if (routine == nullptr) return STATUS_NOT_SUPPORTED;
    RoutineCheck check(RoutineKind::AddDevice, reinterpret_cast<const void*>(routine), {driver, nullptr});
    return routine(driver, physicalDevice);
}

NTSTATUS ArriveDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT physicalDevice) {
    NTSTATUS status = AddDevice(driver, physicalDevice);
    if (!NT_SUCCESS(status)) return status;
    PIO_RESOURCE_REQUIREMENTS_LIST requirements;
    if (NT_SUCCESS(QueryResourceRequirements(physicalDevice, &requirements)) && requirements != nullptr) {
        ExFreePool(requirements);
    }
    status = StartDevice(physicalDevice);
    if (!NT_SUCCESS(status)) {
        RemoveDevice(physicalDevice);
        return status;
    }
    MarkStarted(physicalDevice, true);
    DEVICE_CAPABILITIES capabilities;
    QueryCapabilities(physicalDevice, &capabilities);
    return STATUS_SUCCESS;
}

void DepartDevice(PDEVICE_OBJECT physicalDevice) {
    if (WasStarted(physicalDevice)) SurpriseRemoval(physicalDevice);
    MarkStarted(physicalDevice, false);
    RemoveDevice(physicalDevice);
}

void UninstallDevice(std::u16string_view instanceId) {
    ReleaseComNumberOfPort(instanceId);
    registry::DeleteKey(HardwareKeyPath(instanceId));
}

}  // namespace emu::pnp
