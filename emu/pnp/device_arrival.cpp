#include "emu/pnp/device_arrival.h"

#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "emu/io/device_objects.h"
#include "emu/io/per_machine.h"
#include "emu/kernel/routine_check.h"
#include "emu/pnp/device_keys.h"
#include "emu/pnp/pnp_requests.h"
#include "emu/pnp/ports_class.h"
#include "emu/registry/hive.h"

namespace emu::pnp {
namespace {

struct DeviceStates {
    std::mutex lock;
    std::set<PDEVICE_OBJECT> started;
    // Departed devices whose removal waits for the last handle on their stack, and what runs
    // once they are removed.
    std::map<PDEVICE_OBJECT, std::function<void()>> awaitingRemoval;
};

DeviceStates& States() { return io::PerMachine<DeviceStates>(); }

void MarkStarted(PDEVICE_OBJECT physicalDevice, bool started) {
    DeviceStates& state = States();
    std::lock_guard<std::mutex> guard(state.lock);
    if (started) {
        state.started.insert(physicalDevice);
    } else {
        state.started.erase(physicalDevice);
    }
}

bool WasStarted(PDEVICE_OBJECT physicalDevice) {
    DeviceStates& state = States();
    std::lock_guard<std::mutex> guard(state.lock);
    return state.started.count(physicalDevice) != 0;
}

// Removes a departed device whose stack has no handle open any more.
void RemoveIfClosed(PDEVICE_OBJECT physicalDevice) {
    std::function<void()> removed;
    {
        DeviceStates& state = States();
        std::lock_guard<std::mutex> guard(state.lock);
        auto it = state.awaitingRemoval.find(physicalDevice);
        if (it == state.awaitingRemoval.end() || io::StackHandles(physicalDevice) != 0) return;
        removed = std::move(it->second);
        state.awaitingRemoval.erase(it);
    }
    RemoveDevice(physicalDevice);
    if (removed) removed();
}

void RemoveClosedDepartures() {
    std::vector<PDEVICE_OBJECT> waiting;
    {
        DeviceStates& state = States();
        std::lock_guard<std::mutex> guard(state.lock);
        for (const auto& entry : state.awaitingRemoval) waiting.push_back(entry.first);
    }
    for (PDEVICE_OBJECT device : waiting) RemoveIfClosed(device);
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
    if (!NT_SUCCESS(QueryResourceRequirements(physicalDevice, &requirements))) requirements = nullptr;
    // The function driver may change the list before the resources are assigned.
    PIO_RESOURCE_REQUIREMENTS_LIST filtered;
    if (NT_SUCCESS(FilterResourceRequirements(physicalDevice, requirements, &filtered)) && filtered != nullptr) {
        requirements = filtered;
    }
    if (requirements != nullptr) ExFreePool(requirements);
    status = StartDevice(physicalDevice);
    if (!NT_SUCCESS(status)) {
        RemoveDevice(physicalDevice);
        return status;
    }
    MarkStarted(physicalDevice, true);
    DEVICE_CAPABILITIES capabilities;
    QueryCapabilities(physicalDevice, &capabilities);
    SendPnpRequest(physicalDevice, IRP_MN_QUERY_PNP_DEVICE_STATE);
    return STATUS_SUCCESS;
}

void DepartDevice(PDEVICE_OBJECT physicalDevice, std::function<void()> removed) {
    if (WasStarted(physicalDevice)) SurpriseRemoval(physicalDevice);
    MarkStarted(physicalDevice, false);
    {
        DeviceStates& state = States();
        std::lock_guard<std::mutex> guard(state.lock);
        state.awaitingRemoval[physicalDevice] = std::move(removed);
    }
    io::SetLastHandleHook(RemoveClosedDepartures);
    RemoveIfClosed(physicalDevice);
}

bool AwaitsRemoval(PDEVICE_OBJECT physicalDevice) {
    DeviceStates& state = States();
    std::lock_guard<std::mutex> guard(state.lock);
    return state.awaitingRemoval.count(physicalDevice) != 0;
}

void UninstallDevice(std::u16string_view instanceId) {
    ReleaseComNumberOfPort(instanceId);
    registry::DeleteKey(HardwareKeyPath(instanceId));
}

}  // namespace emu::pnp
