#include "usb/usb_configuration.h"

#include "driver/port_extension.h"
#include "platform/usb.h"
#include "usb/uart_bridge.h"
#include "usb/usb_requests.h"

namespace {

// Most handsets' descriptor sets fit in this; a longer set is fetched again at its full length.
constexpr ULONG FirstDescriptorFetch = 521;
// An interface of this subclass has a data interface whose pipes exist only in setting 1.
constexpr UCHAR DataSwitchSubClass = 0x0B;
constexpr ULONG PipeTransferSize = 4096;
constexpr LONG AnyValue = -1;
constexpr LONG LastInterfaceNumberSearched = 256;

PortExtension* PortOf(PDEVICE_OBJECT DeviceObject) { return static_cast<PortExtension*>(DeviceObject->DeviceExtension); }

PUSB_CONFIGURATION_DESCRIPTOR ConfigurationOf(UartBridge* Bridge) {
    return static_cast<PUSB_CONFIGURATION_DESCRIPTOR>(Bridge->ConfigDescriptor);
}

PUSB_INTERFACE_DESCRIPTOR FindSetting(PUSB_CONFIGURATION_DESCRIPTOR Config, LONG InterfaceNumber, LONG Alternate) {
    return USBD_ParseConfigurationDescriptorEx(Config, Config, InterfaceNumber, Alternate, AnyValue, AnyValue, AnyValue);
}

void ReleaseConfigDescriptor(UartBridge* Bridge) {
    if (Bridge->ConfigDescriptor == NULL) return;
    ExFreePool(Bridge->ConfigDescriptor);
    Bridge->ConfigDescriptor = NULL;
}

// Reads the configuration descriptor set into ConfigDescriptor: FirstDescriptorFetch bytes, and
// once more at its full length when it is longer. The set is kept only when the device returned
// its whole header and every byte its wTotalLength announces.
NTSTATUS FetchConfigDescriptor(PortExtension* Port, PURB Urb) {
    UartBridge* bridge = Port->Bridge;
    NT_ASSERT(bridge->ConfigDescriptor == NULL);
    ULONG length = FirstDescriptorFetch;
    for (int fetch = 0; fetch < 2; ++fetch) {
        auto* buffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, length, COMX_POOL_TAG));
        if (buffer == NULL) return STATUS_INSUFFICIENT_RESOURCES;
        bridge->ConfigDescriptor = buffer;
        _URB_CONTROL_DESCRIPTOR_REQUEST& request = Urb->UrbControlDescriptorRequest;
        request.DescriptorType = USB_CONFIGURATION_DESCRIPTOR_TYPE;
        request.Index = 0;
        request.LanguageId = 0;
        request.TransferBuffer = buffer;
        request.TransferBufferLength = length;
        if (SubmitUrb(Port, Urb) != STATUS_SUCCESS) break;
        const ULONG received = request.TransferBufferLength;
        if (received < sizeof(USB_CONFIGURATION_DESCRIPTOR)) break;
        const ULONG total = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(buffer)->wTotalLength;
        if (total <= length) {
            if (received < total) break;
            return STATUS_SUCCESS;
        }
        ReleaseConfigDescriptor(bridge);
        length = total;
    }
    ReleaseConfigDescriptor(bridge);
    return STATUS_INSUFFICIENT_RESOURCES;
}

// One interface descriptor per interface of the configuration, in order of interface number:
// alternate setting 0, or WantedAlternate for WantedInterface. The list ends with an empty
// entry. NULL when the configuration has no interfaces, fewer than it announces, or no pool.
PUSBD_INTERFACE_LIST_ENTRY BuildInterfaceList(PUSB_CONFIGURATION_DESCRIPTOR Config, UCHAR WantedInterface,
                                              UCHAR WantedAlternate) {
    const ULONG count = Config->bNumInterfaces;
    if (count == 0) return NULL;
    const ULONG size = (count + 1) * sizeof(USBD_INTERFACE_LIST_ENTRY);
    auto* list = static_cast<PUSBD_INTERFACE_LIST_ENTRY>(ExAllocatePoolWithTag(NonPagedPool, size, COMX_POOL_TAG));
    if (list == NULL) return NULL;
    RtlZeroMemory(list, size);
    ULONG stored = 0;
    for (LONG number = AnyValue; stored < count;) {
        if (number > LastInterfaceNumberSearched) {
            ExFreePool(list);
            return NULL;
        }
        PUSB_INTERFACE_DESCRIPTOR found = FindSetting(Config, number, 0);
        if (found == NULL) {
            ++number;
            continue;
        }
        if (found->bInterfaceNumber == WantedInterface && WantedAlternate != 0) {
            PUSB_INTERFACE_DESCRIPTOR wanted = FindSetting(Config, WantedInterface, WantedAlternate);
            if (wanted != NULL) found = wanted;
        }
        list[stored++].InterfaceDescriptor = found;
        number = found->bInterfaceNumber + 1;
    }
    return list;
}

