#include "driver/driver_state.h"

namespace {

// A stored value equal to this reads as absent: the query's default data.
constexpr ULONG AbsenceMarker = 1234567;

struct ParameterValue {
    PCWSTR Name;
    ULONG DriverParameters::*Field;
    ULONG Stored;    // written to the registry when the value is absent
    ULONG Created;   // the field's value during the load that created it
};

// "LogFifo" is stored as 0 but is on for the load that creates it.
constexpr ParameterValue Parameters[] = {
    {WIDE("ForceFifoEnable"), &DriverParameters::ForceFifoEnable, 1, 1},
    {WIDE("RxFIFO"), &DriverParameters::RxFifo, 8, 8},
    {WIDE("TxFIFO"), &DriverParameters::TxFifo, 14, 14},
    {WIDE("PermitShare"), &DriverParameters::PermitShare, 0, 0},
    {WIDE("LogFifo"), &DriverParameters::LogFifo, 0, 1},
};
constexpr ULONG ParameterCount = sizeof(Parameters) / sizeof(Parameters[0]);

}  // namespace

NTSTATUS ReadDriverParameters(DriverParameters* Settings, PUNICODE_STRING RegistryPath) {
    NT_ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
    // The query needs a NUL-terminated path; the registry path is only a counted string.
    const ULONG pathSize = RegistryPath->Length + sizeof(WCHAR);
    auto* path = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, pathSize, COMX_POOL_TAG));
    if (path == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(path, pathSize);
    RtlCopyMemory(path, RegistryPath->Buffer, RegistryPath->Length);

    RtlZeroMemory(Settings, sizeof(*Settings));

    ULONG absent = AbsenceMarker;
    RTL_QUERY_REGISTRY_TABLE table[ParameterCount + 1];
    RtlZeroMemory(table, sizeof(table));
    for (ULONG i = 0; i < ParameterCount; i++) {
        // The type check keeps a value of another type from overrunning the 4-byte field.
        table[i].Flags = RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_TYPECHECK;
        table[i].Name = const_cast<PWSTR>(Parameters[i].Name);
        table[i].EntryContext = &(Settings->*Parameters[i].Field);
        table[i].DefaultType = REG_DWORD | (REG_DWORD << RTL_QUERY_REGISTRY_TYPECHECK_SHIFT);
        table[i].DefaultData = &absent;
        table[i].DefaultLength = sizeof(ULONG);
    }
    NTSTATUS status = RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE | RTL_REGISTRY_OPTIONAL, path, table, NULL, NULL);

    // A field the query did not store stays 0 and is left alone; only absent values are created.
    for (ULONG i = 0; i < ParameterCount; i++) {
        ULONG& field = Settings->*Parameters[i].Field;
        if (field != AbsenceMarker) continue;
        field = Parameters[i].Stored;
        RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, path, Parameters[i].Name, REG_DWORD, &field, sizeof(field));
        field = Parameters[i].Created;
    }
    NT_ASSERT(Settings->ForceFifoEnable != AbsenceMarker && Settings->LogFifo != AbsenceMarker);

    ExFreePool(path);
    return status;
}
