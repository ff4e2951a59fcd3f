#include "driver/dispatch.h"
#include "driver/port_extension.h"
#include "serial/dispatch_completion.h"
#include "serial/dispatch_entry.h"

// A COM port is no file, but callers that go through the generic file interfaces ask for its size
// and position and set its end of file. They get fixed answers; every other class is refused.

NTSTATUS NTAPI QueryInformationDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    NT_ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
    NTSTATUS status;
    if (!AdmitRequest(DeviceObject, Irp, TRUE, &status)) return status;

    auto* port = static_cast<PortExtension*>(DeviceObject->DeviceExtension);
    Irp->IoStatus.Information = 0;
    // The I/O manager has checked that the buffer holds the class's record.
    switch (IoGetCurrentIrpStackLocation(Irp)->Parameters.QueryFile.FileInformationClass) {
    case FileStandardInformation: {
        auto* standard = static_cast<PFILE_STANDARD_INFORMATION>(Irp->AssociatedIrp.SystemBuffer);
        RtlZeroMemory(standard, sizeof(*standard));
        Irp->IoStatus.Information = sizeof(FILE_STANDARD_INFORMATION);
        status = STATUS_SUCCESS;
        break;
    }
    case FilePositionInformation: {
        auto* position = static_cast<PFILE_POSITION_INFORMATION>(Irp->AssociatedIrp.SystemBuffer);
        position->CurrentByteOffset.QuadPart = 0;
        Irp->IoStatus.Information = sizeof(FILE_POSITION_INFORMATION);
        status = STATUS_SUCCESS;
        break;
    }
    default:
        status = STATUS_INVALID_PARAMETER;
        break;
    }
    return CompleteDispatchedRequest(port, Irp, status);
}

NTSTATUS NTAPI SetInformationDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    NT_ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
    NTSTATUS status;
    if (!AdmitRequest(DeviceObject, Irp, TRUE, &status)) return status;

    auto* port = static_cast<PortExtension*>(DeviceObject->DeviceExtension);
    Irp->IoStatus.Information = 0;
    // Setting the end of file is taken and changes nothing: a port has no length.
    const FILE_INFORMATION_CLASS informationClass =
        IoGetCurrentIrpStackLocation(Irp)->Parameters.SetFile.FileInformationClass;
    status = informationClass == FileEndOfFileInformation ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
    return CompleteDispatchedRequest(port, Irp, status);
}
