// What every harness of the loaded driver needs, with or without a test framework (the unit tests,
// the fuzzers): the driver's service key and the removal of a port it made.
#pragma once

#include "platform/kernel.h"

inline constexpr char16_t ServiceKey[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\comx";

// Unpublishes a port and deletes its device, as its removal will.
void DeletePort(PDEVICE_OBJECT port);
