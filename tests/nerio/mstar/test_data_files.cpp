// The command tree's data files: found beside the running program as
// installed (<bin>/../share/orvexa-cli, mirrored by the build tree) or in the
// folder the environment names.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "nerio/mstar/companion.hpp"
#include "nerio/mstar/data_files.hpp"
#include "nerio/mstar/modem_config.hpp"

namespace nerio::mstar::cli {
namespace {

TEST(DataFiles, TheFlatMapIsFoundBesideTheProgramAndHoldsEveryGroupAtOneAmplitude) {
    ::unsetenv(DATA_DIR_ENV);
    const auto path = data_file(FLAT_AMP_MAP_FILE);
    const auto exe = std::filesystem::read_symlink("/proc/self/exe");
    EXPECT_EQ(
        path,
        (exe.parent_path().parent_path() / "share" / "orvexa-cli" / "mapFlat01.json").string());
    const auto map = amp_map_of(read_json_file(path));
    ASSERT_TRUE(map.is_array());
    EXPECT_EQ(map.size(), 58u);  // the attenuation groups of Green PHY
    for (const auto& v : map) EXPECT_EQ(v, 0);
}

TEST(DataFiles, TheEnvironmentNamesAnotherFolder) {
    ::setenv(DATA_DIR_ENV, "/opt/maps", 1);
    EXPECT_EQ(data_file("mapFlat01.json"), "/opt/maps/mapFlat01.json");
    ::setenv(DATA_DIR_ENV, "", 1);  // empty: as if not set
    EXPECT_NE(data_file("mapFlat01.json"), "/mapFlat01.json");
    ::unsetenv(DATA_DIR_ENV);
}

TEST(DataFiles, TheCompanionProgramsFolderFollowsTheSameRules) {
    ::unsetenv(LIBEXEC_DIR_ENV);
    const auto exe = std::filesystem::read_symlink("/proc/self/exe");
    EXPECT_EQ(libexec_dir(), (exe.parent_path().parent_path() / "libexec" / "orvexa-cli").string());
    ::setenv(LIBEXEC_DIR_ENV, "/opt/helpers", 1);
    EXPECT_EQ(libexec_dir(), "/opt/helpers");
    ::setenv(LIBEXEC_DIR_ENV, "", 1);
    EXPECT_EQ(libexec_dir(), (exe.parent_path().parent_path() / "libexec" / "orvexa-cli").string());
    ::unsetenv(LIBEXEC_DIR_ENV);
}

}  // namespace
}  // namespace nerio::mstar::cli
