#pragma once
// Small helpers shared by the merge, commit and push/pull routines: git calls written as
// plain argument lists (built outside any co_await expression), literal pathspecs and
// checks on names that come from outside.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "git_ops/git.hpp"
#include "git_ops/git_values.hpp"

namespace vorn::gitx {

template <class... A>
Task<AppResult<std::string>> git(Runtime& rt, const std::filesystem::path& dir, A&&... a) {
    GitArgs args{std::string(std::forward<A>(a))...};
    return run_git(rt, dir, std::move(args));
}

template <class... A>
Task<AppResult<GitOutput>> git_out(Runtime& rt, const std::filesystem::path& dir, A&&... a) {
    GitArgs args{std::string(std::forward<A>(a))...};
    return run_git_output(rt, dir, std::move(args));
}

// A path given by the interface, matched as itself: no glob or magic of git's pathspecs.
inline std::string literal(std::string_view path) { return ":(literal)" + std::string(path); }

inline void append_literal_paths(GitArgs& args, const std::vector<std::string>& paths) {
    for (const auto& p : paths) args.push_back(literal(p));
}

// A name that git would read as an option, or that cannot be a ref, is refused before use.
bool plausible_ref_name(std::string_view name);

// The git operation left in progress in the repository (or worktree), as "a merge",
// "a rebase", "a cherry-pick", "a revert", "a bisect", "a squash merge" or "an unresolved
// merge" (conflicted entries without any of them); nothing when there is none.
Task<std::optional<std::string>> operation_in_progress(Runtime& rt, std::filesystem::path repo);
// "Cannot {action}: {folder} has {operation} in progress; finish or abort it first", or nothing.
Task<std::optional<std::string>> busy_refusal(Runtime& rt, std::filesystem::path repo, std::string action);

// Lines of a text, without empty trailing ones.
std::vector<std::string> split_lines(std::string_view text);

// Output of a git call that counts as empty when git failed.
std::string stdout_or_empty(const AppResult<GitOutput>& r);

}  // namespace vorn::gitx
