// Storage for the device interface class GUIDs of the serial header: the toolchain's header only
// declares them unless <initguid.h> comes first, and this is the one translation unit where it does.
#include "platform/kernel.h"
#include <initguid.h>
#include "platform/serial.h"
