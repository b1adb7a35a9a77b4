#pragma once
// Small facts about a repository that many operations need first: which remote to talk
// to, which branch is the main line, which files are in conflict, and whether a text is
// an acceptable commit hash.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/runtime.hpp"
#include "error/app_error.hpp"
#include "wsl/path.hpp"

namespace vorn {

// An unmerged entry as git's short status names it: UU both modified, DU deleted by us, UD
// deleted by them, AA both added, AU added by us, UA added by them, DD both deleted.
enum class ConflictType { BothModified, DeletedByUs, DeletedByThem, AddedByBoth, AddedByUs, AddedByThem, BothDeleted };
std::string_view conflict_type_name(ConflictType t);

struct ConflictInfo {
    std::string file_path;
    ConflictType conflict_type = ConflictType::BothModified;
    bool operator==(const ConflictInfo&) const = default;
};

// "origin" when listed, else the first remote; NoRemote when there is none.
Task<AppResult<std::string>> default_remote(Runtime& rt, std::filesystem::path repo);
// Never fails; "main" when nothing better is known.
Task<std::string> default_branch(Runtime& rt, std::filesystem::path repo);
// The same with the remote fixed to "origin", through the WSL-aware runner.
Task<std::string> detect_default_branch(Runtime& rt, std::filesystem::path repo, std::optional<WslPath> wsl);
// Never fails; a git failure gives an empty list.
Task<std::vector<ConflictInfo>> list_conflicts(Runtime& rt, std::filesystem::path repo);
// Conflict entries of `git status --porcelain` output, plain or -z (NUL-separated, names
// as git wrote them, not trimmed).
std::vector<ConflictInfo> parse_conflicts(std::string_view porcelain);
AppResult<Unit> validate_commit_hash(std::string_view text);

}  // namespace vorn
