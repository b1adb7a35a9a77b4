/*
 * Table-driven checks of how a Windows-style WSL share path is recognised and split into a
 * distribution name and a Linux path. Rows go through is_wsl_path for the prefix alone, then
 * through parse_wsl_path, which either yields both parts or an InvalidPath error. Each parse row
 * is also given to wsl_path_of, which must agree on success and return nullopt where the parser
 * reports an error.
 */
#include <gtest/gtest.h>

#include <string>

#include "wsl/path.hpp"

namespace vorn {
namespace {

TEST(WslPath, IsWslPath) {
    struct Case {
        const char* path;
        bool expected;
    };
    // The prefix matches in either letter case and with either slash, but needs the dollar sign or
    // the localhost form, and must start the string.
    const Case cases[] = {
        {R"(\\WSL$\Ubuntu)", true},
        {R"(\\wsl$\Ubuntu\home)", true},
        {R"(\\Wsl.LocalHost\Ubuntu\x)", true},
        {"//wsl.localhost/Ubuntu/x", true},
        {R"(/\wsl$/x)", true},  // mixed separators
        {R"(\\wsl$\)", true},   // no further check
        {R"(\\wsl\Ubuntu\x)", false},
        {R"(C:\wsl$\x)", false},
        {R"(\\server\wsl$\x)", false},
        {R"(\\wsl$)", false},  // the prefix includes the separator after it
        {"/home/me/repo", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_wsl_path(c.path), c.expected) << c.path;
}

TEST(WslPath, ParseAccepts) {
    struct Case {
        const char* path;
        const char* distro;
        const char* linux_path;
    };
    // Each separator after the distribution becomes one slash and runs are not collapsed, so \x\\y
    // gives /x//y. A lone trailing separator gives the root.
    const Case cases[] = {
        {R"(\\wsl$\Ubuntu\home\me)", "Ubuntu", "/home/me"},
        {R"(\\WSL.LOCALHOST\Debian\)", "Debian", "/"},
        {R"(\\wsl.localhost\Ubuntu\)", "Ubuntu", "/"},
        {"//wsl$/Ubuntu/srv/app", "Ubuntu", "/srv/app"},
        {R"(\\wsl$\Ubuntu-22.04\home\Me\Src)", "Ubuntu-22.04", "/home/Me/Src"},  // case kept after the prefix
        {R"(\\wsl$\Ubuntu_22.04\x\\y)", "Ubuntu_22.04", "/x//y"},
        {"\\\\wsl$\\Ubunt\xC3\xBC\\home", "Ubunt\xC3\xBC", "/home"},  // Unicode letters count
        {"\\\\wsl$\\Arch\xD9\xA3\\home", "Arch\xD9\xA3", "/home"},    // so do non-ASCII digits
    };
    for (const auto& c : cases) {
        auto parsed = parse_wsl_path(c.path);
        // The assertion stops the test before the dereference below, and error() is evaluated only
        // on failure.
        ASSERT_TRUE(parsed.ok()) << c.path << ": " << parsed.error().to_string();
        EXPECT_EQ(*parsed, (WslPath{c.distro, c.linux_path})) << c.path;
        EXPECT_EQ(wsl_path_of(c.path), (WslPath{c.distro, c.linux_path})) << c.path;
    }
}

TEST(WslPath, ParseRejectsWithTheExactTexts) {
    struct Case {
        // Being std::string lets the expected to_string() value be built with + from a literal.
        std::string path;
        std::string message;
    };
    // An empty name arises when a second separator directly follows the prefix. In the last row
    // the invalid byte FF is reported as EF BF BD, the UTF-8 replacement character.
    const Case cases[] = {
        {"/home/me", "Not a WSL path: /home/me"},
        {R"(C:\wsl$\x)", R"(Not a WSL path: C:\wsl$\x)"},
        {R"(\\wsl$\Ubuntu)", R"(WSL path has no directory after distro name: \\wsl$\Ubuntu)"},
        // The whole path is named as it was given, before "/" became "\".
        {"//wsl$/Ubuntu", "WSL path has no directory after distro name: //wsl$/Ubuntu"},
        {R"(\\wsl$\\home)", R"(WSL path has empty distro name: \\wsl$\\home)"},
        // Only the distribution is named.
        {R"(\\wsl$\Ubuntu 22.04\home)", "WSL distro name contains invalid characters: Ubuntu 22.04"},
        {R"(\\wsl.localhost\a:b\home)", "WSL distro name contains invalid characters: a:b"},
        {"\\\\wsl$\\bad\xFF\\home", "WSL distro name contains invalid characters: bad\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_wsl_path(c.path);
        ASSERT_FALSE(parsed.ok()) << c.path;
        EXPECT_EQ(parsed.error().kind(), ErrorKind::InvalidPath) << c.path;
        // text() carries the bare message, while to_string() puts the label of the error kind
        // before it.
        EXPECT_EQ(parsed.error().text(), c.message) << c.path;
        EXPECT_EQ(parsed.error().to_string(), "Invalid path: " + c.message) << c.path;
        EXPECT_EQ(wsl_path_of(c.path), std::nullopt) << c.path;
    }
}

}  // namespace
}  // namespace vorn
