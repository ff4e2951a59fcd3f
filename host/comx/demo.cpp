#include "host/comx/demo.h"

#include <cstdio>
#include <filesystem>
#include <string>

#include "driver/dispatch.h"
#include "driver/driver_state.h"
#include "emu/io/driver_loader.h"
#include "emu/kernel/machine.h"
#include "emu/registry/hive.h"
#include "emu/registry/hive_file.h"
#include "emu/verifier/verifier.h"

namespace {

constexpr char16_t ServiceKey[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\comx";
constexpr char16_t VersionKey[] = u"\\Registry\\Machine\\Software\\Microsoft\\Windows NT\\CurrentVersion";

std::string Narrow(const std::u16string& text) {
    std::string out;
    for (char16_t c : text) out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}

std::u16string Widen(const std::string& text) { return std::u16string(text.begin(), text.end()); }

const char* StatusName(NTSTATUS status) {
    switch (status) {
        case STATUS_SUCCESS: return "STATUS_SUCCESS";
        case STATUS_INSUFFICIENT_RESOURCES: return "STATUS_INSUFFICIENT_RESOURCES";
        default: return "an error status";
    }
}

struct Parameter {
    const char16_t* name;
    ULONG DriverParameters::*field;
};

constexpr Parameter Parameters[] = {
    {u"ForceFifoEnable", &DriverParameters::ForceFifoEnable}, {u"RxFIFO", &DriverParameters::RxFifo},
    {u"TxFIFO", &DriverParameters::TxFifo},                   {u"PermitShare", &DriverParameters::PermitShare},
    {u"LogFifo", &DriverParameters::LogFifo},
};

struct NamedEntry {
    int major;
    const char* majorName;
    PDRIVER_DISPATCH routine;
    const char* routineName;
};

constexpr NamedEntry DispatchEntries[] = {
    {IRP_MJ_CREATE, "IRP_MJ_CREATE", OpenDispatch, "OpenDispatch"},
    {IRP_MJ_CLOSE, "IRP_MJ_CLOSE", CloseDispatch, "CloseDispatch"},
    {IRP_MJ_READ, "IRP_MJ_READ", ReadDispatch, "ReadDispatch"},
    {IRP_MJ_WRITE, "IRP_MJ_WRITE", WriteDispatch, "WriteDispatch"},
    {IRP_MJ_QUERY_INFORMATION, "IRP_MJ_QUERY_INFORMATION", QueryInformationDispatch, "QueryInformationDispatch"},
    {IRP_MJ_SET_INFORMATION, "IRP_MJ_SET_INFORMATION", SetInformationDispatch, "SetInformationDispatch"},
    {IRP_MJ_FLUSH_BUFFERS, "IRP_MJ_FLUSH_BUFFERS", FlushDispatch, "FlushDispatch"},
    {IRP_MJ_DEVICE_CONTROL, "IRP_MJ_DEVICE_CONTROL", DeviceControlDispatch, "DeviceControlDispatch"},
    {IRP_MJ_INTERNAL_DEVICE_CONTROL, "IRP_MJ_INTERNAL_DEVICE_CONTROL", InternalDeviceControlDispatch,
     "InternalDeviceControlDispatch"},
    {IRP_MJ_CLEANUP, "IRP_MJ_CLEANUP", CleanupDispatch, "CleanupDispatch"},
    {IRP_MJ_POWER, "IRP_MJ_POWER", DispatchPower, "DispatchPower"},
    {IRP_MJ_SYSTEM_CONTROL, "IRP_MJ_SYSTEM_CONTROL", DispatchSystemControl, "DispatchSystemControl"},
    {IRP_MJ_PNP, "IRP_MJ_PNP", DispatchPnp, "DispatchPnp"},
};

const char* RoutineName(PDRIVER_DISPATCH routine) {
    for (const NamedEntry& entry : DispatchEntries) {
        if (entry.routine == routine) return entry.routineName;
    }
    return routine == emu::io::InvalidDeviceRequest ? "(I/O manager default)" : "(unknown)";
}

void ShowParameters() {
    std::printf("Driver parameters under %s\n", Narrow(ServiceKey).c_str());
    std::printf("  %-16s %10s %10s\n", "value", "in memory", "stored");
    for (const Parameter& p : Parameters) {
        auto stored = emu::registry::GetDword(ServiceKey, p.name);
        std::printf("  %-16s %10u %10s\n", Narrow(p.name).c_str(), DriverSettings.*p.field,
                    stored ? std::to_string(*stored).c_str() : "(none)");
    }
}

void ShowGeneration() {
    auto version = emu::registry::GetString(VersionKey, u"CurrentVersion");
    std::string shown = "(none)";
    if (version) {
        shown = '"';
        shown += Narrow(*version);
        shown += '"';
    }
    std::printf("System generation: CurrentVersion %s gives code 0x%02X\n", shown.c_str(), OsVersionCode);
}

void ShowDispatchTable(PDRIVER_OBJECT driver) {
    std::printf("Dispatch table\n");
    for (const NamedEntry& entry : DispatchEntries) {
        std::printf("  %-32s %s\n", entry.majorName, RoutineName(driver->MajorFunction[entry.major]));
    }
    int defaults = 0;
    for (PDRIVER_DISPATCH routine : driver->MajorFunction) defaults += routine == emu::io::InvalidDeviceRequest;
    std::printf("  %-32s %s\n", "AddDevice", driver->DriverExtension->AddDevice == AddPortDevice ? "AddPortDevice" : "(other)");
    std::printf("  %-32s %s\n", "DriverUnload", driver->DriverUnload == UnloadDriver ? "UnloadDriver" : "(other)");
    std::printf("  %d other major functions answer STATUS_INVALID_DEVICE_REQUEST\n", defaults);
}

bool ReportViolations() {
    auto violations = emu::verifier::TakeUncaptured();
    for (const auto& v : violations) std::printf("verifier: %s: %s at %s\n", v.rule.c_str(), v.object.c_str(), v.where.c_str());
    return violations.empty();
}

}  // namespace

int RunDemo(const DemoOptions& options) {
    emu::MachineOptions machineOptions;
    machineOptions.clock = emu::ClockMode::Real;
    emu::Machine machine(machineOptions);

    if (!options.windowsVersion.empty()) emu::registry::Reset({u"comx", Widen(options.windowsVersion)});
    if (!options.hiveFile.empty() && std::filesystem::exists(options.hiveFile)) {
        std::string error;
        if (!emu::registry::LoadHive(options.hiveFile, &error)) {
            std::fprintf(stderr, "comx: %s\n", error.c_str());
            return 1;
        }
        std::printf("Registry loaded from %s\n", options.hiveFile.c_str());
    }

    std::printf("COMX on the emulated machine (%u processors)\n", machine.Options().processors);
    PDRIVER_OBJECT driver = nullptr;
    NTSTATUS status = emu::io::LoadDriver(DriverEntry, ServiceKey, &driver);
    std::printf("DriverEntry returned %s (0x%08X)\n\n", StatusName(status), static_cast<unsigned>(status));
    if (!NT_SUCCESS(status)) return 1;

    ShowParameters();
    std::printf("\n");
    ShowGeneration();
    std::printf("\n");
    ShowDispatchTable(driver);

    emu::io::UnloadDriver(driver);
    const bool clean = ReportViolations();
    std::printf("\nDriver unloaded%s\n", clean ? ": nothing left behind" : " with verifier reports");

    if (!options.hiveFile.empty()) {
        std::string error;
        if (!emu::registry::SaveHive(options.hiveFile, &error)) {
            std::fprintf(stderr, "comx: %s\n", error.c_str());
            return 1;
        }
        std::printf("Registry saved to %s\n", options.hiveFile.c_str());
    }
    return clean ? 0 : 1;
}
