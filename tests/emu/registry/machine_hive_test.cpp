/*
 * Covers the two ways StartFromHiveFile can leave the fresh hive in place: a missing file counts
 * as success and is not created, while a file with other content is refused with an error that
 * names it. TempFile puts the process id in each name, so test runs at the same time do not share
 * files.
 */
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "emu/registry/machine_hive.h"
#include "tests/emu/registry/registry_test.h"

namespace {

std::string TempFile(const char* what) {
    return (std::filesystem::temp_directory_path() / (std::string("comx-") + what + "-" + std::to_string(::getpid())))
        .string();
}

TEST_F(RegistryTest, AMachineWithoutItsHiveFileYetKeepsTheFreshHive) {
    const std::string file = TempFile("absent-hive");
    // Makes sure no leftover file of that name is there to be loaded.
    std::filesystem::remove(file);
    std::string error;
    EXPECT_TRUE(emu::registry::StartFromHiveFile(file, &error));
    EXPECT_TRUE(emu::registry::KeyExists(ServiceKey));
    EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(RegistryTest, AHiveFileThatIsNoHiveIsRefusedAndTheFreshHiveKept) {
    const std::string file = TempFile("bad-hive");
    std::ofstream(file) << "not a hive\n";
    std::string error;
    EXPECT_FALSE(emu::registry::StartFromHiveFile(file, &error));
    EXPECT_NE(error.find(file), std::string::npos) << error;
    EXPECT_TRUE(emu::registry::KeyExists(ServiceKey));
    std::filesystem::remove(file);
}

}  // namespace
