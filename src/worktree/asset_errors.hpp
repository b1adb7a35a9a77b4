#pragma once
// Finds the files that a failed run in a worktree reports as missing and that exist in the
// workspace, so the interface can offer to link them in.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/emitter.hpp"

namespace vorn {

struct MissingFileHit {
    std::string rel_path;    // as the error named it, relative to the worktree
    std::string source_rel;  // where it lies in the workspace
    std::string source_abs;
    std::string from_pattern;
    bool is_dir = false;
};

Json missing_file_hit_json(const MissingFileHit& hit);

// Never fails: anything that cannot be resolved just gives no answer.
std::vector<MissingFileHit> match_asset_errors(std::string_view error_output, const std::filesystem::path& worktree,
                                               const std::filesystem::path& source);

// The first entry named `name` below `root` (at most seven levels deep, skipping the usual
// build and dependency folders), as a "/"-separated path relative to `root`. Gives up
// after 500 ms.
std::optional<std::string> find_by_file_name(const std::filesystem::path& root, std::string_view name);

}  // namespace vorn
