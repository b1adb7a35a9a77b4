/*
 * Checks how the project's data, config and cache directories follow from the XDG variables, with
 * HOME as the base when a variable gives no usable path.
 */
#include <gtest/gtest.h>

#include "base/folders.hpp"
#include "support/fixtures.hpp"

namespace vorn {
namespace {

TEST(Folders, XdgValuesWinWhenAbsoluteAndAreIgnoredWhenRelative) {
    test::EnvVar home("HOME", "/home/someone");
    {
        test::EnvVar d("XDG_DATA_HOME", "/x/data"), c("XDG_CONFIG_HOME", "/x/config"), k("XDG_CACHE_HOME", "/x/cache");
        auto dirs = project_dirs();
        ASSERT_TRUE(dirs);
        EXPECT_EQ(dirs->data, "/x/data/vorn");
        EXPECT_EQ(dirs->config, "/x/config/vorn");
        EXPECT_EQ(dirs->cache, "/x/cache/vorn");
        EXPECT_EQ(*app_data_dir(), "/x/data/vorn");
        EXPECT_EQ(*config_dir(), "/x/config/vorn");
    }
    {
        // The three unusable forms are a relative path, an unset variable and an empty one. Each
        // falls back to its own default under HOME.
        test::EnvVar d("XDG_DATA_HOME", "rel/data"), c("XDG_CONFIG_HOME", std::nullopt), k("XDG_CACHE_HOME", "");
        auto dirs = project_dirs();
        ASSERT_TRUE(dirs);
        EXPECT_EQ(dirs->data, "/home/someone/.local/share/vorn");
        EXPECT_EQ(dirs->config, "/home/someone/.config/vorn");
        EXPECT_EQ(dirs->cache, "/home/someone/.cache/vorn");
    }
}

}  // namespace
}  // namespace vorn
