// Load-time naming steps: the serial device map and the private COM-number bitmap.
#pragma once

// Removes the serial device map values an earlier load of the driver left behind.
void SweepStaleDeviceMap();
// Seeds the driver's private COM-number bitmap from the system's.
void SeedPortNumberBitmap();