// The interrupt IN pipe becomes the notification pipe and names the control interface (an
// interrupt OUT pipe carries nothing the port reads); bulk pipes are taken by direction. A later
// pipe of a kind replaces an earlier one.
void RecordPipes(UartBridge* Bridge, const USBD_INTERFACE_INFORMATION* Info) {
    const USBD_PIPE_INFORMATION* pipes = Info->Pipes;
    for (ULONG i = 0; i < Info->NumberOfPipes; ++i) {
        const USBD_PIPE_INFORMATION& pipe = pipes[i];
        const BOOLEAN in = (pipe.EndpointAddress & USB_ENDPOINT_DIRECTION_MASK) != 0;
        if (pipe.PipeType == UsbdPipeTypeInterrupt && in) {
            Bridge->NotifyPipe = pipe;
            Bridge->ControlInterface = Info->InterfaceNumber;
        } else if (pipe.PipeType == UsbdPipeTypeBulk) {
            if (in) {
                Bridge->BulkInPipe = pipe;
            } else {
                Bridge->BulkOutPipe = pipe;
            }
        }
    }
}

// Describes the setting's pipes from the endpoint descriptors that follow its descriptor, walked
// by their own lengths up to the next interface descriptor or the end of the set. FALSE when
// fewer endpoints are there than the setting announces.
BOOLEAN DescribePipes(PUSB_CONFIGURATION_DESCRIPTOR Config, PUSB_INTERFACE_DESCRIPTOR Setting,
                      PUSBD_INTERFACE_INFORMATION Info) {
    const PUCHAR end = reinterpret_cast<PUCHAR>(Config) + Config->wTotalLength;
    PUCHAR at = reinterpret_cast<PUCHAR>(Setting) + Setting->bLength;
    PUSBD_PIPE_INFORMATION pipes = Info->Pipes;
    ULONG described = 0;
    while (described < Info->NumberOfPipes && end - at >= static_cast<LONG_PTR>(sizeof(USB_COMMON_DESCRIPTOR))) {
        auto* descriptor = reinterpret_cast<PUSB_COMMON_DESCRIPTOR>(at);
        if (descriptor->bLength < sizeof(USB_COMMON_DESCRIPTOR) || descriptor->bLength > end - at) break;
        if (descriptor->bDescriptorType == USB_INTERFACE_DESCRIPTOR_TYPE) break;
        if (descriptor->bDescriptorType == USB_ENDPOINT_DESCRIPTOR_TYPE &&
            descriptor->bLength >= sizeof(USB_ENDPOINT_DESCRIPTOR)) {
            auto* endpoint = reinterpret_cast<PUSB_ENDPOINT_DESCRIPTOR>(at);
            USBD_PIPE_INFORMATION& pipe = pipes[described++];
            pipe.MaximumPacketSize = endpoint->wMaxPacketSize;
            pipe.EndpointAddress = endpoint->bEndpointAddress;
            pipe.Interval = endpoint->bInterval;
            if (endpoint->bmAttributes <= UsbdPipeTypeInterrupt) {
                pipe.PipeType = static_cast<USBD_PIPE_TYPE>(endpoint->bmAttributes);
            }
            pipe.MaximumTransferSize = PipeTransferSize;
            pipe.PipeFlags = 0;
        }
        at += descriptor->bLength;
    }
    return described == Info->NumberOfPipes;
}

}  // namespace

