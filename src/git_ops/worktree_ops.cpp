#include "git_ops/worktree_ops.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include <algorithm>
#include <atomic>

#include "git_ops/merge.hpp"
#include "git_ops/merge_journal.hpp"
#include "git_ops/merge_support.hpp"
#include "base/text.hpp"
#include "platform/atomic_file.hpp"
#include "worktree/changes.hpp"
#include "worktree/claude_path.hpp"
#include "worktree/links.hpp"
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
#define CO_TRY_TEXT(decl, expr)                                                                                       \
    auto VORN_CAT(try_r_, __LINE__) = (expr);                                                                         \
    if (!VORN_CAT(try_r_, __LINE__).ok()) co_return ::vorn::err_text(VORN_CAT(try_r_, __LINE__).error().to_string()); \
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
struct ScratchIndex : PrivateIndexFile {
    using PrivateIndexFile::PrivateIndexFile;
    EnvPairs env() const { return {{"GIT_INDEX_FILE", file.string()}, {"GIT_LITERAL_PATHSPECS", "1"}}; }
};

Task<AppResult<GitOutput>> git_env(Runtime& rt, const fs::path& dir, GitArgs args, const ScratchIndex& index) {
    co_return co_await run_git_with_env(rt, dir, std::move(args), index.env());
}

AppResult<Unit> checked(const AppResult<GitOutput>& r, const char* what) {
    if (!r.ok()) return Err{r.error()};
    if (!r->success) return Err{classify_git_error(r->stderr.empty() ? std::string(what) : r->stderr)};
    return Unit{};
}

// Paths go to git as NUL-separated input, never as arguments: any number, any bytes.
Task<AppResult<Unit>> git_with_paths(Runtime& rt, const fs::path& dir, GitArgs args,
                                     const std::vector<std::string>& paths, const EnvPairs& env, const char* what) {
    std::string input;
    for (const auto& p : paths) {
        input += p;
        input.push_back('\0');
    }
    GitRawOptions opts;
    opts.env = env;
    opts.input = std::move(input);
    auto r = co_await run_git_raw(rt, dir, std::move(args), std::move(opts));
    if (!r.ok()) co_return Err{r.error()};
    if (!r->success()) co_return Err{classify_git_error(r->err.empty() ? std::string(what) : utf8_lossy(r->err))};
    co_return Unit{};
}

Task<std::vector<std::string>> raw_list(Runtime& rt, const fs::path& dir, GitArgs args, EnvPairs env = {}) {
    std::vector<std::string> out;
    GitRawOptions opts;
    opts.env = std::move(env);
    auto r = co_await run_git_raw(rt, dir, std::move(args), std::move(opts));
    if (!r.ok() || !r->success()) co_return out;
    for (auto piece : split_nul(r->out)) out.emplace_back(piece);
    co_return out;
}

// The journal of a commit (or its undo) in progress, in the worktree's own git folder, in
// the format of every git action's journal: the HEAD it started from, the paths it commits
// and the process that runs it. Read by the next commit and on start to mend what a kill left.
constexpr const char* kCommitJournal = "vorn-commit";

std::error_code write_commit_journal(const fs::path& file, const MergeInFlight& entry) {
    MergeJournal j;
    j.active = entry;
    return write_merge_journal(file, j);
}

std::string journal_refusal(const std::string& action, const fs::path& file, std::error_code ec) {
    return "Cannot " + action + ": its journal " + file.string() + " cannot be written (" + ec.message() +
           "), and an action a crash could leave half done is not started; nothing was changed";
}

