#pragma once
// Where the workspace stands against its remote: remote branches, ahead/behind counts, the
// commits on either side of a comparison, and the files and diff of one commit.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/emitter.hpp"
#include "base/runtime.hpp"
#include "error/app_error.hpp"
#include "worktree/diff.hpp"

namespace vorn {

struct BranchStatus {
    std::uint32_t ahead = 0;
    std::uint32_t behind = 0;
    std::string local_branch;
    std::optional<std::string> remote_branch;
    bool has_remote = false;
};

struct CommitInfo {
    std::string hash;
    std::string short_hash;
    std::string message;
    std::string body;
    std::string author;
    std::int64_t timestamp = 0;
    bool operator==(const CommitInfo&) const = default;
};

struct BranchCommits {
    std::vector<CommitInfo> ahead;
    std::vector<CommitInfo> behind;
};

Json to_json(const BranchStatus& s);
Json to_json(const CommitInfo& c);
Json to_json(const BranchCommits& c);

namespace history {

// Per commit, with "log -z": hash, short hash, subject, author, committer time and body,
// separated by NUL, records too. Commit text cannot hold a NUL, so no subject or body can
// split or add a record.
inline constexpr std::string_view kLogFormat = "%H%x00%h%x00%s%x00%an%x00%ct%x00%b";

// Reads groups of six fields; stops at a group whose hash is not a full hexadecimal one.
std::vector<CommitInfo> parse_history(std::string_view text);
// "remote/branch" lines to sorted, unique branch names; HEAD lines and names without a
// remote part are dropped.
std::vector<std::string> parse_remote_branches(std::string_view text);
// "ahead<TAB>behind"; a missing or non-numeric part is 0.
std::pair<std::uint32_t, std::uint32_t> parse_left_right(std::string_view text);
// From "diff-tree -z --numstat" and "-z --name-status" outputs: numstat order, status from
// the name-status list (Modified when absent), committed true. A rename carries its new name.
std::vector<FileChange> parse_commit_files(std::string_view numstat_z, std::string_view name_status_z);

Task<AppResult<std::vector<std::string>>> remote_branches(Runtime& rt, std::filesystem::path repo);
Task<AppResult<BranchStatus>> branch_status(Runtime& rt, std::filesystem::path repo);
// `target` is checked with validate_branch_name; none: the default branch.
Task<AppResult<BranchCommits>> branch_commits(Runtime& rt, std::filesystem::path repo,
                                              std::optional<std::string> target);
Task<AppResult<std::vector<FileChange>>> commit_files(Runtime& rt, std::filesystem::path repo, std::string hash);
Task<AppResult<std::string>> commit_file_diff(Runtime& rt, std::filesystem::path repo, std::string hash,
                                              std::string path);

}  // namespace history
}  // namespace vorn
