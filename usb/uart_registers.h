// The emulated 16550 register file of a port: reads with the side effects a 16550 has, writes of
// the line control, modem control and baud rate that become CDC-ACM class requests, and the
// raising of emulated interrupts. Every change of the register bytes is made under the bridge's
// RegisterLock (usb/register_lock.h): completion routines, the port's threads and the request
// paths change the registers on different processors.
#pragma once

#include "platform/kernel.h"

struct PortExtension;

// Interrupt sources in PendingSources, in the order ReadIir reports them.
constexpr UCHAR LineStatusSource = 0x08;
constexpr UCHAR ReceivedDataSource = 0x04;
constexpr UCHAR TxEmptySource = 0x02;
constexpr UCHAR ModemStatusSource = 0x01;

constexpr UCHAR LsrDataReady = 0x01;
constexpr UCHAR LsrOverrun = 0x02;
constexpr UCHAR LsrParityError = 0x04;
constexpr UCHAR LsrFramingError = 0x08;
constexpr UCHAR LsrBreak = 0x10;
constexpr UCHAR LsrIdle = 0x60;  // THRE and TEMT: the emulation has no transmit holding register

constexpr UCHAR MsrDeltaCts = 0x01;
constexpr UCHAR MsrDeltaDsr = 0x02;
constexpr UCHAR MsrTrailingRing = 0x04;
constexpr UCHAR MsrDeltaDcd = 0x08;
constexpr UCHAR MsrCts = 0x10;
constexpr UCHAR MsrDsr = 0x20;
constexpr UCHAR MsrRing = 0x40;
constexpr UCHAR MsrDcd = 0x80;

constexpr UCHAR McrDtr = 0x01;
constexpr UCHAR McrRts = 0x02;

// Takes one byte from the receive ring (setting RxByteValid), or gives 0 and clears data ready
// when it is empty. The caller holds the ServiceLock.
UCHAR ReadRbr(PortExtension* Port);
// Reports the first raised source (line status, received data, transmitter empty, modem status)
// and clears only that one; bit 0 set when none is raised.
UCHAR ReadIir(PortExtension* Port);
// The line status with data ready taken from the receive ring; the error bits are reported by
// this one read. The caller holds the ServiceLock.
UCHAR ReadLsr(PortExtension* Port);
// The modem status; the read clears the four delta bits.
UCHAR ReadMsr(PortExtension* Port);
UCHAR ReadMcr(PortExtension* Port);
// Takes the device's line coding back first (PASSIVE_LEVEL), then returns the line control.
UCHAR ReadLcr(PortExtension* Port);

// Stores the modem control; a change of DTR or RTS is sent to the device, and RTS on with bytes
// in the receive ring raises received data. Called below DISPATCH_LEVEL without the
// ServiceLock, or at DISPATCH_LEVEL holding it.
void WriteMcr(PortExtension* Port, UCHAR Value);
// A change of word length, stop bits or parity is sent to the device and kept in Lcr once the
// device took it; a change of only the break or divisor latch bit is dropped.
void WriteLcr(PortExtension* Port, UCHAR Value);
// Sends the rate; when the device refuses it, its own line coding is taken back. At
// DISPATCH_LEVEL the rate goes out asynchronously and is taken as sent.
void WriteBaudRate(PortExtension* Port, ULONG BitsPerSecond);

// Clears then sets bits of the modem status or line status; returns the value before.
UCHAR ChangeMsr(PortExtension* Port, UCHAR Clear, UCHAR Set);
UCHAR ChangeLsr(PortExtension* Port, UCHAR Clear, UCHAR Set);
// Raises interrupt sources and wakes the interrupt thread; raises before it runs collapse.
void RaiseInterrupt(PortExtension* Port, UCHAR Sources);
