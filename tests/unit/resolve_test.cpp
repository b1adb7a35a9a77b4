/*
 * Pins how resolve_in_worktree turns a path relative to /w/tree into an absolute one by text
 * alone. One table pairs inputs with the exact path they must yield; the other pairs refused
 * inputs with the exact error text. Each row goes through the same call, so a new rule needs only
 * a new row.
 */
#include <gtest/gtest.h>

#include <string>

#include "files/resolve.hpp"

namespace vorn {
namespace {

TEST(ResolveInWorktree, JoinsLexically) {
    struct Case {
        const char* rel;
        const char* expected;
    };
    const Case cases[] = {
        {"src/main.cpp", "/w/tree/src/main.cpp"},
        {"./src/./main.cpp", "/w/tree/src/main.cpp"},
        {"src//main.cpp", "/w/tree/src/main.cpp"},
        {"src/../docs/a.md", "/w/tree/docs/a.md"},
        {"a/b/../../c", "/w/tree/c"},
        {".", "/w/tree"},
        {"src/", "/w/tree/src"},
        {"..foo/bar..", "/w/tree/..foo/bar.."},        // dots inside names are names
        {"sub\\..\\x", "/w/tree/sub\\..\\x"},          // "\" is an ordinary character here
        {"does/not/exist", "/w/tree/does/not/exist"},  // the disk is not consulted
    };
    for (const auto& c : cases) {
        auto r = resolve_in_worktree("/w/tree", c.rel);
        // Stops the test on a failed result, because the next line reads its value.
        ASSERT_TRUE(r.ok()) << c.rel << ": " << r.error().to_string();
        EXPECT_EQ(r->string(), c.expected) << c.rel;
    }
}

TEST(ResolveInWorktree, RefusesEscapes) {
    struct Case {
        std::string rel;
        std::string text;
    };
    // What counts is the depth at each step, not the final one: a/../../x goes 1, 0, -1 and is
    // refused, while a/b/../../c above goes 1, 2, 1, 0, 1 and passes.
    const Case cases[] = {
        {"", "empty path"},
        {"/etc/passwd", "absolute path: /etc/passwd"},
        {"/", "absolute path: /"},
        {"..", "escape via ..: .."},
        {"../sibling/x", "escape via ..: ../sibling/x"},
        {"a/../../x", "escape via ..: a/../../x"},
        {"./..", "escape via ..: ./.."},
    };
    for (const auto& c : cases) {
        auto r = resolve_in_worktree("/w/tree", c.rel);
        ASSERT_FALSE(r.ok()) << c.rel;
        EXPECT_EQ(r.error().kind(), ErrorKind::PathEscape) << c.rel;
        EXPECT_EQ(r.error().text(), c.text) << c.rel;
        EXPECT_EQ(r.error().to_string(), "Path escapes worktree: " + c.text) << c.rel;
    }
}

}  // namespace
}  // namespace vorn