NTSTATUS ConfigureDevice(PDEVICE_OBJECT DeviceObject) {
    NT_ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
    PortExtension* port = PortOf(DeviceObject);
    UartBridge* bridge = port->Bridge;
    // Nothing learnt from an earlier start may outlive a configuration that fails now.
    bridge->NotifyPipe.PipeHandle = NULL;
    bridge->BulkInPipe.PipeHandle = NULL;
    bridge->BulkOutPipe.PipeHandle = NULL;
    bridge->DataSettingSwitch = FALSE;
    bridge->ControlInterface = 0;
    port->RemoteWakeCapable = FALSE;
    ReleaseConfigDescriptor(bridge);

    PURB urb = AllocateUrb(sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST), URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE);
    if (urb == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    const NTSTATUS status = FetchConfigDescriptor(port, urb);
    ExFreePool(urb);
    if (!NT_SUCCESS(status)) return status;
    NT_ASSERT(bridge->ConfigDescriptor != NULL);

    port->RemoteWakeCapable = (ConfigurationOf(bridge)->bmAttributes & USB_CONFIG_REMOTE_WAKEUP) != 0;
    return SelectConfiguration(DeviceObject, 0, 0);
}

NTSTATUS SelectConfiguration(PDEVICE_OBJECT DeviceObject, UCHAR WantedInterface, UCHAR WantedAlternate) {
    NT_ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
    PortExtension* port = PortOf(DeviceObject);
    UartBridge* bridge = port->Bridge;
    PUSB_CONFIGURATION_DESCRIPTOR config = ConfigurationOf(bridge);
    NT_ASSERT(config != NULL);
    PUSBD_INTERFACE_LIST_ENTRY list = BuildInterfaceList(config, WantedInterface, WantedAlternate);
    if (list == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    PURB urb = USBD_CreateConfigurationRequestEx(config, list);
    ExFreePool(list);
    if (urb == NULL) return STATUS_INSUFFICIENT_RESOURCES;

    const NTSTATUS status = SubmitUrb(port, urb);
    if (NT_SUCCESS(status)) {
        bridge->ConfigurationHandle = urb->UrbSelectConfiguration.ConfigurationHandle;
        PUSBD_INTERFACE_INFORMATION info = &urb->UrbSelectConfiguration.Interface;
        for (ULONG i = 0; i < config->bNumInterfaces; ++i) {
            if (info->SubClass == DataSwitchSubClass) {
                bridge->DataSettingSwitch = TRUE;
                bridge->ControlInterface = info->InterfaceNumber;
            }
            RecordPipes(bridge, info);
            info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(reinterpret_cast<PUCHAR>(info) + info->Length);
        }
    }
    ExFreePool(urb);
    return status;
}

NTSTATUS SelectDataSetting(PDEVICE_OBJECT DeviceObject, UCHAR InterfaceNumber, UCHAR AlternateSetting) {
    NT_ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
    PortExtension* port = PortOf(DeviceObject);
    UartBridge* bridge = port->Bridge;
    PUSB_CONFIGURATION_DESCRIPTOR config = ConfigurationOf(bridge);
    if (config == NULL) return STATUS_INVALID_DEVICE_STATE;
    PUSB_INTERFACE_DESCRIPTOR setting = FindSetting(config, InterfaceNumber, AlternateSetting);
    if (setting == NULL) return STATUS_INVALID_PARAMETER;

    const ULONG pipeCount = setting->bNumEndpoints;
    PURB urb = AllocateUrb(static_cast<USHORT>(GET_SELECT_INTERFACE_REQUEST_SIZE(pipeCount)),
                           URB_FUNCTION_SELECT_INTERFACE);
    if (urb == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    urb->UrbSelectInterface.ConfigurationHandle = bridge->ConfigurationHandle;
    PUSBD_INTERFACE_INFORMATION info = &urb->UrbSelectInterface.Interface;
    info->Length = static_cast<USHORT>(GET_USBD_INTERFACE_SIZE(pipeCount));
    info->InterfaceNumber = setting->bInterfaceNumber;
    info->AlternateSetting = setting->bAlternateSetting;
    info->NumberOfPipes = pipeCount;
    if (!DescribePipes(config, setting, info)) {
        ExFreePool(urb);
        return STATUS_INVALID_PARAMETER;
    }

    const NTSTATUS status = SubmitUrb(port, urb);
    if (NT_SUCCESS(status)) RecordPipes(bridge, info);
    ExFreePool(urb);
    return status;
}
