/* The emulated machine under the Win32 serial API: what it boots with on the first call, and
 * what a test or a tool does to it afterwards. Without ComxSetMachine the environment decides:
 * COMX_HANDSETS lists the handsets plugged at boot, comma-separated, each "at-modem" or
 * "loopback" (default: one "at-modem"); COMX_CLOCK=virtual runs the virtual clock instead of
 * the wall clock. Every thread that calls in is attached to the machine by its first call; on the
 * virtual clock, time moves once every attached thread waits, so a thread the program starts
 * is counted only from its first call on. */
#ifndef COMX_MACHINE_H
#define COMX_MACHINE_H

#include "windows.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Before the machine boots: the handsets as COMX_HANDSETS lists them ("" for none) and the
 * clock. FALSE (ERROR_INVALID_PARAMETER) for an unknown handset kind, FALSE (ERROR_BUSY) once
 * the machine runs. */
WINBASEAPI BOOL WINAPI ComxSetMachine(LPCSTR handsets, BOOL virtualClock);
/* Unplugs the handset plugged index-th (from 0) at boot: its port departs as on a real
 * machine, handles on it fail from then on. FALSE (ERROR_FILE_NOT_FOUND) when there is none. */
WINBASEAPI BOOL WINAPI ComxUnplugHandset(DWORD index);
/* Closes the handles still open, removes the ports, unloads the driver and stops the machine;
 * the next call boots a fresh one. Returns the count of verifier reports of the run, or
 * (DWORD)-1 (ERROR_BUSY) while another thread of the program is still attached. Runs by itself
 * at exit. */
WINBASEAPI DWORD WINAPI ComxShutdown(void);

#ifdef __cplusplus
}
#endif

#endif
