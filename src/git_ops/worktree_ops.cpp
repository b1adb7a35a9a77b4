#include "git_ops/worktree_ops.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "git_ops/merge_support.hpp"
#include "base/text.hpp"
#include "worktree/changes.hpp"
#include "worktree/isolation_content.hpp"

namespace vorn {

namespace fs = std::filesystem;
using gitx::git;
using gitx::git_out;

namespace {

std::uint32_t stat_file_count(const std::string& stat) {
    const auto lines = gitx::split_lines(stat);
    return lines.empty() ? 0 : static_cast<std::uint32_t>(lines.size() - 1);
}

GitArgs with_paths(GitArgs args, const std::vector<std::string>& paths) {
    args.push_back("--");
    gitx::append_literal_paths(args, paths);
    return args;
}

Task<bool> exists_at(Runtime& rt, const fs::path& repo, const std::string& rev, const std::string& path) {
    auto r = co_await git_out(rt, repo, "cat-file", "-e", rev + ":" + path);
    co_return r.ok() && r->success;
}

}  // namespace

// CO_TRY for routines that answer texts: an AppError becomes its display text.
#define CO_TRY_TEXT(decl, expr)                                                       \
    auto VORN_CAT(try_r_, __LINE__) = (expr);                                          \
    if (!VORN_CAT(try_r_, __LINE__).ok())                                              \
        co_return ::vorn::err_text(VORN_CAT(try_r_, __LINE__).error().to_string());   \
    decl = std::move(VORN_CAT(try_r_, __LINE__)).value()

Json commit_result_to_json(const CommitResult& r) {
    Json j = Json::object();
    j["hash"] = r.hash;
    j["message"] = r.message;
    j["files_changed"] = r.files_changed;
    return j;
}

std::string generated_commit_message(const std::string& cached_stat, const std::string& cached_names) {
    auto names = gitx::split_lines(cached_names);
    if (names.size() > 10) names.resize(10);
    std::string joined;
    for (std::size_t i = 0; i < names.size(); ++i) joined += (i ? "\n" : "") + names[i];
    return "Agent changes (" + std::to_string(stat_file_count(cached_stat)) + " files)\n\n" + joined;
}

namespace {

// A private index next to the worktree's own, so that a commit never disturbs what the
// agent staged for other paths.
struct ScratchIndex {
    fs::path file;
    EnvPairs env() const { return {{"GIT_INDEX_FILE", file.string()}}; }
    ~ScratchIndex() {
        std::error_code ec;
        if (!file.empty()) fs::remove(file, ec);
    }
};

Task<AppResult<GitOutput>> git_env(Runtime& rt, const fs::path& dir, GitArgs args, const ScratchIndex& index) {
    co_return co_await run_git_with_env(rt, dir, std::move(args), index.env());
}

AppResult<Unit> checked(const AppResult<GitOutput>& r, const char* what) {
    if (!r.ok()) return Err{r.error()};
    if (!r->success) return Err{classify_git_error(r->stderr.empty() ? std::string(what) : r->stderr)};
    return Unit{};
}

}  // namespace

Task<AppResult<CommitResult>> commit_in_worktree(Runtime& rt, fs::path worktree, std::optional<std::string> message,
                                                 std::vector<std::string> files) {
    // Exactly what the change list shows: never an instruction file's program-written part,
    // never the agent tool's untracked state.
    CO_TRY(auto listed, co_await uncommitted_changes(rt, worktree));
    std::vector<std::string> plain;
    std::vector<std::pair<std::string, std::string>> rewritten;
    for (const auto& change : listed) {
        if (!files.empty() && std::find(files.begin(), files.end(), change.path) == files.end()) continue;
        if (is_isolation_path(change.path)) {
            auto check = co_await check_isolation_path(rt, worktree, change.path);
            if (!check.agents_change) continue;
            if (check.content) {
                rewritten.emplace_back(change.path, *check.content);
                continue;
            }
        }
        plain.push_back(change.path);
    }
    if (plain.empty() && rewritten.empty()) co_return Err{err::NothingToCommit("No changes to commit")};

    CO_TRY(auto index_path, co_await git(rt, worktree, "rev-parse", "--path-format=absolute", "--git-path", "index"));
    static std::atomic<unsigned> serial{0};
    ScratchIndex index{fs::path(index_path + ".vorn-commit-" + std::to_string(::getpid()) + "-" +
                                std::to_string(serial.fetch_add(1)))};
    GitArgs read_tree = {"read-tree", "HEAD"};
    CO_TRY(Unit read, checked(co_await git_env(rt, worktree, std::move(read_tree), index), "git read-tree failed"));
    (void)read;
    if (!plain.empty()) {
        GitArgs add = with_paths(GitArgs{"add", "-A"}, plain);
        CO_TRY(Unit added, checked(co_await git_env(rt, worktree, std::move(add), index), "git add failed"));
        (void)added;
    }
    for (const auto& [rel, content] : rewritten) {
        GitArgs hash_args = {"hash-object", "-w", "--stdin"};
        CO_TRY(auto blob, co_await run_git_with_stdin(rt, worktree, std::move(hash_args), content));
        std::error_code ec;
        const auto perms = fs::status(worktree / rel, ec).permissions();
        const bool exec = !ec && (perms & fs::perms::owner_exec) != fs::perms::none;
        GitArgs update = {"update-index", "--add", "--cacheinfo", std::string(exec ? "100755" : "100644") + "," + blob + "," + rel};
        CO_TRY(Unit upd, checked(co_await git_env(rt, worktree, std::move(update), index), "git update-index failed"));
        (void)upd;
    }
    GitArgs quiet = {"diff", "--cached", "--quiet"};
    CO_TRY(auto same, co_await git_env(rt, worktree, std::move(quiet), index));
    if (same.success) co_return Err{err::NothingToCommit("No changes to commit")};

    std::string msg;
    if (message && !message->empty()) {
        msg = *message;
    } else {
        GitArgs stat = {"diff", "--cached", "--stat"};
        GitArgs names = {"diff", "--cached", "--name-only"};
        auto stat_out = co_await git_env(rt, worktree, std::move(stat), index);
        auto names_out = co_await git_env(rt, worktree, std::move(names), index);
        msg = generated_commit_message(gitx::stdout_or_empty(stat_out), gitx::stdout_or_empty(names_out));
    }
    GitArgs commit = {"commit", "-q", "--no-edit", "-m", msg};
    CO_TRY(Unit committed, checked(co_await git_env(rt, worktree, std::move(commit), index), "git commit failed"));
    (void)committed;

    // The worktree's own index learns the committed paths; everything else in it is kept.
    std::vector<std::string> done = plain;
    for (const auto& r : rewritten) done.push_back(r.first);
    GitArgs reset = with_paths(GitArgs{"reset", "-q", "HEAD"}, done);
    auto synced = co_await run_git_output(rt, worktree, std::move(reset));
    (void)synced;
    CO_TRY(auto hash, co_await git(rt, worktree, "rev-parse", "--short", "HEAD"));
    auto stat = co_await git_out(rt, worktree, "diff", "--stat", "HEAD~1..HEAD");
    co_return CommitResult{hash, msg, stat_file_count(gitx::stdout_or_empty(stat))};
}

Task<Result<CommitResult, std::string>> cherry_pick_into_workspace(Runtime& rt, fs::path workspace, std::string source_branch,
                                                         std::string agent_branch, std::vector<std::string> files,
                                                         std::optional<std::string> message) {
    if (files.empty()) co_return err_text("No files selected to cherry-pick");
    const std::string msg = message ? *message : "Cherry-pick " + std::to_string(files.size()) + " files";
    if (trim_whitespace(msg).empty()) co_return err_text("Commit message is empty");
    if (!gitx::plausible_ref_name(source_branch)) co_return err_text("Invalid branch name: " + source_branch);
    if (!gitx::plausible_ref_name(agent_branch)) co_return err_text("Invalid branch name: " + agent_branch);
    for (const auto& f : files)
        if (f.empty()) co_return err_text("Invalid path: empty path");
    if (auto busy = co_await gitx::busy_refusal(rt, workspace, "cherry-pick files")) co_return err_text(*busy);

    // The user's own edits of these paths would be overwritten by the agent's version.
    GitArgs status = with_paths(GitArgs{"status", "--porcelain", "--untracked-files=all"}, files);
    CO_TRY_TEXT(auto dirty, co_await run_git(rt, workspace, std::move(status)));
    if (!dirty.empty()) {
        std::string list;
        for (const auto& line : gitx::split_lines(dirty)) {
            // The runner trims the output, so the first line may have lost its leading blank.
            const std::size_t at = line.size() > 2 && line[1] == ' ' && line[2] != ' ' ? 2 : 3;
            list += (list.empty() ? "" : ", ") + line.substr(std::min(at, line.size()));
        }
        co_return err_text("Worktree has uncommitted changes: commit or stash your changes to " + list + " first");
    }

    CO_TRY_TEXT(auto switched, co_await git(rt, workspace, "checkout", "-q", source_branch, "--"));
    (void)switched;

    std::vector<std::string> present, deleted, commit_paths;
    for (const auto& f : files) {
        if (co_await exists_at(rt, workspace, agent_branch, f)) {
            present.push_back(f);
            commit_paths.push_back(f);
        } else if (co_await exists_at(rt, workspace, "HEAD", f)) {
            deleted.push_back(f);
            commit_paths.push_back(f);
        }
    }
    if (commit_paths.empty()) co_return err_text("Nothing to commit: none of the files exist on " + agent_branch);
    if (!present.empty()) {
        GitArgs args = with_paths(GitArgs{"checkout", agent_branch}, present);
        CO_TRY_TEXT(auto out, co_await run_git(rt, workspace, std::move(args)));
        (void)out;
    }
    if (!deleted.empty()) {
        GitArgs args = with_paths(GitArgs{"rm", "-q", "--ignore-unmatch"}, deleted);
        CO_TRY_TEXT(auto out, co_await run_git(rt, workspace, std::move(args)));
        (void)out;
    }
    GitArgs commit = with_paths(GitArgs{"commit", "-F", "-"}, commit_paths);
    CO_TRY_TEXT(auto committed, co_await run_git_with_stdin(rt, workspace, std::move(commit), msg));
    (void)committed;
    CO_TRY_TEXT(auto hash, co_await git(rt, workspace, "rev-parse", "--short", "HEAD"));
    co_return CommitResult{hash, msg, static_cast<std::uint32_t>(files.size())};
}

Task<TextResult> undo_last_commit_in(Runtime& rt, fs::path worktree, std::optional<std::string> expected_hash) {
    if (auto busy = co_await gitx::busy_refusal(rt, worktree, "undo the commit")) co_return err_text(*busy);
    if (expected_hash) {
        CO_TRY_TEXT(auto head, co_await git(rt, worktree, "rev-parse", "--short", "HEAD"));
        const std::string have(trim_whitespace(head));
        const std::string want(trim_whitespace(*expected_hash));
        if (have != want)
            co_return err_text("HEAD (" + have + ") does not match expected commit (" + want +
                                                "), aborting undo");
    }
    CO_TRY_TEXT(auto out, co_await git(rt, worktree, "reset", "HEAD~1"));
    (void)out;
    co_return Unit{};
}

Task<TextResult> undo_merge_in_workspace(Runtime& rt, fs::path workspace, std::string target,
                                         std::string pre_merge_hash, std::string merge_commit) {
    if (merge_commit.empty())
        co_return err_text("Cannot undo the merge: the commit it made is not known to this session");
    auto branch = co_await git_out(rt, workspace, "symbolic-ref", "-q", "--short", "HEAD");
    if (gitx::stdout_or_empty(branch) != target)
        co_return err_text("Cannot undo the merge: the workspace is no longer on " + target);
    if (auto busy = co_await gitx::busy_refusal(rt, workspace, "undo the merge")) co_return err_text(*busy);
    // Only the merge itself goes: a commit made since, or one put in its place after the
    // merge was taken back by hand, is the user's.
    auto head = co_await git_out(rt, workspace, "rev-parse", "-q", "--verify", "HEAD");
    if (gitx::stdout_or_empty(head) != merge_commit)
        co_return err_text("Cannot undo the merge: " + target + " has moved since the merge (HEAD is no longer the merge commit " +
                           merge_commit.substr(0, 10) + ")");
    auto parent = co_await git_out(rt, workspace, "rev-parse", "-q", "--verify", "HEAD^1");
    if (gitx::stdout_or_empty(parent) != pre_merge_hash)
        co_return err_text("Cannot undo the merge: the merge commit does not follow the recorded pre-merge commit");
    CO_TRY_TEXT(auto dirty, co_await git(rt, workspace, "status", "--porcelain", "--untracked-files=no"));
    if (!dirty.empty())
        co_return err_text("Cannot undo the merge while the workspace has uncommitted changes");
    CO_TRY_TEXT(auto out, co_await git(rt, workspace, "reset", "--keep", pre_merge_hash));
    (void)out;
    co_return Unit{};
}

}  // namespace vorn
