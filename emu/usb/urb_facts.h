// What the bus reads from URBs and writes back into them: names for reports, the setup packet
// and data stages of control requests, the interface information of selections, the NT status
// of a USBD status, and the capture records of a submission and a completion. Every routine
// takes an URB that passed the bus's checks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "emu/usb/usb_device.h"

namespace emu::usb {

inline constexpr uintptr_t kHandleBase = 0x00DE0000;
inline constexpr ULONG kMaxControlData = 4096;

NTSTATUS NtStatusOf(USBD_STATUS status);
std::string FunctionName(uint16_t function);
std::string UrbText(const URB* urb);

// The size of an interface information with `pipes` pipes (GET_USBD_INTERFACE_SIZE, without
// its wrap-around for an unsigned count of 0).
size_t InterfaceInformationSize(size_t pipes);
size_t TransferLength(const URB* urb);
// Fills what a record shows of a checked URB: endpoint, length, setup packet and OUT data.
void DescribeUrb(const URB* urb, uint8_t endpoint, UrbRecord* record);
// The setup packet the bus sends for a request on the default pipe.
SetupPacket SetupOf(const URB* urb, uint8_t configurationValue, uint8_t endpoint);
std::vector<uint8_t> OutDataOf(const URB* urb);
// Copies a device-to-host data stage into the URB's buffer; returns the bytes moved.
ULONG StoreInData(PURB urb, const std::vector<uint8_t>& in);
void SetTransferredLength(PURB urb, ULONG length);
// The interface informations of a select-configuration request, in order.
std::vector<PUSBD_INTERFACE_INFORMATION> InterfacesOf(PURB urb);

std::vector<CaptureRecord> SubmissionRecords(const URB* urb, const UrbRecord& record, uint8_t attributes);
CaptureRecord CompletionRecord(const URB* urb, USBD_STATUS status, ULONG length, uint8_t attributes);

}  // namespace emu::usb
