/*
 * Runs the built program as a separate process and checks how it gives up at startup, by its exit
 * code and its error output.
 */
#include <gtest/gtest.h>

#include "support/fixtures.hpp"

namespace vorn {
namespace {

TEST(StartUp, DataFolderThatCannotBeCreatedIsFatal) {
    test::TempDir home;
    test::write_file(home / "blocker", "a file where a folder should be");
    // The variables are set through env, for the child alone. A folder cannot be made below a
    // plain file, which gives "Not a directory".
    const auto r = test::run_cmd({"env", "HOME=" + home.path().string(), "XDG_DATA_HOME=" + (home / "blocker").string(),
                                  VORN_BINARY, "--headless"});
    EXPECT_EQ(r.exit_code, 101);
    EXPECT_NE(r.err.find("PANIC at "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" on thread 'main': Failed to initialize session manager: StaleSession(\"Failed to create "
                         "data dir: Not a directory\")"),
              std::string::npos)
        << r.err;
}

TEST(StartUp, BadCommandLineIsAUsageError) {
    const auto r = test::run_cmd({VORN_BINARY, "--frobnicate"});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.err.find("usage: vorn"), std::string::npos);
    // A port that is not wholly a number is refused, never read as another port.
    for (const char* port : {"abc", "80x", "", "65536", "-1"}) {
        // 65536 is one past the largest port and would wrap to 0 in 16 bits.
        const auto p = test::run_cmd({VORN_BINARY, "--headless", "--port", port});
        EXPECT_EQ(p.exit_code, 2) << port;
        // For the empty port only the fixed words are compared.
        EXPECT_NE(p.err.find(std::string("vorn: invalid port ") + port), std::string::npos) << port;
    }
}

}  // namespace
}  // namespace vorn
