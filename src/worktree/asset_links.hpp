#pragma once
// Which untracked assets and secret files of the workspace an agent worktree should see:
// two optional manifests, a heuristic scan and two preferences decide; the chosen paths
// are linked with the primitives of links.hpp and recorded in the link state.
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "worktree/links.hpp"

namespace vorn {

enum class ManifestKind { Secret, Normal };

struct ManifestLink {
    std::string path;  // relative to the workspace root; a trailing "/" marks a folder
    LinkMode mode = LinkMode::Symlink;
    std::optional<ManifestKind> kind;
    bool operator==(const ManifestLink&) const = default;
};

struct Manifest {
    std::uint32_t version = 1;
    std::vector<ManifestLink> links;
    std::vector<std::string> exclude_heuristic;
    std::vector<std::string> include_heuristic;
};

extern const std::array<std::string_view, 7> ASSET_DIRS;
extern const std::array<std::string_view, 19> ASSET_EXTENSIONS;
extern const std::array<std::string_view, 19> SKIP_DIR_NAMES;
extern const std::array<std::string_view, 5> SECRET_FILE_NAMES;

inline constexpr std::string_view kMainManifest = ".vorn/worktree-links.json";
inline constexpr std::string_view kLocalManifest = ".vorn/worktree-links.local.json";

Result<Manifest, std::string> parse_manifest(std::string_view bytes);
// Nothing for a missing file (silently) or a malformed one (one warning).
std::optional<Manifest> load_manifest(const std::filesystem::path& file);
Manifest combine_manifests(std::optional<Manifest> main, std::optional<Manifest> local);

// Both "/"-separated; "**" spans any number of segments, "*" one (partial "*" once).
bool glob_match(std::string_view pattern, std::string_view path);
bool matches_any(const std::vector<std::string>& patterns, std::string_view path);

void scan_asset_files(const std::filesystem::path& root, const std::string& rel_dir, int depth,
                      std::vector<std::string>& out);
void scan_include_pattern(const std::filesystem::path& root, const std::string& rel_dir, int depth,
                          std::string_view pattern, std::vector<std::string>& out);

// Runs when the preference shareAssetLinks is on; never fails the caller.
void apply_asset_links(const std::filesystem::path& workspace, const std::filesystem::path& worktree);
// Removes exactly the recorded links and copies (only links and regular files, only
// inside the worktree), then the state file.
void remove_tracked_links(const std::filesystem::path& worktree);

}  // namespace vorn
