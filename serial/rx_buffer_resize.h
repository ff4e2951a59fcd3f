// The growth of the port's receive buffer asked for by IOCTL_SERIAL_SET_QUEUE_SIZE. The request
// travels ReadQueue carrying its new buffer, so that the buffer is replaced between reads.
#pragma once

#include "driver/port_extension.h"

// Serves the queue-size request in ActiveRead: moves the held characters, oldest first, into the
// carried buffer and makes it the port buffer with limits for its size, unless an earlier
// request grew the buffer as far already (then the carried buffer is freed). STATUS_SUCCESS.
NTSTATUS ResizeRxBuffer(PortExtension* Port);
