#include "driver/device_naming.h"

// Port naming comes with device creation; until then there is nothing a load leaves behind
// and no bitmap to seed.
void SweepStaleDeviceMap() {}

void SeedPortNumberBitmap() {}
