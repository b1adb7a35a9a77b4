#include "worktree/worktree.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "base/async_lock.hpp"
#include "base/log.hpp"
#include "worktree/isolation_hide.hpp"
#include "base/sharded_map.hpp"
#include "git_ops/git.hpp"
#include "git_ops/git_values.hpp"
#include "platform/atomic_file.hpp"
#include "platform/file_edit.hpp"
#include "platform/process.hpp"
#include "platform/unique_fd.hpp"
#include "base/text.hpp"
#include "worktree/asset_links.hpp"
#include "worktree/claims.hpp"
#include "worktree/dep_links.hpp"
#include "worktree/links.hpp"
#include "worktree/naming.hpp"

namespace vorn {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kWorktreeLog = "vorn_lib::worktree";
constexpr std::string_view kExcludeComment = "# Vorn runtime files (per-worktree state, logs) — auto-added";

std::optional<std::string> read_text(const fs::path& p) {
    // A .git file or commondir: one line naming a folder.
    auto bytes = read_file_bytes(p, 64 << 10);
    if (!bytes) return std::nullopt;
    return std::move(bytes).value();
}

std::string trim_ascii(std::string_view s) { return std::string(trim_whitespace(s)); }

// `git worktree add` reads every registered worktree, and fails on one that another add or
// remove is half-way through ("failed to read .../commondir"), so a repository's worktrees
// are registered and removed one at a time.
std::shared_ptr<AsyncRwLock> registration_lock(const fs::path& repo) {
    static ShardedMap<std::string, std::shared_ptr<AsyncRwLock>> locks;
    std::error_code ec;
    const fs::path canon = fs::canonical(repo, ec);
    return locks.get_or_insert_with(ec ? repo.string() : canon.string(),
                                    [] { return std::make_shared<AsyncRwLock>(); });
}

AppError classify_worktree_add(const std::string& stderr_text) {
    if (stderr_text.find("is locked") != std::string::npos) return err::GitLocked(stderr_text);
    if (stderr_text.find("No space left") != std::string::npos) return err::DiskFull(stderr_text);
    if (stderr_text.find("already checked out") != std::string::npos) return err::BranchAlreadyCheckedOut(stderr_text);
    return err::GitCommandFailed("git worktree add failed: " + stderr_text);
}

}  // namespace

fs::path worktrees_parent(const fs::path& workspace) { return workspace / ".worktrees" / "vorn"; }

