#pragma once
// Keeping the instruction files this program writes out of git's view in an agent's
// worktree, so that the agent's own `git add -A && git commit` never takes them, while the
// user's checkout of the same repository shows what it showed before.
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "base/runtime.hpp"

namespace vorn {

// The exclude file's name in the worktree's own git folder (removed with the worktree).
inline constexpr std::string_view kIsolationExcludeFile = "vorn-exclude";
// The attributes file there that gives tracked instruction files holding our block the
// clean filter below (read through this worktree's own core.attributesFile).
inline constexpr std::string_view kIsolationAttributesFile = "vorn-attributes";
inline constexpr std::string_view kIsolationFilter = "vorn-isolation";
// In the shared git folder while extensions.worktreeConfig is on because this program turned it on.
inline constexpr std::string_view kWorktreeConfigMarker = "vorn-worktree-config";
// The filter's command: the file without our marked block, as the agent left the rest.
std::string isolation_clean_command();
// The tracked files flagged skip-worktree here, a line each, in the same folder: git no
// longer reports their deletion, so the change list looks for that itself.
inline constexpr std::string_view kIsolationHiddenFile = "vorn-hidden";

// The paths of that record in the given git folder; empty when there is none.
std::set<std::string> read_isolation_record(const std::filesystem::path& git_dir);

// Untracked files: listed in an exclude file of this worktree's own git folder (the user's
// own excludes are carried into it), which git reads as core.excludesFile in the programs
// started in the worktree (see add_isolation_excludes_env). Tracked files that carry the
// marked block: a clean filter of this worktree alone (its own core.attributesFile, the
// user's attributes carried into it, set in its per-worktree configuration, which is taken
// out again with the last worktree that needs it) takes the block out of what git reads, so
// the agent's own git status, diff and commit see its edits of the file and never the block.
// Where the filter cannot apply, and for settings merged into a tracked JSON file: flagged
// skip-worktree in this worktree's index, which the user's checkout does not share. Failures
// are logged: the files are still written, only visible to git.
Task<void> hide_isolation_files(Runtime& rt, std::filesystem::path worktree, std::vector<std::string> rel_paths);

// When `folder` is a worktree with such an exclude file, adds to `env` ("NAME=value" entries)
// the GIT_CONFIG_COUNT/KEY/VALUE entries that make every git started there read it as
// core.excludesFile, after any the environment already gives.
void add_isolation_excludes_env(std::vector<std::string>& env, const std::filesystem::path& folder);

// This program turns on extensions.worktreeConfig in the repository's own configuration for its
// worktrees' settings (and notes that it did), as earlier versions did without a note. Once no
// worktree of the repository (the main one included) has a configuration file of its own, the
// setting is taken out again: when this program turned it on (the note) or the removed worktree
// was one of an earlier version (`earlier_version`). `common` is the repository's shared git
// folder. Failures are logged.
Task<void> drop_unused_worktree_config(Runtime& rt, std::filesystem::path common, bool earlier_version);

}  // namespace vorn
