// The real target: the USB headers of the cross toolchain, which lack C++ linkage guards.
#pragma once

extern "C" {
#include <usb.h>
#include <usbdi.h>
#include <usbioctl.h>
#include <usbdlib.h>
}