namespace {

bool is_plain_folder(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// One component the program makes or searches: absent (made when asked), or a real folder of
// this user. Checked through the folder above it, so a link anywhere on the way is seen.
AppResult<Unit> check_folder_component(int parent_fd, const fs::path& full, const char* name, bool create,
                                       platform::UniqueFd& out) {
    struct stat st {};
    if (::fstatat(parent_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) return Err{app_error_from_errno(errno)};
        if (!create) return Unit{};
        if (::mkdirat(parent_fd, name, 0755) != 0 && errno != EEXIST) return Err{app_error_from_errno(errno)};
        if (::fstatat(parent_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return Err{app_error_from_errno(errno)};
    }
    if (S_ISLNK(st.st_mode))
        return Err{err::PathEscape("refusing to use " + full.string() + " for worktrees: it is a link")};
    if (!S_ISDIR(st.st_mode))
        return Err{err::InvalidPath("refusing to use " + full.string() + " for worktrees: it is not a folder")};
    if (st.st_uid != ::geteuid())
        return Err{err::InvalidPath("refusing to use " + full.string() + " for worktrees: it belongs to another user")};
    out.reset(::openat(parent_fd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (out.get() < 0) return Err{app_error_from_errno(errno)};
    return Unit{};
}

}  // namespace

Task<AppResult<Unit>> check_worktrees_folder(Runtime& rt, fs::path workspace, bool create) {
    // Anything git tracks there comes with the repository: a committed link, a submodule or
    // files placed where the program's folders go.
    GitArgs tracked = {"ls-files", "-z", "--cached", "--", ":(literal).worktrees"};
    auto listed = co_await run_git_raw(rt, workspace, std::move(tracked));
    if (!listed) co_return Err{listed.error()};
    if (listed->success() && !split_nul(listed->out).empty())
        co_return Err{err::InvalidPath("refusing to use " + (workspace / ".worktrees").string() +
                                       " for worktrees: the repository tracks files there")};
    platform::UniqueFd ws(::open(workspace.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (ws.get() < 0) co_return Err{app_error_from_errno(errno)};
    platform::UniqueFd dot;
    CO_TRY(Unit first, check_folder_component(ws.get(), workspace / ".worktrees", ".worktrees", create, dot));
    (void)first;
    if (dot.get() < 0) co_return Unit{};
    platform::UniqueFd vorn;
    CO_TRY(Unit second, check_folder_component(dot.get(), worktrees_parent(workspace), "vorn", create, vorn));
    (void)second;
    co_return Unit{};
}

Task<std::optional<std::vector<std::pair<fs::path, std::string>>>> registered_agent_worktrees(
    Runtime& rt, fs::path workspace, std::optional<WslPath> wsl) {
    GitArgs args = {"worktree", "list", "--porcelain", "-z"};
    std::string out;
    if (wsl) {
        auto r = co_await run_git_in(rt, workspace, std::move(args), wsl);
        if (!r) co_return std::nullopt;
        out = std::move(r).value();
    } else {
        auto r = co_await run_git_raw(rt, workspace, std::move(args));
        if (!r || !r->success()) co_return std::nullopt;
        out = std::move(r->out);
    }
    std::vector<std::pair<fs::path, std::string>> found;
    std::optional<fs::path> current;
    for (std::string_view field : split_nul(out)) {
        if (field.starts_with("worktree ")) {
            current = fs::path(std::string(field.substr(9)));
        } else if (field.starts_with("branch refs/heads/vorn/") && current) {
            found.emplace_back(*current, std::string(field.substr(18)));
            current.reset();
        }
    }
    co_return found;
}

bool worktree_folders_are_plain(const fs::path& worktree) {
    fs::path w = worktree.lexically_normal();
    if (!w.has_filename()) w = w.parent_path();
    const fs::path vorn = w.parent_path(), dot = vorn.parent_path();
    if (vorn.filename() == "vorn" && dot.filename() == ".worktrees")
        return is_plain_folder(dot) && is_plain_folder(vorn) && is_plain_folder(w);
    return is_plain_folder(w);
}

std::optional<fs::path> own_git_dir(const fs::path& workspace) {
    const fs::path dot_git = workspace / ".git";
    std::error_code ec;
    if (fs::is_directory(dot_git, ec)) return dot_git;
    if (!fs::is_regular_file(dot_git, ec)) return std::nullopt;
    auto text = read_text(dot_git);
    if (!text) return std::nullopt;
    std::istringstream lines(*text);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.starts_with("gitdir:")) continue;
        fs::path p = trim_ascii(std::string_view(line).substr(7));
        return p.is_absolute() ? p : workspace / p;
    }
    return std::nullopt;
}

std::optional<fs::path> common_git_dir(const fs::path& workspace) {
    std::error_code ec;
    const std::optional<fs::path> git_dir = own_git_dir(workspace);
    if (!git_dir) return std::nullopt;
    const fs::path commondir = *git_dir / "commondir";
    if (fs::is_regular_file(commondir, ec)) {
        if (auto text = read_text(commondir)) {
            const std::string c = trim_ascii(*text);
            if (!c.empty()) {
                fs::path p = c;
                return p.is_absolute() ? p : *git_dir / p;
            }
        }
    }
    return git_dir;
}

void ensure_vorn_excluded(const fs::path& workspace) {
    const auto common = common_git_dir(workspace);
    if (!common) {
        log::warn(kWorktreeLog, "ensure_vorn_excluded: could not resolve common gitdir for {}", workspace.string());
        return;
    }
    const fs::path info = *common / "info";
    const fs::path exclude = info / "exclude";
    std::error_code ec;
    if (!fs::exists(info, ec)) {
        fs::create_directories(info, ec);
        if (ec) {
            log::warn(kWorktreeLog, "ensure_vorn_excluded: mkdir {} failed: {}", info.string(), ec.message());
            return;
        }
    }
    // Made again on the new content when git or the user changes the file meanwhile. The
    // program's own folder, and the agents' worktrees: never the user's to add.
    std::size_t added = 0;
    const FileEdit add_entries = [&added](const std::optional<std::string>& old) -> std::optional<std::string> {
        std::vector<std::string> missing = {".vorn/", "/.worktrees/vorn/"};
        const std::string before = old.value_or("");
        std::istringstream lines(before);
        std::string line;
        while (std::getline(lines, line)) std::erase(missing, trim_ascii(line));
        added = missing.size();
        if (missing.empty()) return std::nullopt;
        std::string content = before;
        if (!content.empty() && content.back() != '\n') content += "\n";
        if (before.find(kExcludeComment) == std::string::npos) content += std::string(kExcludeComment) + "\n";
        for (const auto& entry : missing) content += entry + "\n";
        return content;
    };
    const FileEditOutcome done = edit_file_atomic(exclude, add_entries);
    if (done.error) {
        log::warn(kWorktreeLog, "ensure_vorn_excluded: write {} failed: {}", exclude.string(), done.error.message());
        return;
    }
    if (!done.written) return;
    log::info(kWorktreeLog, "ensure_vorn_excluded: added {} entries to {}", added, exclude.string());
}

namespace {

// No component of `rel` below `base` is a link: git never runs in, nor reads from, a folder
// that a repository's link leads to.
bool no_link_below(const fs::path& base, const std::string& rel) {
    fs::path at = base;
    for (const auto& part : fs::path(rel)) {
        at /= part;
        std::error_code ec;
        const auto st = fs::symlink_status(at, ec);
        if (ec || fs::is_symlink(st)) return false;
    }
    return true;
}

// The submodules of `checkout` (name and path, from its .gitmodules) whose copy in `from`
// is checked out, so the same folder of the new checkout can be filled from it.
Task<std::vector<std::pair<std::string, std::string>>> populated_submodules(Runtime& rt, const fs::path& from,
                                                                            const fs::path& checkout) {
    std::vector<std::pair<std::string, std::string>> out;
    std::error_code ec;
    if (!fs::is_regular_file(checkout / ".gitmodules", ec)) co_return out;
    GitArgs args = {"config", "-z", "--file", ".gitmodules", "--get-regexp", "^submodule\\..*\\.path$"};
    auto listed = co_await run_git_raw(rt, checkout, std::move(args));
    if (!listed || !listed->success()) co_return out;
    for (std::string_view rec : split_nul(listed->out)) {
        const auto nl = rec.find('\n');
        if (nl == std::string_view::npos) continue;
        const std::string_view key = rec.substr(0, nl);
        const std::string rel(rec.substr(nl + 1));
        constexpr std::string_view prefix = "submodule.", suffix = ".path";
        if (key.size() <= prefix.size() + suffix.size()) continue;
        std::string name(key.substr(prefix.size(), key.size() - prefix.size() - suffix.size()));
        if (!is_safe_rel_path(rel) || !no_link_below(from, rel) || !no_link_below(checkout, rel) ||
            !entry_exists(from / rel / ".git"))
            continue;
        out.emplace_back(std::move(name), rel);
    }
    co_return out;
}

// Fills the submodules of a new checkout that the user's own checkout has, from the user's
// copies (no network: the recorded address is not used), nested ones too. A submodule that
// cannot be filled stays empty, as git leaves it, and is logged.
Task<void> fill_submodules(Runtime& rt, fs::path from, fs::path checkout, int depth) {
    if (depth > 4) co_return;
    const auto subs = co_await populated_submodules(rt, from, checkout);
    if (subs.empty()) co_return;
    if (depth > 0) {
        // A nested submodule's configuration belongs to the copy just made, not to the
        // user: registered the ordinary way, so later updates in the worktree include it.
        GitArgs init = {"submodule", "init", "-q", "--"};
        for (const auto& sub : subs) init.push_back(sub.second);
        auto registered = co_await run_git_output(rt, checkout, std::move(init));
        (void)registered;
    }
    // Through the environment, so that any name is taken as it is and the shared
    // configuration, which the user's checkout reads too, is left alone.
    EnvPairs env = {{"GIT_CONFIG_COUNT", std::to_string(subs.size() + 1)},
                    {"GIT_CONFIG_KEY_0", "protocol.file.allow"},
                    {"GIT_CONFIG_VALUE_0", "always"}};
    GitArgs args = {"submodule", "update", "--init", "--no-recommend-shallow", "--"};
    for (std::size_t i = 0; i < subs.size(); ++i) {
        const auto& [name, rel] = subs[i];
        env.emplace_back("GIT_CONFIG_KEY_" + std::to_string(i + 1), "submodule." + name + ".url");
        env.emplace_back("GIT_CONFIG_VALUE_" + std::to_string(i + 1), (from / rel).string());
        args.push_back(rel);
    }
    auto r = co_await run_git_with_env(rt, checkout, std::move(args), std::move(env));
    if (!r || !r->success)
        log::warn(kWorktreeLog, "create_worktree: submodules of {} not filled from {}: {}", checkout.string(),
                  from.string(), r ? r->stderr : r.error().to_string());
    for (const auto& [name, rel] : subs)
        if (no_link_below(checkout, rel) && entry_exists(checkout / rel / ".git"))
            co_await fill_submodules(rt, from / rel, checkout / rel, depth + 1);
}

struct BeforeAdd {
    bool branch_existed = false;
    std::optional<std::string> head;  // the workspace's branch as `rev-parse --abbrev-ref HEAD` names it
};

// The workspace's HEAD name and whether refs/heads/<branch> exists, from one rev-parse: with
// --revs-only a missing ref prints nothing, and once HEAD fails to resolve git takes the later
// arguments as file names and drops them too, so only a resolved HEAD makes the line count
// tell; otherwise the branch is asked on its own.
Task<BeforeAdd> look_before_add(Runtime& rt, const fs::path& workspace, const std::string& branch,
                                const std::optional<WslPath>& wsl) {
    BeforeAdd out;
    GitArgs args = {"rev-parse", "--revs-only", "--abbrev-ref", "HEAD", "--symbolic-full-name", "refs/heads/" + branch};
    auto both_lines = co_await run_git_in(rt, workspace, std::move(args), wsl);
    if (both_lines.ok() && !both_lines->empty()) {
        const auto nl = both_lines->find('\n');
        out.head = std::string(trim_whitespace(std::string_view(*both_lines).substr(0, nl)));
        out.branch_existed = nl != std::string::npos;
        co_return out;
    }
    GitArgs had_args = {"rev-parse", "-q", "--verify", "refs/heads/" + branch};
    auto had = co_await run_git_in(rt, workspace, std::move(had_args), wsl);
    out.branch_existed = had.ok();
    co_return out;
}

// `git worktree add` into a free folder under .worktrees/vorn: on a new branch from the start
// point, or (existing_branch) on the branch that is already there.
Task<AppResult<CreatedWorktree>> add_worktree(Runtime& rt, fs::path workspace, std::string branch_name,
                                              fs::path data_dir, std::optional<WslPath> wsl,
                                              std::optional<std::string> start_point,
                                              std::optional<std::string> requested_name, bool existing_branch) {
    if (!wsl) {
        if (!entry_exists(workspace / ".git")) co_return Err{err::NotGitRepo(workspace.string())};
    } else {
        GitArgs check = {"rev-parse", "--git-dir"};
        auto r = co_await run_git_in(rt, workspace, std::move(check), wsl);
        if (!r) co_return Err{err::NotGitRepo(workspace.string())};
    }

    const fs::path parent = worktrees_parent(workspace);
    if (!wsl) {
        // A repository that brings .worktrees (a link, tracked files) must not decide where
        // worktrees go; the folders are made here so git follows no link making them.
        auto usable = co_await check_worktrees_folder(rt, workspace, true);
        if (!usable) co_return Err{usable.error()};
    }
    // The name is claimed before the folder exists: concurrent spawns that chose the same
    // name settle it here, and no cleanup can see the folder unclaimed.
    std::string name;
    std::shared_ptr<WorktreeClaim> claim;
    if (requested_name && !requested_name->empty()) {
        if (!is_plain_folder_name(*requested_name)) {
            log::warn(kWorktreeLog, "create_worktree: ignoring requested folder name \"{}\" (not a plain name)",
                      *requested_name);
        } else if (!entry_exists(parent / *requested_name)) {
            claim = try_claim_worktree(parent / *requested_name);
            if (claim) name = *requested_name;
        }
    }
    for (int attempt = 0; !claim && attempt < 64; ++attempt) {
        name = choose_worktree_name(workspace, data_dir);
        claim = try_claim_worktree(parent / name);
    }
    const fs::path path = parent / name;
    if (!claim || entry_exists(path)) co_return Err{err::WorktreeExists(path.string())};

    const std::string branch = "vorn/" + branch_name;
    const std::string start = start_point.value_or("HEAD");
    if (!is_git_value(GitValue::Branch, branch))
        co_return Err{err::GitCommandFailed("git worktree add failed: invalid branch name " + branch)};
    if (!is_git_value(GitValue::Ref, start))
        co_return Err{err::GitCommandFailed("git worktree add failed: invalid start point " + start)};

    // What a failed add made (a branch, a registration, a half-filled folder) is taken back;
    // a branch that was there before is not ours to delete. One git answers that and the
    // workspace's own branch, which the agent records.
    const BeforeAdd before = co_await look_before_add(rt, workspace, branch, wsl);
    const bool branch_existed = before.branch_existed;

    GitArgs git_args = {"worktree", "add"};
    if (!existing_branch) {
        git_args.push_back("-b");
        git_args.push_back(branch);
    }
    git_args.push_back("--end-of-options");
    const auto linux_form = wsl ? wsl_path_of(path) : std::nullopt;
    git_args.push_back(linux_form ? linux_form->linux_path : path.string());
    git_args.push_back(existing_branch ? branch : start);
    GitRawOptions in_distro;
    in_distro.wsl = wsl;
    // Before the folder exists: a kill right after the add must not leave it in the user's
    // status as an untracked folder.
    ensure_vorn_excluded(workspace);
    std::optional<AsyncRwLock::Guard> registering;
    registering.emplace(co_await registration_lock(workspace)->write());
    auto run = co_await run_git_raw(rt, workspace, std::move(git_args), std::move(in_distro));
    if (!run) {
        const char* prefix = wsl ? "git worktree add via WSL: " : "git worktree add: ";
        co_return Err{err::GitCommandFailed(prefix + run.error().to_string())};
    }
    if (!run->success()) {
        const AppError failure = classify_worktree_add(utf8_lossy(run->err));
        std::error_code ec;
        if (!wsl) fs::remove_all(path, ec);
        GitArgs prune = {"worktree", "prune"};
        auto pruned = co_await run_git_in(rt, workspace, std::move(prune), wsl);
        (void)pruned;
        if (!existing_branch && !branch_existed) {
            GitArgs drop = {"branch", "-D", "--end-of-options", branch};
            auto dropped = co_await run_git_in(rt, workspace, std::move(drop), wsl);
            if (dropped)
                log::info(kWorktreeLog, "create_worktree: removed branch {} of the failed worktree add", branch);
            else
                log::warn(kWorktreeLog, "create_worktree: branch {} of the failed worktree add stays: {}", branch,
                          dropped.error().to_string());
        }
        co_return Err{failure};
    }
    registering.reset();

    if (!wsl) co_await fill_submodules(rt, workspace, path, 0);
    co_return CreatedWorktree{path, branch, std::move(claim), before.head};
}

}  // namespace

Task<AppResult<CreatedWorktree>> create_worktree(Runtime& rt, fs::path workspace, std::string branch_name,
                                                 fs::path data_dir, std::optional<WslPath> wsl,
                                                 std::optional<std::string> start_point,
                                                 std::optional<std::string> requested_name) {
    co_return co_await add_worktree(rt, std::move(workspace), std::move(branch_name), std::move(data_dir),
                                    std::move(wsl), std::move(start_point), std::move(requested_name), false);
}

Task<AppResult<CreatedWorktree>> attach_worktree(Runtime& rt, fs::path workspace, std::string branch_name,
                                                 fs::path data_dir, std::optional<WslPath> wsl,
                                                 std::optional<std::string> requested_name) {
    co_return co_await add_worktree(rt, std::move(workspace), std::move(branch_name), std::move(data_dir),
                                    std::move(wsl), std::nullopt, std::move(requested_name), true);
}

Task<AppResult<Unit>> remove_worktree(Runtime& rt, fs::path worktree) {
    std::error_code ec;
    const bool gone = !fs::exists(worktree, ec);
    // Through a link the links taken out and the folder git deletes would be somewhere else.
    if (!gone && !is_wsl_path(worktree) && !worktree_folders_are_plain(worktree))
        co_return Err{err::PathEscape("refusing to remove " + worktree.string() + ": a link leads there")};
    if (!gone) {
        remove_dep_links(worktree);
        remove_tracked_links(worktree);
    }

    fs::path folder = worktree;
    fs::path third = worktree;
    bool has_third = true;
    for (int i = 0; i < 3 && has_third; ++i) {
        if (!third.has_parent_path() || third.parent_path() == third) {
            has_third = false;
        } else {
            third = third.parent_path();
        }
    }
    if (has_third && entry_exists(third / ".git")) folder = third;
    std::string path_arg = worktree.string();
    if (is_wsl_path(worktree)) {
        if (auto w = parse_wsl_path(worktree)) path_arg = w->linux_path;
    }
    GitArgs args = {"worktree", "remove", "--force", "--end-of-options", path_arg};
    // A worktree of an earlier version kept its excludes in a configuration file of its own,
    // for which the repository's configuration had to allow per-worktree files.
    bool own_config = false;
    if (const auto git_dir = own_git_dir(worktree)) {
        auto text = read_file_bytes(*git_dir / "config.worktree");
        own_config = text.ok() && text->find(std::string(kIsolationExcludeFile)) != std::string::npos;
    }
    // Normalised now: the path may run through the worktree's own git folder, which goes with it.
    std::optional<fs::path> common;
    if (auto dir = gone ? common_git_dir(folder) : common_git_dir(worktree)) common = dir->lexically_normal();
    auto registering = co_await registration_lock(folder)->write();
    auto out = co_await run_git_output(rt, folder, std::move(args));
    if (gone) {
        // Deleted by hand: git's record of it goes (else its branch stays "checked out" there
        // and can never be deleted); the caller still hears that the folder was gone.
        if (out && !out->success)
            log::warn(kWorktreeLog, "git's entry for the missing worktree {} stays: {}", worktree.string(),
                      out->stderr);
        if (out && out->success && common) co_await drop_unused_worktree_config(rt, *common, false);
        co_return Err{err::WorktreeGone(worktree.string())};
    }
    if (!out) co_return Err{err::GitCommandFailed("git worktree remove: " + out.error().to_string())};
    if (out->success) {
        if (fs::is_directory(worktree, ec) && fs::is_empty(worktree, ec)) fs::remove(worktree, ec);
        if (common) co_await drop_unused_worktree_config(rt, *common, own_config);
        co_return Unit{};
    }
    if (out->stderr.find("dirty") != std::string::npos || out->stderr.find("uncommitted") != std::string::npos) {
        co_return Err{err::DirtyWorktree(out->stderr)};
    }
    co_return Err{err::GitCommandFailed("git worktree remove failed: " + out->stderr)};
}

Task<AppResult<Unit>> delete_local_branch(Runtime& rt, fs::path repo, std::string branch) {
    CO_TRY(Unit checked, check_git_value(GitValue::Branch, branch));
    (void)checked;
    GitArgs args = {"branch", "-D", "--", branch};
    auto out = co_await run_git_output(rt, repo, std::move(args));
    if (!out) co_return Err{err::GitCommandFailed("git branch -D: " + out.error().to_string())};
    if (out->success || out->stderr.find("not found") != std::string::npos) co_return Unit{};
    co_return Err{err::GitCommandFailed("git branch -D failed: " + out->stderr)};
}

Task<void> delete_remote_branch(Runtime& rt, fs::path repo, std::string branch) {
    if (!is_git_value(GitValue::Branch, branch)) co_return;
    const EnvPairs env = {{"GIT_TERMINAL_PROMPT", "0"}};
    GitArgs list = {"ls-remote", "--heads", "--end-of-options", "origin", branch};
    auto listed = co_await run_git_with_env(rt, repo, std::move(list), env);
    if (!listed || !listed->success || listed->stdout.empty()) co_return;
    GitArgs push = {"push", "origin", "--delete", "--end-of-options", branch};
    auto pushed = co_await run_git_with_env(rt, repo, std::move(push), env);
    (void)pushed;
}

}  // namespace vorn