// Mends what an interrupted commit or undo left: its lock and private index go, and when
// its commit was made the worktree's index learns the committed paths.
Task<AppResult<CommitRepair>> repair_interrupted_commit(Runtime& rt, const fs::path& worktree, const fs::path& git_dir,
                                                        const fs::path& index_file) {
    CommitRepair out;
    const fs::path file = git_dir / kCommitJournal;
    std::error_code ec;
    if (!fs::exists(file, ec)) co_return out;
    const auto entry = read_merge_journal(file).active;
    if (entry && owner_alive(entry->owner))
        co_return Err{err::GitLocked("another commit of this program is in progress in " + worktree.string())};
    auto head = co_await git_out(rt, worktree, "rev-parse", "-q", "--verify", "HEAD");
    out.head = gitx::stdout_or_empty(head);
    auto abbreviated = co_await git_out(rt, worktree, "rev-parse", "-q", "--short", "HEAD");
    out.head_short = gitx::stdout_or_empty(abbreviated);
    if (entry && entry->action == JournalAction::UndoCommit) {
        // The reset is one git call: it took place or it did not.
        out.undo_made = !entry->merge_commit.empty() && out.head == entry->merge_commit;
        fs::remove(file, ec);
        co_return out;
    }
    // Our lock is the empty one; git's own holds an index being written and is left alone.
    const fs::path lock = index_file.string() + ".lock";
    if (fs::exists(lock, ec) && fs::file_size(lock, ec) == 0 && !ec) fs::remove(lock, ec);
    for (const auto& dir_entry : fs::directory_iterator(index_file.parent_path(), ec)) {
        const auto name = dir_entry.path().filename().string();
        if (name.starts_with("index.vorn-commit-")) fs::remove(dir_entry.path(), ec);
    }
    if (entry && !entry->pre_merge.empty()) {
        auto parent = co_await git_out(rt, worktree, "rev-parse", "-q", "--verify", "HEAD^1");
        out.commit_made = out.head != entry->pre_merge && gitx::stdout_or_empty(parent) == entry->pre_merge;
        if (out.commit_made && !entry->paths.empty()) {
            GitArgs reset = {"reset", "-q", "HEAD", "--pathspec-from-file=-", "--pathspec-file-nul"};
            EnvPairs env = {{"GIT_LITERAL_PATHSPECS", "1"}};
            CO_TRY(Unit synced,
                   co_await git_with_paths(rt, worktree, std::move(reset), entry->paths, env, "git reset failed"));
            (void)synced;
        }
    }
    fs::remove(file, ec);
    co_return out;
}

// Holds the worktree's index lock the way git does (an exclusive create), so no other git
// writes the index while the commit runs; released by replacing the index or by removal.
struct IndexLock {
    fs::path path;
    bool held = false;
    ~IndexLock() {
        std::error_code ec;
        if (held) fs::remove(path, ec);
    }
};

