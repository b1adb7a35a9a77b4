/*
 * Pins down which plugin commands the page may call: the size of the grant table for each plugin,
 * exact matching of command and window names, and the URLs the opener accepts. The table is
 * compared by counts and a few samples, not name by name, so swapping one grant for another within
 * a plugin can go unnoticed here.
 */
#include <gtest/gtest.h>

#include <map>

#include "host/grants.hpp"

namespace vorn::grants {
namespace {

TEST(Grants, TableCountsPerPlugin) {
    std::map<std::string, int> per_plugin;
    for (auto name : allowed_commands()) {
        ASSERT_TRUE(is_plugin_command(name));
        // Skips the 7 characters of "plugin:" and stops at the bar: in "plugin:window|close" the
        // bar is at 13, so 6 characters, "window", remain.
        per_plugin[std::string(name.substr(7, name.find('|') - 7))]++;
    }
    // These add up to the 131 checked below, so a new grant changes both numbers.
    const std::map<std::string, int> expected = {
        {"app", 7},           {"clipboard", 2}, {"dialog", 5},  {"event", 4},   {"image", 5},   {"menu", 22},
        {"notification", 16}, {"opener", 3},    {"os", 7},      {"path", 8},    {"process", 2}, {"resources", 1},
        {"tray", 11},         {"updater", 4},   {"webview", 4}, {"window", 30},
    };
    EXPECT_EQ(per_plugin, expected);
    // The desktop grants and the two of the terminals' clipboard.
    EXPECT_EQ(allowed_commands().size(), 131u);
}

TEST(Grants, OnlyGrantedNamesFromTheMainWindow) {
    struct Case {
        const char* name;
        const char* window;
        bool allowed;
    };
    // Matching is exact: a capital letter or a trailing blank is enough for refusal.
    const Case cases[] = {
        {"plugin:window|start_dragging", "main", true},
        {"plugin:window|toggle_maximize", "main", true},
        {"plugin:window|minimize", "main", true},
        {"plugin:window|close", "main", true},
        {"plugin:window|maximize", "main", false},
        {"plugin:window|set_size", "main", false},
        {"plugin:os|hostname", "main", false},
        {"plugin:opener|open_url", "main", true},
        {"plugin:opener|open_url", "other", false},
        {"plugin:Window|close", "main", false},
        {"plugin:window|close ", "main", false},
        {"get_agents", "main", false},  // own commands are not in this table at all
    };
    for (const auto& c : cases) EXPECT_EQ(is_allowed(c.name, c.window), c.allowed) << c.name << " " << c.window;
    EXPECT_EQ(not_allowed_text("plugin:os|hostname"), "Command plugin:os|hostname not allowed by ACL");
    EXPECT_FALSE(is_plugin_command("get_agents"));
}

TEST(Grants, OpenerUrlScope) {
    for (const char* ok : {"https://example.com/x?y", "http://localhost:5173/", "mailto:a@b.c", "tel:+123"})
        EXPECT_TRUE(opener_url_allowed(ok)) << ok;
    // The last one has an accepted scheme but a single slash.
    for (const char* no : {"file:///etc/passwd", "javascript:alert(1)", "ftp://x", "vorn://localhost/", "", "https:/x"})
        EXPECT_FALSE(opener_url_allowed(no)) << no;
}

}  // namespace
}  // namespace vorn::grants
