// The i686 sizes the driver relies on, checked against the toolchain's declarations.
#include "platform/kernel.h"
#include "platform/serial.h"
#include "platform/usb.h"

static_assert(sizeof(SERIAL_BASIC_SETTINGS) == 44);
static_assert(sizeof(SERIAL_COMMPROP) == 64);
static_assert(sizeof(SERIALPERF_STATS) == 24);
static_assert(sizeof(SERIAL_BAUD_RATE) == 4);
static_assert(sizeof(SERIAL_LINE_CONTROL) == 3);
static_assert(sizeof(SERIAL_TIMEOUTS) == 20);
static_assert(sizeof(SERIAL_CHARS) == 6);
static_assert(sizeof(SERIAL_HANDFLOW) == 16);
static_assert(sizeof(SERIAL_QUEUE_SIZE) == 8);
static_assert(sizeof(SERIAL_STATUS) == 20);
static_assert(sizeof(SERIAL_XOFF_COUNTER) == 12);
static_assert(sizeof(FILE_STANDARD_INFORMATION) == 24);
static_assert(sizeof(FILE_POSITION_INFORMATION) == 8);
static_assert(sizeof(IRP) == 112);
static_assert(sizeof(IO_STACK_LOCATION) == 36);
static_assert(sizeof(KDPC) == 32);
static_assert(sizeof(KTIMER) == 40);
static_assert(sizeof(KEVENT) == 16);
static_assert(sizeof(DEVICE_OBJECT) == 184);

static_assert(sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER) == 72);
static_assert(sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST) == 80);
static_assert(sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST) == 80);
static_assert(sizeof(_URB_PIPE_REQUEST) == 24);
static_assert(sizeof(_URB_SELECT_INTERFACE) == 56);
static_assert(sizeof(USBD_PIPE_INFORMATION) == 20);
// Includes one embedded pipe: 16 bytes of head plus one 20-byte USBD_PIPE_INFORMATION, so size
// calculations for n pipes add 20 * (n - 1).
static_assert(sizeof(USBD_INTERFACE_INFORMATION) == 36);