// Fills `index` with HEAD plus exactly what the change list shows (of `files`, when given):
// never an instruction file's program-written part, never the agent tool's untracked state.
// Names are read and given back as bytes. Answers the paths it took; NothingToCommit when
// none is left or the index then equals HEAD.
Task<AppResult<std::vector<std::string>>> stage_change_list(Runtime& rt, const fs::path& worktree,
                                                            const fs::path& index_file,
                                                            const std::vector<std::string>& files,
                                                            const ScratchIndex& index) {
    std::error_code ec;
    // A submodule moved to another commit is work even where the user's configuration hides
    // submodules from diffs.
    GitArgs tracked_args = {"diff", "--ignore-submodules=none", "--name-only", "-z", "--no-renames", "HEAD", "--"};
    GitArgs others_args = {"ls-files", "-z", "--others", "--exclude-standard"};
    const auto tracked = co_await raw_list(rt, worktree, std::move(tracked_args));
    const auto others = co_await raw_list(rt, worktree, std::move(others_args));
    const IsolationFiles isolation = co_await read_isolation_files(rt, worktree);
    std::vector<std::string> plain, skipped;
    std::vector<std::pair<std::string, std::string>> rewritten;
    auto wanted = [&files](const std::string& raw) {
        if (files.empty()) return true;
        const std::string shown = utf8_lossy(raw);
        return std::find(files.begin(), files.end(), raw) != files.end() ||
               std::find(files.begin(), files.end(), shown) != files.end();
    };
    for (std::size_t i = 0; i < tracked.size() + others.size(); ++i) {
        const bool untracked = i >= tracked.size();
        const std::string& path = untracked ? others[i - tracked.size()] : tracked[i];
        if (!wanted(path) || (untracked && is_claude_path(path))) {
            skipped.push_back(path);
            continue;
        }
        if (is_isolation_path(path)) {
            const IsolationCheck check = isolation.check(path);
            if (!check.agents_change) {
                skipped.push_back(path);
                continue;
            }
            if (check.content) {
                rewritten.emplace_back(path, *check.content);
                continue;
            }
        }
        plain.push_back(path);
    }
    // Instruction files are kept out of git's view in an agent's worktree (excluded, or
    // flagged skip-worktree when tracked), so git's lists above miss them: what the agent
    // itself wrote into them is committed as the change list shows it.
    const std::set<std::string> listed(tracked.begin(), tracked.end());
    const std::set<std::string> listed_others(others.begin(), others.end());
    std::vector<std::string> removed;
    for (std::string_view p : isolation_paths()) {
        const std::string rel(p);
        if (listed.contains(rel) || listed_others.contains(rel) || !wanted(rel)) continue;
        const auto change = isolation.unlisted_change(rel);
        if (!change) continue;
        if (change->status == FileStatus::Deleted) removed.push_back(rel);
        else if (auto content = isolation.check(rel).content) rewritten.emplace_back(rel, *content);
    }
    if (plain.empty() && rewritten.empty() && removed.empty())
        co_return Err{err::NothingToCommit("No changes to commit")};

    // Started from the worktree's own index, so git's record of unchanged files is reused.
    // An index-only read of HEAD: "reset" would log a move of HEAD in the agent's reflog
    // and rewrite ORIG_HEAD at every commit.
    ec = copy_git_index(index_file, index.file);
    GitArgs to_head = {"read-tree", "--reset", "HEAD"};
    auto based = co_await git_env(rt, worktree, std::move(to_head), index);
    if (!based.ok() || !based->success) {
        fs::remove(index.file, ec);
        GitArgs read_tree = {"read-tree", "HEAD"};
        CO_TRY(Unit read, checked(co_await git_env(rt, worktree, std::move(read_tree), index), "git read-tree failed"));
        (void)read;
    }
    if (!plain.empty()) {
        // Exactly the listed paths, each as it is on disk now; one the agent has deleted or
        // renamed away since the listing is taken as deleted ("add" would stop at it).
        std::vector<std::string> files_only, folders;
        for (const auto& p : plain) (p.ends_with('/') ? folders : files_only).push_back(p);
        if (!files_only.empty()) {
            GitArgs update = {"update-index", "--add", "--remove", "-z", "--stdin"};
            const EnvPairs env = index.env();
            CO_TRY(Unit updated, co_await git_with_paths(rt, worktree, std::move(update), files_only, env,
                                                         "git update-index failed"));
            (void)updated;
        }
        if (!folders.empty()) {
            // A repository nested in the worktree, listed as its folder.
            GitArgs add = {"add", "-A", "--pathspec-from-file=-", "--pathspec-file-nul"};
            const EnvPairs env = index.env();
            CO_TRY(Unit added, co_await git_with_paths(rt, worktree, std::move(add), folders, env, "git add failed"));
            (void)added;
        }
    }
    for (const auto& [rel, content] : rewritten) {
        GitArgs hash_args = {"hash-object", "-w", "--stdin"};
        CO_TRY(auto blob, co_await run_git_with_stdin(rt, worktree, std::move(hash_args), content));
        const auto perms = fs::status(worktree / rel, ec).permissions();
        const bool exec = !ec && (perms & fs::perms::owner_exec) != fs::perms::none;
        GitArgs update = {"update-index", "--add", "--cacheinfo",
                          std::string(exec ? "100755" : "100644") + "," + blob + "," + rel};
        CO_TRY(Unit upd, checked(co_await git_env(rt, worktree, std::move(update), index), "git update-index failed"));
        (void)upd;
    }
    // A hidden file's deletion: git add passes over skip-worktree entries.
    for (const auto& rel : removed) {
        GitArgs drop = {"update-index", "--force-remove", "--", rel};
        CO_TRY(Unit dropped,
               checked(co_await git_env(rt, worktree, std::move(drop), index), "git update-index failed"));
        (void)dropped;
    }
    // Listed paths can still leave the index equal to HEAD: nothing to commit then.
    GitArgs quiet = {"diff", "--ignore-submodules=none", "--cached", "--quiet"};
    CO_TRY(auto same, co_await git_env(rt, worktree, std::move(quiet), index));
    if (same.success) co_return Err{err::NothingToCommit("No changes to commit")};
    std::vector<std::string> done = plain;
    for (const auto& r : rewritten) done.push_back(r.first);
    done.insert(done.end(), removed.begin(), removed.end());
    co_return done;
}

