// The real target: the serial device-control header of the cross toolchain.
#pragma once

#include <ntddser.h>
