#pragma once
// Sharing the workspace's installed dependency folders (node_modules, target, ...) into a
// new worktree as folder links, only while the files that describe them are identical.
#include <array>
#include <filesystem>
#include <string_view>

namespace vorn {

struct DepLinkRow {
    std::string_view ecosystem;
    std::string_view folder;
    std::array<std::string_view, 4> markers;  // empty entries unused
};

extern const std::array<DepLinkRow, 6> DEP_LINK_TABLE;

// Every problem is logged; nothing fails the caller.
void apply_dep_links(const std::filesystem::path& workspace, const std::filesystem::path& worktree);
// Removes only entries that are links, never a real folder, never outside the worktree.
void remove_dep_links(const std::filesystem::path& worktree);

}  // namespace vorn
