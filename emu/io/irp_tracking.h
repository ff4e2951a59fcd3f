// What the verifier knows of each IRP: whether a driver holds it, which dispatch calls are still
// running on it, and whether its completion has gone all the way up. The IRP routines report
// broken rules from here; nothing in the IRP itself is used for the bookkeeping.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "emu/kernel/acting_driver.h"
#include "emu/kernel/describe.h"
#include "platform/kernel.h"

namespace emu::io::irps {

// An IRP allocated from pool (IoAllocateIrp) or laid out in the caller's memory (IoInitializeIrp)
// by `owner`, whose code runs the routine of its top location and frees it.
void Track(PIRP irp, bool fromPool, kernel::Acting owner = {});
// The driver (and device) that allocated or laid out the IRP; empty for the I/O manager's own.
kernel::Acting Owner(PIRP irp);
// Forgets an IRP whose memory goes back to its owner.
void Forget(PIRP irp);
// For the I/O manager's own requests: runs once completion has gone all the way up.
void SetFinisher(PIRP irp, std::function<void(PIRP)> finish);

// IoFreeIrp: reports "IrpFreedInUse" for an IRP still inside a driver; true when the IRP came
// from pool (or is unknown) and so goes back to it.
bool Release(PIRP irp, const kernel::CallSite& where);
// IoReuseIrp: reports "IrpReusedInUse" for an IRP still inside a driver.
void Reset(PIRP irp, const kernel::CallSite& where);

// IofCallDriver: the dispatch call of `device` on stack location `location`.
uint64_t BeginCall(PIRP irp, CCHAR location, const DEVICE_OBJECT* device);
// The dispatch call has returned `status`; one that returned STATUS_PENDING must have marked its
// location pending by the time completion passes it ("PendingWithoutMark").
void EndCall(PIRP irp, uint64_t call, CCHAR location, NTSTATUS status, PDRIVER_DISPATCH routine);

// IofCompleteRequest by the driver whose code runs now. False after a report: "IrpCompletedTwice"
// when the IRP had completed, or its completion was stopped with no stack location left, or by
// another driver than the one now completing it; "IrpCompletedByUpperDriver" when a driver
// completes an IRP it passed down and a lower driver still holds.
bool BeginCompletion(PIRP irp, const kernel::CallSite& where, uint64_t* epoch);
// Completion passes `location`, whose pending mark was `marked`.
void PassLocation(PIRP irp, CCHAR location, bool marked);
enum class Hold {
    Owned,  // the completion that holds `epoch` may go on
    Freed,  // a completion routine freed the IRP
    Taken,  // the IRP was completed, reused or sent again meanwhile
};
Hold Holding(PIRP irp, uint64_t epoch);
// A completion routine of `stopper` returned STATUS_MORE_PROCESSING_REQUIRED: the IRP is that
// driver's again (null: a routine of no known driver).
void Stop(PIRP irp, uint64_t epoch, const DRIVER_OBJECT* stopper);
// Completion has gone all the way up; returns the finisher to run, if any. Reports
// "IrpCompletedTwice" when another completion took the IRP on the way.
std::function<void(PIRP)> EndCompletion(PIRP irp, uint64_t epoch, const kernel::CallSite& where);

// IRPs a dispatch routine of `device` has taken and nobody has completed past it. The device is
// going: they are no longer counted as its own, so that a later device at its address starts clean.
std::vector<PIRP> TakePendingOn(const DEVICE_OBJECT* device);

// IRPs `driver` allocated from pool and has not freed, for the check at its unload: all of them in
// `blocks` (their pool is accounted for), those not reported yet in the result.
std::vector<PIRP> UnfreedOf(const DRIVER_OBJECT* driver, std::vector<const void*>* blocks);
// IRPs allocated from pool by a routine called for `device` and not freed: the device is going.
// Each is reported once only, here or at the unload.
std::vector<PIRP> TakeUnfreedFor(const DEVICE_OBJECT* device);

}  // namespace emu::io::irps