constexpr int kStageAttempts = 5;

// git stopped because a file it had just listed was gone when it read it.
bool vanished_under_git(const AppError& e) {
    const std::string text = e.to_string();
    for (const char* sign : {"unable to stat", "Unable to process path", "No such file or directory",
                             "did not match any files", "unable to index file"})
        if (text.find(sign) != std::string::npos) return true;
    return false;
}

}  // namespace

Task<AppResult<CommitResult>> commit_in_worktree(Runtime& rt, fs::path worktree, std::optional<std::string> message,
                                                 std::vector<std::string> files) {
    std::error_code ec;
    if (!fs::is_directory(worktree, ec)) co_return Err{err::WorktreeGone(worktree.string())};
    CO_TRY(auto git_dir_text, co_await git(rt, worktree, "rev-parse", "--path-format=absolute", "--git-dir"));
    CO_TRY(auto index_path, co_await git(rt, worktree, "rev-parse", "--path-format=absolute", "--git-path", "index"));
    const fs::path git_dir(git_dir_text);
    const fs::path index_file(index_path);
    CO_TRY(CommitRepair repaired, co_await repair_interrupted_commit(rt, worktree, git_dir, index_file));
    (void)repaired;

    IndexLock lock{fs::path(index_path + ".lock")};
    {
        const int fd = ::open(lock.path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
        if (fd < 0) {
            if (errno == EEXIST)
                co_return Err{err::GitLocked(lock.path.string() + " exists: another git process is working in " +
                                             worktree.string() + "; try again when it has finished")};
            co_return Err{err::GitCommandFailed("cannot lock " + lock.path.string() + ": " + std::strerror(errno))};
        }
        ::close(fd);
        lock.held = true;
    }
    // Written before anything else, so a kill at any later step is found and mended.
    CO_TRY(auto old_head, co_await git(rt, worktree, "rev-parse", "HEAD"));
    MergeInFlight journal;
    journal.action = JournalAction::Commit;
    journal.owner = this_process();
    journal.pre_merge = old_head;
    const fs::path journal_file = git_dir / kCommitJournal;
    if (auto jec = write_commit_journal(journal_file, journal))
        co_return Err{err::GitCommandFailed(journal_refusal("commit", journal_file, jec))};
    struct JournalGone {
        fs::path file;
        ~JournalGone() {
            std::error_code e;
            fs::remove(file, e);
        }
    } journal_gone{journal_file};

    static std::atomic<unsigned> serial{0};
    ScratchIndex index{fs::path(index_path + ".vorn-commit-" + std::to_string(::getpid()) + "-" +
                                std::to_string(serial.fetch_add(1)))};
    // The agent may rename or delete files while this runs: a file gone between git's
    // listing and its reading is listed again.
    AppResult<std::vector<std::string>> staged_now = Err{err::NothingToCommit("No changes to commit")};
    for (int attempt = 0; attempt < kStageAttempts; ++attempt) {
        staged_now = co_await stage_change_list(rt, worktree, index_file, files, index);
        if (staged_now.ok() || !vanished_under_git(staged_now.error())) break;
    }
    CO_TRY(std::vector<std::string> done, std::move(staged_now));

    std::string msg;
    if (message && !message->empty()) {
        msg = *message;
    } else {
        GitArgs stat = {"diff", "--ignore-submodules=none", "--cached", "--stat"};
        GitArgs names = {"diff", "--ignore-submodules=none", "--cached", "--name-only"};
        auto stat_out = co_await git_env(rt, worktree, std::move(stat), index);
        auto names_out = co_await git_env(rt, worktree, std::move(names), index);
        msg = generated_commit_message(gitx::stdout_or_empty(stat_out), gitx::stdout_or_empty(names_out));
    }
    // From here a kill is mended by the next commit: the journal names what is committed.
    journal.paths = done;
    if (auto jec = write_commit_journal(journal_file, journal))
        co_return Err{err::GitCommandFailed(journal_refusal("commit", journal_file, jec))};

    // The index was seen to differ from HEAD above, submodules included: git's own check would
    // pass over a submodule that the user's configuration hides and refuse the commit.
    GitArgs commit = {"commit", "-q", "--no-edit", "-F", "-", "--allow-empty"};
    GitRawOptions commit_opts;
    commit_opts.env = index.env();
    commit_opts.input = msg;
    auto committed = co_await run_git_raw(rt, worktree, std::move(commit), std::move(commit_opts));
    if (!committed.ok()) co_return Err{committed.error()};
    if (!committed->success())
        co_return Err{
            classify_git_error(committed->err.empty() ? std::string("git commit failed") : utf8_lossy(committed->err))};

    // The worktree's index becomes the committed state, keeping what the agent staged for
    // paths this commit left alone; it replaces the old one in a single rename.
    GitArgs staged_args = {"diff", "--cached", "--name-only", "-z", "--no-renames", old_head, "--"};
    const auto staged = co_await raw_list(rt, worktree, std::move(staged_args));
    std::set<std::string> done_set(done.begin(), done.end());
    std::vector<std::string> keep;
    for (const auto& p : staged)
        if (!done_set.contains(p)) keep.push_back(p);
    if (!keep.empty()) {
        // The real index's entries for those paths, as update-index reads them back.
        GitArgs listed = {"ls-files", "-s", "-z"};
        auto entries = co_await run_git_raw(rt, worktree, std::move(listed));
        const std::set<std::string> keep_set(keep.begin(), keep.end());
        std::set<std::string> present;
        std::string info;
        if (entries.ok() && entries->success()) {
            for (auto rec : split_nul(entries->out)) {
                const auto tab = rec.find('\t');
                if (tab == std::string_view::npos) continue;
                std::string path(rec.substr(tab + 1));
                if (!keep_set.contains(path)) continue;
                info.append(rec);
                info.push_back('\0');
                present.insert(std::move(path));
            }
        }
        // Staged deletions are entries with a zero object.
        for (const auto& p : keep) {
            if (present.contains(p)) continue;
            info += "0 0000000000000000000000000000000000000000\t" + p;
            info.push_back('\0');
        }
        GitRawOptions upd;
        upd.env = index.env();
        upd.input = std::move(info);
        GitArgs update = {"update-index", "-z", "--index-info"};
        auto applied = co_await run_git_raw(rt, worktree, std::move(update), std::move(upd));
        if (!applied.ok() || !applied->success())
            co_return Err{err::GitCommandFailed("could not keep the staged entries")};
    }
    // git's own way: the new index takes the lock's place, then becomes the index.
    fs::rename(index.file, lock.path, ec);
    if (!ec) fs::rename(lock.path, index_file, ec);
    if (ec)
        co_return Err{
            err::GitCommandFailed("could not update the index of " + worktree.string() + ": " + ec.message())};
    lock.held = false;
    index.file.clear();

    CO_TRY(auto hash, co_await git(rt, worktree, "rev-parse", "--short", "HEAD"));
    // The pairs a stat of the commit would list, counted from their names: the same count
    // without reading every file of the commit.
    GitArgs commit_names = {"diff", "--name-only", "-z", "HEAD~1..HEAD"};
    auto in_commit = co_await run_git_raw(rt, worktree, std::move(commit_names));
    const std::size_t count = in_commit.ok() && in_commit->success() ? split_nul(in_commit->out).size() : 0;
    co_return CommitResult{hash, msg, static_cast<std::uint32_t>(count)};
}

Task<AppResult<std::shared_ptr<PrivateIndexFile>>> commit_preview_index(Runtime& rt, fs::path worktree,
                                                                        std::vector<std::string> files) {
    std::error_code ec;
    if (!fs::is_directory(worktree, ec)) co_return Err{err::WorktreeGone(worktree.string())};
    CO_TRY(auto index_path, co_await git(rt, worktree, "rev-parse", "--path-format=absolute", "--git-path", "index"));
    static std::atomic<unsigned> serial{0};
    const fs::path temp = fs::temp_directory_path(ec);
    auto index = std::make_shared<ScratchIndex>(
        temp / ("vorn-message-index-" + std::to_string(::getpid()) + "-c" + std::to_string(serial.fetch_add(1))));
    CO_TRY(std::vector<std::string> taken,
           co_await stage_change_list(rt, worktree, fs::path(index_path), files, *index));
    (void)taken;
    co_return std::shared_ptr<PrivateIndexFile>(std::move(index));
}

Task<AppResult<CommitRepair>> repair_interrupted_commit(Runtime& rt, fs::path worktree) {
    std::error_code ec;
    if (!fs::is_directory(worktree, ec)) co_return CommitRepair{};
    // Both folders from one git: its git folder, then its index file.
    auto dirs =
        co_await git_out(rt, worktree, "rev-parse", "--path-format=absolute", "--git-dir", "--git-path", "index");
    const std::string both_lines = gitx::stdout_or_empty(dirs);
    const auto nl = both_lines.find('\n');
    if (nl == std::string::npos) co_return CommitRepair{};
    const std::string d = both_lines.substr(0, nl), i = both_lines.substr(nl + 1);
    if (d.empty() || i.empty() || i.find('\n') != std::string::npos) co_return CommitRepair{};
    const fs::path git_dir(d), index_file(i);
    co_return co_await repair_interrupted_commit(rt, worktree, git_dir, index_file);
}

Task<Result<CommitResult, std::string>> cherry_pick_into_workspace(Runtime& rt, fs::path workspace,
                                                                   std::string source_branch, std::string agent_branch,
                                                                   std::vector<std::string> files,
                                                                   std::optional<std::string> message,
                                                                   std::string agent_id) {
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

    // Switching away from a detached HEAD would leave its own commits reachable from no branch.
    auto loose = co_await commits_on_no_branch(rt, workspace);
    if (!loose.empty()) co_return err_text(loose_commits_refusal("cherry-pick files", source_branch, loose));

    // Written down before anything moves, so that a kill or a refused commit is taken back.
    auto from_branch = co_await git_out(rt, workspace, "symbolic-ref", "-q", "--short", "HEAD");
    auto from_head = co_await git_out(rt, workspace, "rev-parse", "-q", "--verify", "HEAD");
    auto source_head = co_await git_out(rt, workspace, "rev-parse", "-q", "--verify", "refs/heads/" + source_branch);
    MergeInFlight entry;
    entry.action = JournalAction::CherryPick;
    entry.agent_id = agent_id;
    entry.branch = agent_branch;
    entry.target = source_branch;
    entry.from = gitx::stdout_or_empty(from_branch).empty() ? gitx::stdout_or_empty(from_head)
                                                            : gitx::stdout_or_empty(from_branch);
    entry.pre_merge = gitx::stdout_or_empty(source_head);
    entry.message = msg;
    entry.paths = files;
    if (auto refused = co_await journal_workspace_action(rt, workspace, entry))
        co_return err_text("Cannot cherry-pick files: " + *refused);

    // Any failure from here takes back what was done (or finds the commit made after all).
    auto fail = [&](std::string why) -> Task<Result<CommitResult, std::string>> {
        const MergeSettlement s = co_await settle_merge(rt, workspace);
        if (s.kind == MergeSettlement::Kind::Completed) {
            auto hash = co_await git(rt, workspace, "rev-parse", "--short", "HEAD");
            if (hash.ok()) co_return CommitResult{*hash, msg, static_cast<std::uint32_t>(files.size())};
        }
        if (s.kind != MergeSettlement::Kind::RolledBack && s.note) why += "; " + *s.note;
        co_return err_text(std::move(why));
    };
    auto switched = co_await git(rt, workspace, "checkout", "-q", source_branch, "--");
    if (!switched.ok()) co_return co_await fail(switched.error().to_string());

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
    if (commit_paths.empty()) co_return co_await fail("Nothing to commit: none of the files exist on " + agent_branch);
    if (!present.empty()) {
        GitArgs args = with_paths(GitArgs{"checkout", agent_branch}, present);
        auto out = co_await run_git(rt, workspace, std::move(args));
        if (!out.ok()) co_return co_await fail(out.error().to_string());
    }
    if (!deleted.empty()) {
        GitArgs args = with_paths(GitArgs{"rm", "-q", "--ignore-unmatch"}, deleted);
        auto out = co_await run_git(rt, workspace, std::move(args));
        if (!out.ok()) co_return co_await fail(out.error().to_string());
    }
    GitArgs commit = with_paths(GitArgs{"commit", "-F", "-"}, commit_paths);
    auto committed = co_await run_git_with_stdin(rt, workspace, std::move(commit), msg);
    if (!committed.ok()) co_return co_await fail(committed.error().to_string());
    co_await end_workspace_action(rt, workspace);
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
            co_return err_text("HEAD (" + have + ") does not match expected commit (" + want + "), aborting undo");
    }
    CO_TRY_TEXT(auto git_dir_text, co_await git(rt, worktree, "rev-parse", "--path-format=absolute", "--git-dir"));
    auto repaired = co_await repair_interrupted_commit(rt, worktree);
    if (!repaired.ok()) co_return err_text(repaired.error().to_string());
    MergeInFlight entry;
    entry.action = JournalAction::UndoCommit;
    entry.owner = this_process();
    CO_TRY_TEXT(entry.pre_merge, co_await git(rt, worktree, "rev-parse", "HEAD"));
    CO_TRY_TEXT(entry.merge_commit, co_await git(rt, worktree, "rev-parse", "HEAD~1"));
    const fs::path journal_file = fs::path(git_dir_text) / kCommitJournal;
    if (auto ec = write_commit_journal(journal_file, entry))
        co_return err_text(journal_refusal("undo the commit", journal_file, ec));
    auto out = co_await git(rt, worktree, "reset", "HEAD~1");
    std::error_code ec;
    fs::remove(journal_file, ec);
    if (!out.ok()) co_return err_text(out.error().to_string());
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
        co_return err_text("Cannot undo the merge: " + target +
                           " has moved since the merge (HEAD is no longer the merge commit " +
                           merge_commit.substr(0, 10) + ")");
    auto parent = co_await git_out(rt, workspace, "rev-parse", "-q", "--verify", "HEAD^1");
    if (gitx::stdout_or_empty(parent) != pre_merge_hash)
        co_return err_text("Cannot undo the merge: the merge commit does not follow the recorded pre-merge commit");
    CO_TRY_TEXT(auto dirty, co_await git(rt, workspace, "status", "--porcelain", "--untracked-files=no"));
    if (!dirty.empty()) co_return err_text("Cannot undo the merge while the workspace has uncommitted changes");
    CO_TRY_TEXT(auto out, co_await git(rt, workspace, "reset", "--keep", pre_merge_hash));
    (void)out;
    co_return Unit{};
}

}  // namespace vorn
