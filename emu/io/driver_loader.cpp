#include "emu/io/driver_loader.h"

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "emu/io/counted_string.h"
#include "emu/io/device_objects.h"
#include "emu/io/io_checks.h"
#include "emu/io/irp_tracking.h"
#include "emu/io/per_machine.h"
#include "emu/kernel/describe.h"
#include "emu/kernel/handles.h"
#include "emu/kernel/machine.h"
#include "emu/kernel/pool.h"
#include "emu/kernel/routine_check.h"
#include "emu/verifier/verifier.h"

namespace emu::io {
namespace {

constexpr SHORT kIoTypeDriver = 4;
constexpr std::u16string_view kHardwareDatabase = u"\\REGISTRY\\MACHINE\\HARDWARE\\DESCRIPTION\\SYSTEM";

struct LoadedDriver {
    DRIVER_OBJECT object{};
    DRIVER_EXTENSION extension{};
    std::u16string driverName;
    std::u16string serviceName;
    std::u16string hardwareDatabase{kHardwareDatabase};
    UNICODE_STRING hardwareDatabaseString{};
};

struct Drivers {
    std::mutex lock;
    std::unordered_map<PDRIVER_OBJECT, std::unique_ptr<LoadedDriver>> loaded;
};

Drivers& All() { return PerMachine<Drivers>(); }

void PointAt(UNICODE_STRING* string, std::u16string& text) {
    string->Buffer = text.data();
    string->Length = static_cast<USHORT>(text.size() * sizeof(WCHAR));
    string->MaximumLength = static_cast<USHORT>(string->Length + sizeof(WCHAR));
}

std::unique_ptr<LoadedDriver> MakeDriverObject(PDRIVER_INITIALIZE entry, std::u16string_view serviceKeyPath) {
    auto driver = std::make_unique<LoadedDriver>();
    size_t slash = serviceKeyPath.rfind(u'\\');
    driver->serviceName = serviceKeyPath.substr(slash == std::u16string_view::npos ? 0 : slash + 1);
    driver->driverName = u"\\Driver\\" + driver->serviceName;
    DRIVER_OBJECT& object = driver->object;
    object.Type = kIoTypeDriver;
    object.Size = sizeof(DRIVER_OBJECT);
    object.DriverExtension = &driver->extension;
    object.DriverInit = entry;
    PointAt(&object.DriverName, driver->driverName);
    PointAt(&driver->hardwareDatabaseString, driver->hardwareDatabase);
    object.HardwareDatabase = &driver->hardwareDatabaseString;
    for (PDRIVER_DISPATCH& major : object.MajorFunction) major = InvalidDeviceRequest;
    driver->extension.DriverObject = &object;
    PointAt(&driver->extension.ServiceKeyName, driver->serviceName);
    return driver;
}

// What a driver must not leave behind when it goes. Its devices and IRPs are reported as such,
// not again as pool.
void CheckLeftovers(PDRIVER_OBJECT driver, const char* when) {
    std::string where = std::string("still there at ") + when;
    std::vector<const void*> accounted;
    for (PDEVICE_OBJECT device : DevicesOf(driver)) {
        verifier::Report("DeviceNotDeleted", DeviceText(device), where);
        accounted.push_back(device);
    }
    for (PIRP irp : irps::UnfreedOf(driver, &accounted)) {
        verifier::Report("IrpNotFreed", IrpText(irp) + " from IoAllocateIrp", std::string("never freed at ") + when);
    }
    handles::CheckLeftOpen(driver, when);
    pool::CheckDriverLeftovers(driver, COMX_POOL_TAG, accounted, when);
    RunningSystemThreads();
}

// Drops the driver object, unless devices of it are still in memory and point at it: then it
// stays until the machine goes.
void Remove(PDRIVER_OBJECT driver) {
    if (!DevicesOf(driver).empty()) return;
    std::unique_ptr<LoadedDriver> removed;
    Drivers& drivers = All();
    std::lock_guard<std::mutex> guard(drivers.lock);
    auto it = drivers.loaded.find(driver);
    if (it == drivers.loaded.end()) return;
    removed = std::move(it->second);
    drivers.loaded.erase(it);
}

}  // namespace

NTSTATUS LoadDriver(PDRIVER_INITIALIZE entry, std::u16string_view serviceKeyPath, PDRIVER_OBJECT* driver,
                    RegistryPathForm form) {
    *driver = nullptr;
    if (serviceKeyPath.size() >= MAXUSHORT / sizeof(WCHAR)) return STATUS_INVALID_PARAMETER;
    RequirePassive("LoadDriver", __builtin_return_address(0));
    std::unique_ptr<LoadedDriver> loaded = MakeDriverObject(entry, serviceKeyPath);
    PDRIVER_OBJECT object = &loaded->object;
    {
        Drivers& drivers = All();
        std::lock_guard<std::mutex> guard(drivers.lock);
        drivers.loaded.emplace(object, std::move(loaded));
    }
    // Sized to the byte, so that reading past MaximumLength, or keeping the buffer after
    // DriverEntry, is caught by the address sanitizer.
    size_t capacity = serviceKeyPath.size() + (form == RegistryPathForm::Terminated ? 1 : 0);
    std::unique_ptr<WCHAR[]> buffer(new WCHAR[capacity]);
    serviceKeyPath.copy(buffer.get(), serviceKeyPath.size());
    if (form == RegistryPathForm::Terminated) buffer[serviceKeyPath.size()] = 0;
    UNICODE_STRING registryPath{static_cast<USHORT>(serviceKeyPath.size() * sizeof(WCHAR)),
                                static_cast<USHORT>(capacity * sizeof(WCHAR)), buffer.get()};
    NTSTATUS status;
    {
        RoutineCheck check(RoutineKind::DriverEntry, reinterpret_cast<const void*>(entry), {object, nullptr});
        status = entry(object, &registryPath);
    }
    buffer.reset();
    if (!NT_SUCCESS(status)) {
        CheckLeftovers(object, "a failed DriverEntry");
        Remove(object);
        return status;
    }
    *driver = object;
    return status;
}

void UnloadDriver(PDRIVER_OBJECT driver) {
    RequirePassive("UnloadDriver", __builtin_return_address(0));
    if (driver->DriverUnload == nullptr) {
        verifier::Report("DriverNotUnloadable", Narrow(View(&driver->DriverName)), "UnloadDriver: no DriverUnload routine");
        return;
    }
    {
        RoutineCheck check(RoutineKind::Unload, reinterpret_cast<const void*>(driver->DriverUnload), {driver, nullptr});
        driver->DriverUnload(driver);
    }
    CheckLeftovers(driver, "driver unload");
    Remove(driver);
}

void RemoveDriverObject(PDRIVER_OBJECT driver) { Remove(driver); }

NTSTATUS NTAPI InvalidDeviceRequest(PDEVICE_OBJECT device, PIRP irp) {
    UNREFERENCED_PARAMETER(device);
    irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    irp->IoStatus.Information = 0;
    IofCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
}

}  // namespace emu::io
