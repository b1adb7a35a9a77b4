#pragma once
// Changing one worktree's asset links after it exists: linking one more workspace path
// (and remembering it in the local manifest) and turning a linked file into a private copy.
#include <filesystem>
#include <string>

#include "base/result.hpp"
#include "worktree/asset_links.hpp"

namespace vorn {

// The manifest in its written layout: version, links (path, mode, kind when set),
// excludeHeuristic, includeHeuristic; two-space indent.
std::string manifest_text(const Manifest& m);

// Links workspace/rel into the worktree (a folder link when `is_dir`), records it in the
// link state and the workspace's local manifest; the answer is the mode used.
Result<LinkMode, std::string> install_asset_link(const std::filesystem::path& worktree,
                                                 const std::filesystem::path& workspace, const std::string& rel,
                                                 bool is_dir);

// Replaces a tracked file link of the worktree by a copy of its content. The copy is
// written beside the link and renamed over it, so nothing is ever written through the link.
Result<Unit, std::string> convert_link_to_copy(const std::filesystem::path& worktree, const std::string& rel);

}  // namespace vorn
