/*
 * Pins down how split_shell_words breaks text into words: a table of inputs that split, then
 * inputs that must give no value. Empty input splits fine into zero words, unlike a failure.
 */
#include <gtest/gtest.h>

#include "base/shell_words.hpp"

namespace vorn {
namespace {

using Words = std::vector<std::string>;

TEST(ShellWords, SplitsLikeAPosixShell) {
    struct Case {
        const char* in;
        Words out;
    };
    const Case cases[] = {
        {"", {}},
        {"   \t\n ", {}},
        {"--model opus", {"--model", "opus"}},
        {"a  b\tc\nd", {"a", "b", "c", "d"}},
        {"'a b' c", {"a b", "c"}},
        {"\"a b\" c", {"a b", "c"}},
        {"a'b c'd", {"ab cd"}},
        {"''", {""}},
        {"a\\ b", {"a b"}},
        {"a\\\nb", {"ab"}},
        {"\\\nb", {"b"}},
        {"\"x\\\"y\"", {"x\"y"}},
        {"\"\\$HOME \\` \\\\\"", {"$HOME ` \\"}},
        {"\"a\\nb\"", {"a\\nb"}},  // other escapes stay as written inside double quotes
        {"\"a\\\nb\"", {"ab"}},
        {"'a\\b'", {"a\\b"}},
        {"--flag # trailing comment", {"--flag"}},
        {"# only a comment", {}},
        {"a#b", {"a#b"}},
        {"a #c\nb", {"a", "b"}},
        {"x\ry", {"x\ry"}},                  // carriage return is ordinary
        {"$HOME ~ *", {"$HOME", "~", "*"}},  // no expansion
    };
    for (const auto& c : cases) {
        auto got = split_shell_words(c.in);
        // Stops here on a failed split, since the next line dereferences the result.
        ASSERT_TRUE(got.has_value()) << c.in;
        EXPECT_EQ(*got, c.out) << c.in;
    }
}

TEST(ShellWords, FailsOnUnterminatedQuotesAndTrailingBackslash) {
    // Each input ends with a quote still open or a backslash with nothing after it. In the last,
    // the escaped quote is text, so the opening one stays unclosed.
    for (const char* in : {"'abc", "\"abc", "abc\\", "\\", "\"a\\", "a 'b", "\"a\\\""}) {
        EXPECT_FALSE(split_shell_words(in).has_value()) << in;
    }
}

}  // namespace
}  // namespace vorn
