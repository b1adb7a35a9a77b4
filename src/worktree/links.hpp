#pragma once
// Putting one file or folder of the workspace into an agent worktree as a link (or a copy
// where the file system refuses links), the path checks every caller applies to relative
// paths from users, manifests and error messages, and the per-worktree link state file.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/result.hpp"

namespace vorn {

enum class LinkMode { Symlink, Copy };

// "symlink" / "copy", as stored.
std::string_view link_mode_text(LinkMode mode);
// "Symlink" / "Copy", as logged.
std::string_view link_mode_debug(LinkMode mode);
// "unknown LinkMode: {}" for any other text.
Result<LinkMode, std::string> parse_link_mode(std::string_view text);

struct TrackedLink {
    std::string rel_path;  // as the caller gave it
    LinkMode mode = LinkMode::Symlink;
    bool operator==(const TrackedLink&) const = default;
};

// Keyed by the relative path with "\" read as "/", in byte order.
using TrackedLinks = std::map<std::string, TrackedLink>;

// "\" read as "/", and without trailing separators: "public/tiles/" names "public/tiles".
std::string normalize_rel_path(std::string_view rel);
// The folder itself for "a/b/" (whose file name is empty): "a/b". Other paths unchanged.
std::filesystem::path without_trailing_separator(std::filesystem::path p);

// Links `dest` to `source` (a symbolic link); copies instead only when the file system
// refuses links. An existing `dest` entry (even a dangling link) is an error, never
// followed or replaced. Callers create the parent folder.
Result<LinkMode, std::error_code> link_file(const std::filesystem::path& source, const std::filesystem::path& dest);
// A symbolic link to a folder at `dest`.
std::error_code create_junction(const std::filesystem::path& source, const std::filesystem::path& dest);
// The `size` bytes of the regular file `in` written at the same offsets of `out`, in
// bounded memory at the speed of a plain copy: the kernel copies where it can, holes stay
// holes, and `out` ends up exactly `size` bytes long.
std::error_code copy_contents(int in, int out, std::uint64_t size);
// A copy of a file at `dest`, made with an exclusive, no-follow create (so a link planted
// at `dest` is never written through).
std::error_code copy_file_exclusive(const std::filesystem::path& source, const std::filesystem::path& dest);

// False for empty, absolute ("/", "\"), any ".." component (split on both separators), or
// a drive-letter prefix ("C:").
bool is_safe_rel_path(std::string_view rel);
// True when `candidate` (or, when it does not exist, its nearest existing ancestor)
// resolves inside `root`, links resolved, compared component by component.
bool is_within(const std::filesystem::path& root, const std::filesystem::path& candidate);
// True when an entry exists at `p` (a dangling link counts).
bool entry_exists(const std::filesystem::path& p);
// True when `p` is a folder, or a link to one.
bool is_dir_followed(const std::filesystem::path& p);
// "a/b/" and "a/b" name one entry.
std::string trim_trailing_slashes(std::string s);

std::filesystem::path worktree_state_path(const std::filesystem::path& worktree);
// Empty on a missing, unreadable or malformed file.
TrackedLinks load_worktree_state(const std::filesystem::path& worktree);
// Best effort; never writes outside the worktree.
void save_worktree_state(const std::filesystem::path& worktree, const TrackedLinks& links);
// Reads, changes and saves the state as one step under the state file's lock, so changes
// made at the same time (links installed side by side) never lose one another.
void update_worktree_state(const std::filesystem::path& worktree, const std::function<void(TrackedLinks&)>& change);
// The rel_path of every "symlink" entry, "/"-separated, in file order.
Result<std::vector<std::string>, std::string> tracked_symlink_paths(const std::filesystem::path& worktree);

// JSON parsing that refuses a key given twice in one object ("duplicate field `{}`").
Result<nlohmann::json, std::string> parse_json_strict(std::string_view text);
// The parser's message for text that is not JSON.
std::string json_error_text(std::string_view text);
// Whole file as bytes: only a regular file (links followed), refused when larger than `limit`
// (ReadRefusal::TooLarge) and, without blocking, when a device or FIFO (ReadRefusal::NotRegular).
inline constexpr std::uint64_t kProgramFileLimit = 256ull << 20;
// The link state and manifests a worktree carries: small JSON, written by the program or the
// repository's authors.
inline constexpr std::uint64_t kLinkStateLimit = 4ull << 20;
// Instruction files (AGENTS.md, CLAUDE.md and the like) are read by agents whole: one past
// this size gets no isolation block and is left as git shows it.
inline constexpr std::uint64_t kInstructionFileLimit = 4ull << 20;
Result<std::string, std::error_code> read_file_bytes(const std::filesystem::path& p,
                                                     std::uint64_t limit = kProgramFileLimit);

}  // namespace vorn
