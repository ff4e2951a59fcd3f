// `comx demo`: boots the emulated machine, loads the driver and shows what it did.
#pragma once

#include <string>

struct DemoOptions {
    std::string hiveFile;        // load the hive from here (when it exists) and save it back
    std::string windowsVersion;  // "CurrentVersion" of a fresh hive, e.g. "5.0"
};

int RunDemo(const DemoOptions& options);
