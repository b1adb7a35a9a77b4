/*
 * Calls three commands by name with JSON arguments, the extra-argument check, the clipboard image
 * save and the temporary file cleanup, and checks the JSON value or the error text that comes
 * back. The save and cleanup tests work on the real temporary directory, and the paths answered by
 * a save are what the cleanup is then handed. Each test makes its own fixture.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/core_fixture.hpp"

namespace vorn {
namespace {
namespace fs = std::filesystem;

TEST(ValidateExtraArgs, AnswersNullOrAMessage) {
    test::CoreFixture f;
    // One byte over the limit: 8192 bytes are still accepted, 8193 are refused, and the message
    // quotes the actual size.
    const std::string too_long(8193, 'a');
    struct Case {
        std::string input;
        Json expected;
    };
    // A rejected string is still a successful call. The value carries the verdict: null means
    // accepted, a string is the message to show.
    const Case cases[] = {
        {"", nullptr},
        {std::string(8192, 'a'), nullptr},
        {too_long,
         "Extra args exceed 8KB limit (8193 bytes). Trim the args field — Windows caps argv at ~32KB total and we keep "
         "a safety margin."},
        {"--model \"opus",
         "Couldn’t parse args: unclosed quote or trailing backslash. Check that every quote is "
         "balanced and that backslashes don’t escape end-of-input."},
        {"--x 'a b' # note", nullptr},
        {"--x \\",
         "Couldn’t parse args: unclosed quote or trailing backslash. Check that every quote is balanced and "
         "that backslashes don’t escape end-of-input."},
    };
    for (const auto& c : cases) {
        auto r = f.call("validate_extra_args", Json{{"input", c.input}});
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r.value(), c.expected) << c.input.substr(0, 40);
    }
}

TEST(ClipboardImage, EmptyDataIsRefused) {
    test::CoreFixture f;
    auto r = f.call("save_clipboard_image", Json{{"data", Json::array()}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "No image data provided");
}

TEST(ClipboardImage, EachCallWritesANewPrivateFileThatCleanupRemoves) {
    test::CoreFixture f;
    // The zero and the 255 check that the data is handled as raw bytes, not as text that ends at
    // the first zero.
    const Json data = Json::array({137, 80, 78, 71, 0, 255});
    auto a = f.call("save_clipboard_image", Json{{"data", data}});
    auto b = f.call("save_clipboard_image", Json{{"data", data}});
    ASSERT_TRUE(a.ok());
    ASSERT_TRUE(b.ok());
    const fs::path pa = a.value().get<std::string>(), pb = b.value().get<std::string>();
    EXPECT_NE(pa, pb);
    EXPECT_EQ(pa.parent_path(), fs::temp_directory_path());
    // The explicit length of 6 keeps the embedded zero; without it the expected string would end
    // after four bytes.
    EXPECT_EQ(test::read_file(pa), std::string("\x89PNG\0\xff", 6));
    struct stat st {};
    ASSERT_EQ(stat(pa.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A well-formed name with no file behind it sits between the two real ones, so the cleanup has
    // to pass over it and still reach pb.
    const std::string missing = (fs::temp_directory_path() / "vorn-00000000-0000-4000-8000-000000000000.png").string();
    auto r = f.call("cleanup_temp_files", Json{{"paths", Json::array({pa.string(), missing, pb.string()})}});
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r.value().is_null());
    EXPECT_FALSE(fs::exists(pa));
    EXPECT_FALSE(fs::exists(pb));
}

TEST(CleanupTempFiles, LeavesEverythingElseAlone) {
    test::CoreFixture f;
    test::TempDir dir;
    const fs::path mine = dir / "notes.txt";
    test::write_file(mine, "keep");
    // A name of our shape, but outside the temporary folder.
    const fs::path lookalike = dir / "vorn-12345678-1234-4123-8123-123456789abc.png";
    test::write_file(lookalike, "keep");
    // In the temporary folder and with the right prefix and extension, but without the long
    // hexadecimal part, so the place alone does not qualify a file for removal.
    const fs::path tmp_other = fs::temp_directory_path() / "vorn-test-not-ours.png";
    test::write_file(tmp_other, "keep");
    auto r =
        f.call("cleanup_temp_files",
               Json{{"paths", Json::array({mine.string(), lookalike.string(), tmp_other.string(), "/etc/passwd"})}});
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(fs::exists(mine));
    EXPECT_TRUE(fs::exists(lookalike));
    EXPECT_TRUE(fs::exists(tmp_other));
    // This file lies outside dir, so the test removes it by hand.
    fs::remove(tmp_other);
}

}  // namespace
}  // namespace vorn
