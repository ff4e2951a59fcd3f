#include "usb/transfer_threads.h"

// The transfer threads come with the USB transport; until then nothing arms these DPCs.
VOID NTAPI RxRestartDpcRoutine(PKDPC, PVOID, PVOID, PVOID) {}

VOID NTAPI TxPollDpcRoutine(PKDPC, PVOID, PVOID, PVOID) {}
