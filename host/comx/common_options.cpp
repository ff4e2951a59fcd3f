#include "host/comx/commands.h"

SessionOptions MakeSessionOptions(const CommonOptions& common, emu::ClockMode clock) {
    SessionOptions options;
    options.clock = clock;
    options.hiveFile = common.hiveFile;
    options.captureFile = common.captureFile;
    options.windowsVersion = common.windowsVersion;
    return options;
}
