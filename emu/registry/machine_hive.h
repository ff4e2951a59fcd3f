// A machine that keeps its registry in a file from one run to the next: the first run, with no
// file yet, starts from the fresh hive; every later run starts from the hive the file holds. The
// run saves it back with SaveHive (emu/registry/hive_file.h) before the machine goes.
#pragma once

#include <string>

namespace emu::registry {

// Call once the machine has booted. False, with the reason in `error` and the fresh hive kept,
// when the file exists but cannot be read as a hive.
bool StartFromHiveFile(const std::string& file, std::string* error);

}  // namespace emu::registry
