/*
 * Skips loading only when the file is surely absent; a failed existence check still goes to
 * LoadHive.
 */
#include "emu/registry/machine_hive.h"

#include <filesystem>

#include "emu/registry/hive_file.h"

namespace emu::registry {

bool StartFromHiveFile(const std::string& file, std::string* error) {
    std::error_code code;
    if (!std::filesystem::exists(file, code) && !code) return true;
    return LoadHive(file, error);
}

}  // namespace emu::registry
