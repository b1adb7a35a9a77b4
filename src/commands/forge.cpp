/*
 * Connects agents and workspaces to the pull requests and issues of a code forge. Outgoing
 * commands check that a forge exists, push the branch, then open the pull request or add to the
 * one the agent was opened from. Incoming commands query a pull request or issue, prepare a
 * worktree, write a context file into it and start an agent that is told to read it. Forge calls
 * run on the blocking pool, and agents are created through hooks that must be set beforehand. Long
 * operations report themselves through events as well as through the command's answer.
 */
#include "commands/forge.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "agent/generate.hpp"
#include "agent/instruction_input.hpp"
#include "agent/records.hpp"
#include "base/args.hpp"
#include "base/log.hpp"
#include "commands/agents.hpp"
#include "commands/commands.hpp"
#include "commands/git_actions.hpp"
#include "commands/messages.hpp"
#include "git_ops/git.hpp"
#include "git_ops/git_values.hpp"
#include "git_ops/workspace_ops.hpp"
#include "platform/bounded_read.hpp"
#include "platform/atomic_file.hpp"
#include "platform/file_edit.hpp"
#include "base/text.hpp"
#include "worktree/naming.hpp"
#include "wsl/wsl.hpp"

namespace vorn::commands {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kForgeLog = "vorn_lib::commands";
constexpr const char* kNoForgeCreate =
    "Could not create PR: no GitHub or GitLab CLI found. Install gh (https://cli.github.com) or glab "
    "(https://gitlab.com/gitlab-org/cli) and authenticate.";
constexpr const char* kNoForgeOpen = "No forge detected. Is this a GitHub/GitLab/Gitea repository?";
constexpr const char* kDetached = "Cannot open a pull request from a detached HEAD: check out a branch first";

std::mutex g_hooks_m;
ForgeAgentHooks g_hooks;

// Returns a copy taken under the mutex, so a command can use one consistent set across its
// suspension points without holding the lock.
ForgeAgentHooks hooks() {
    std::lock_guard lk(g_hooks_m);
    return g_hooks;
}

// Runs one blocking forge call on the pool; an exception there is the task's failure.
template <class F>
Task<Result<std::invoke_result_t<F>, std::string>> forge_blocking(Runtime& rt, F fn) {
    using R = std::invoke_result_t<F>;
    // Gives callers two layers of result: the outer error is the text of an exception, the inner
    // one is the forge call's own AppResult. Hence the paired checks r.ok() and r->ok() after each
    // use where the call returns an AppResult.
    auto guarded = [fn = std::move(fn)]() mutable -> Result<R, std::string> {
        try {
            return fn();
        } catch (const std::exception& e) {
            return err_text(e.what());
        } catch (...) {
            return err_text("unknown failure");
        }
    };
    co_return co_await run_blocking(rt.blocking(), std::move(guarded));
}

// The phase names follow the steps of open_pr and open_issue, and the agent id ties the event to a
// spawn whose agent may not exist yet.
void emit_progress(Context& ctx, const std::string& agent_id, const char* phase) {
    Json p = Json::object();
    p["agent_id"] = agent_id;
    p["phase"] = phase;
    ctx.emitter.emit("spawn-progress", p);
}

// Reports a failed opening twice: as an event carrying the phase, and as the returned error. The
// error is copied into the event before it is moved into the return value.
Err<std::string> spawn_failed(Context& ctx, const std::string& agent_id, const fs::path& workspace, std::string error,
                              const char* phase) {
    Json p = Json::object();
    p["error"] = error;
    p["agent_id_attempted"] = agent_id;
    p["workspace"] = workspace.string();
    p["phase"] = phase;
    ctx.emitter.emit("agent-spawn-failed", p);
    return Err<std::string>{std::move(error)};
}

// Takes only the leading digits: "42/files" gives "42" and "abc" gives an empty string.
std::string digits_after(std::string_view rest) {
    std::size_t n = 0;
    while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
    return std::string(rest.substr(0, n));
}

// Reads the number behind the first occurrence of the marker: "o/r/pull/42/files" with "/pull/"
// gives 42. No marker, no digit right behind it, or a zero gives none.
std::optional<std::uint32_t> nonzero_after(std::string_view text, std::string_view marker) {
    auto pos = text.find(marker);
    if (pos == std::string_view::npos) return std::nullopt;
    auto d = digits_after(text.substr(pos + marker.size()));
    auto n = parse_u32(d);
    if (!n || *n == 0 || d.empty()) return std::nullopt;
    return n;
}

// Turns "no forge" into the caller's own message, so commands can word it for creating or for
// opening.
Task<Result<std::unique_ptr<Forge>, std::string>> require_forge(Context& ctx, fs::path repo, const char* missing) {
    auto forge = co_await detect_forge(ctx.runtime, std::move(repo));
    if (!forge) co_return err_text(missing);
    co_return std::move(forge);
}

// The text a failed push answers: git's own words, classified.
std::string push_failure_text(const PushOutcome& out) {
    return classify_git_error(out.error.value_or("git push failed")).to_string();
}

// A failure after the push went through: the user must know the branch is on the remote.
Err<std::string> failed_after_push(const std::string& why, const PushOutcome& pushed) {
    return err_text(why + " (the branch " + pushed.branch + " was pushed to " + pushed.remote +
                    "; the pull request was not created)");
}

// A branch name from the forge, checked before it reaches git.
Task<bool> branch_acceptable(Context& ctx, const fs::path& workspace, const std::string& branch) {
    // The local check comes first and spares a git process for a name it already refuses. After it
    // git applies its own ref rules, and a git run that cannot start counts as a refusal.
    if (!is_safe_branch_name(branch)) co_return false;
    GitArgs args{"check-ref-format", "--branch", branch};
    auto r = co_await run_git_output(ctx.runtime, workspace, args);
    co_return r.ok() && r->success;
}

// In a linked worktree ".git" is a file, not the shared folder, so git is asked for the common
// directory. If that fails, the usual place below the workspace is used.
Task<fs::path> git_common_dir(Context& ctx, fs::path worktree, fs::path workspace) {
    GitArgs args{"rev-parse", "--path-format=absolute", "--git-common-dir"};
    auto r = co_await run_git(ctx.runtime, worktree, args);
    if (r.ok() && !r->empty()) co_return fs::path(*r);
    co_return workspace / ".git";
}

// Puts a context file into the worktree and lists it in the repository's exclude file, so git does
// not offer it for a commit. Both steps only log a failure: an agent without its context file is
// still worth opening. The exclude step runs even when the write failed.
Task<void> write_context(Context& ctx, const fs::path& worktree, const fs::path& workspace, const char* file,
                         const std::string& content, const char* what) {
    auto w = write_context_file(worktree / file, content);
    if (!w.ok()) log::warn(kForgeLog, "Failed to write {} context file: {}", what, w.error().to_string());
    auto common = co_await git_common_dir(ctx, worktree, workspace);
    auto ex = add_to_exclude(common, file);
    if (!ex.ok()) log::warn(kForgeLog, "Failed to add {} to the exclude list: {}", file, ex.error().to_string());
}

// Finds the agent under the lock, then types and submits with the lock released. Runs on
// its own: the program may wait at a start-up dialog until the user answers it.
Task<void> send_first_instruction(Context& ctx, std::string agent_id, std::string text) {
    auto agent = co_await agent_by_id(ctx.state, agent_id);
    // The agent may have been removed before this task got its turn; then there is nobody to
    // instruct.
    if (!agent) co_return;
    auto r = co_await type_and_submit(std::move(agent), ctx.registry, std::move(text));
    if (!r.ok()) log::warn(kForgeLog, "First instruction not delivered to {}: {}", agent_id, r.error().to_string());
}

// Arguments shared by open_pr and open_issue. The terminal size is applied only when both cols and
// rows are given.
struct OpenArgs {
    fs::path workspace;
    std::string agent_id;
    std::optional<std::string> instruction;
    std::optional<std::uint16_t> cols, rows;
};

Result<OpenArgs, std::string> read_open_args(const Args& a) {
    OpenArgs o;
    TRY(std::string ws, a.get<std::string>("workspace"));
    o.workspace = ws;
    TRY(auto id, a.opt<std::string>("agentId"));
    // An id chosen by the caller is checked before it is used. Without one a new UUID is made
    // here, early enough for the first progress event to carry it.
    if (auto refused = unsafe_id_error(id)) return err_text(*refused);
    o.agent_id = id ? *id : new_uuid_v4();
    TRY(o.instruction, a.opt<std::string>("instruction"));
    TRY(o.cols, a.opt<std::uint16_t>("cols"));
    TRY(o.rows, a.opt<std::uint16_t>("rows"));
    return o;
}

// An empty optional inside a success means the workspace is not a WSL path and needs no further
// care. For a WSL path the order matters: the distribution has to be running before a program can
// be looked up in it.
Task<Result<std::optional<WslPath>, std::string>> wsl_checks(Context& ctx, const fs::path& workspace) {
    if (!is_wsl_path(workspace)) co_return std::optional<WslPath>{};
    auto wsl = parse_wsl_path(workspace);
    if (!wsl.ok()) co_return err_text(wsl.error().to_string());
    auto up = co_await ensure_distro_running(ctx.runtime.blocking(), wsl->distro);
    if (!up.ok()) co_return err_text(up.error().to_string());
    auto cli = co_await check_cli_in_wsl(ctx.runtime.blocking(), "claude", wsl->distro);
    if (!cli.ok()) co_return err_text(cli.error().to_string());
    co_return std::optional<WslPath>(*wsl);
}

}  // namespace

// Replaces the whole set under the mutex; a command already running keeps the copy it took.
void set_forge_agent_hooks(ForgeAgentHooks h) {
    std::lock_guard lk(g_hooks_m);
    g_hooks = std::move(h);
}

// Accepts a bare number, a number with leading '#' or '!' signs, or a link: "#12" and "12" give
// 12, "o/r/-/merge_requests/7" gives 7. Text that matches none of these gives no value.
std::optional<std::uint32_t> parse_pr_number(std::string_view text) {
    auto t = trim_whitespace(text);
    while (!t.empty() && (t.front() == '#' || t.front() == '!')) t.remove_prefix(1);
    if (auto n = parse_u32(t)) return n;
    // The markers keep their slashes, so "/pull/" does not match inside "/pulls/5"; that form is
    // found by its own entry.
    for (std::string_view marker : {"/pull/", "/-/merge_requests/", "/pulls/"})
        if (auto n = nonzero_after(t, marker)) return n;
    return std::nullopt;
}

// Bare numbers and "#12" are settled by the pull request parser. A link such as "o/r/-/issues/5"
// falls through to the marker search, where "/issues/" also matches the longer GitLab form.
std::optional<std::uint32_t> parse_issue_number(std::string_view text) {
    if (auto n = parse_pr_number(text)) return n;
    auto t = trim_whitespace(text);
    while (!t.empty() && t.front() == '#') t.remove_prefix(1);
    return nonzero_after(t, "/issues/");
}

// Stands in for an agent id in events about a workspace. Path separators and colons become dashes:
// "C:\a/b" gives "workspace-C--a-b". Callers that wait for such an event have to build the same id
// from the same path text.
std::string workspace_event_id(std::string_view workspace_path) {
    std::string id = "workspace-";
    for (char c : workspace_path) id.push_back(c == '\\' || c == '/' || c == ':' ? '-' : c);
    return id;
}

// The status is written as a fixed "Open" because open_pr turns away merged, closed and unknown
// states before it gets here. Sections without content are left out, heading included.
std::string pr_context_markdown(std::uint32_t number, const std::string& title, const std::string& head_branch,
                                const std::string& base_branch, const PrContext& c) {
    std::string s = "# PR #" + std::to_string(number) + ": " + title + "\n**Status:** Open | **Branch:** " +
                    head_branch + " \u2192 " + base_branch + "\n";
    if (c.body && !c.body->empty()) s += "\n## Description\n" + *c.body + "\n";
    if (!c.comments.empty()) {
        s += "\n## Comments (" + std::to_string(c.comments.size()) + ")\n";
        for (const auto& cm : c.comments) s += "@" + cm.author + ": " + cm.body + "\n";
    }
    if (!c.reviews.empty()) {
        s += "\n## Reviews (" + std::to_string(c.reviews.size()) + ")\n";
        for (const auto& r : c.reviews) s += "@" + r.author + ": " + r.state + " \u2014 " + r.body + "\n";
    }
    return s;
}

std::string issue_context_markdown(std::uint32_t number, const std::string& title, const IssueContext& c) {
    std::string s = "# Issue #" + std::to_string(number) + ": " + title + "\n";
    if (!c.labels.empty()) {
        s += "**Labels:** ";
        // The separator goes before each entry except the first: two labels give "bug, ui".
        for (std::size_t i = 0; i < c.labels.size(); ++i) s += (i ? ", " : "") + c.labels[i].name;
        s += "\n";
    }
    if (!c.assignees.empty()) {
        s += "**Assignees:** ";
        // The std::string around the separator is needed here: what follows is the literal "@",
        // and two character pointers cannot be added. In the label line the right side is already
        // a string.
        for (std::size_t i = 0; i < c.assignees.size(); ++i) s += std::string(i ? ", " : "") + "@" + c.assignees[i];
        s += "\n";
    }
    if (c.body && !c.body->empty()) s += "\n## Description\n" + *c.body + "\n";
    if (!c.comments.empty()) {
        s += "\n## Comments (" + std::to_string(c.comments.size()) + ")\n";
        for (const auto& cm : c.comments) s += "@" + cm.author + ": " + cm.body + "\n";
    }
    return s;
}

// Without an instruction, or with one of blanks only, nothing is typed and the agent waits for the
// user, with the context file in its folder.
std::optional<std::string> pr_first_instruction(const std::optional<std::string>& instruction) {
    if (!instruction) return std::nullopt;
    auto t = trim_whitespace(*instruction);
    if (t.empty()) return std::nullopt;
    return "Read .vorn-pr-context.md for PR context, then: " + std::string(t);
}

// Unlike the pull request case there is a text even without an instruction, so an issue agent
// starts working at once. "add tests" becomes "... for issue context, then: add tests. Propose a
// plan first."
std::string issue_first_instruction(const std::optional<std::string>& instruction) {
    std::string_view t = instruction ? trim_whitespace(*instruction) : std::string_view{};
    if (t.empty())
        return "Read .vorn-issue-context.md for issue context, then work on the issue. Propose a plan first.";
    return "Read .vorn-issue-context.md for issue context, then: " + std::string(t) + ". Propose a plan first.";
}

AppResult<Unit> write_context_file(const fs::path& file, const std::string& content) {
    // Whole or not at all; a link planted at the name is replaced by the rename, never followed.
    if (auto ec = write_file_atomic(file, content)) return Err{app_error_from_io(ec)};
    return Unit{};
}

// Adds the name as a line of info/exclude unless it is there already, so repeated calls leave a
// single entry. A first read answers the common case without an edit; the edit then repeats the
// search on the text it is given, since the file may have changed in between.
AppResult<Unit> add_to_exclude(const fs::path& git_common_dir, const std::string& name) {
    const fs::path info = git_common_dir / "info";
    std::error_code ec;
    // The info folder may be absent in a repository; if it exists, this call succeeds without
    // changing it.
    fs::create_directories(info, ec);
    if (ec) return Err{app_error_from_io(ec)};
    const fs::path file = info / "exclude";
    std::string text;
    if (auto read = read_file_bounded(file, BoundedRead{4ull << 20, false})) {
        text = std::move(read).value();
    } else if (read.error() != std::errc::no_such_file_or_directory) {
        return Err{app_error_from_io(read.error())};
    }
    // One exact line; a longer name that merely contains this one does not count. A
    // byte-order mark in front of the first line is no part of it, as git reads the list.
    std::size_t start = text.starts_with(kUtf8Bom) ? kUtf8Bom.size() : 0;
    // The comparison includes the end so that an empty text gets one pass; the last line has no
    // newline behind it, and that ends the loop.
    while (start <= text.size()) {
        auto nl = text.find('\n', start);
        auto line = std::string_view(text).substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        if (trim_whitespace(line) == name) return Unit{};
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    // Written as a whole file, and made again on what git or the user changed meanwhile.
    const FileEdit append = [&](const std::optional<std::string>& cur) -> std::optional<std::string> {
        const std::string now = cur.value_or("");
        std::size_t at = now.starts_with(kUtf8Bom) ? kUtf8Bom.size() : 0;
        while (at <= now.size()) {
            const auto nl = now.find('\n', at);
            const auto line = std::string_view(now).substr(at, nl == std::string::npos ? std::string::npos : nl - at);
            if (trim_whitespace(line) == name) return std::nullopt;
            if (nl == std::string::npos) break;
            at = nl + 1;
        }
        // Completes an unterminated last line first: "a" with the name "b" becomes "a\nb\n", while
        // an empty file becomes "b\n".
        return now + (now.empty() || now.back() == '\n' ? "" : "\n") + name + "\n";
    };
    const FileEditOutcome done = edit_file_atomic(file, append);
    if (done.error) return Err{app_error_from_io(done.error)};
    return Unit{};
}

// ---- creation and descriptions ----

namespace {

// The open pull request an agent works on when it was opened from one whose branch is not
// the agent's own; none for every other agent (its pull request is the one create_pr opens).
Task<Result<std::optional<PrView>, std::string>> linked_pull_request(Context& ctx, const std::string& id,
                                                                     const fs::path& workspace,
                                                                     const std::string& own_branch) {
    using Linked = std::optional<PrView>;
    std::optional<std::string> url;
    {
        auto g = co_await ctx.state.agents.lock();
        for (const auto& a : *g) {
            if (a->id() != id) continue;
            const GitStatus st = a->git_status();
            // After a merge or a close the stored link no longer counts, which leaves the agent
            // free to open a new pull request.
            if (st != GitStatus::Merged && st != GitStatus::PrClosed) url = a->pr_url();
            break;
        }
    }
    if (!url || url->empty()) co_return Linked{};
    auto forge = co_await detect_forge(ctx.runtime, workspace);
    if (!forge) co_return Linked{};
    // Shared ownership lets the job on the pool hold the forge for as long as it runs, and keeps
    // the callable copyable.
    std::shared_ptr<Forge> f(std::move(forge));
    const std::string u = *url;
    auto call = [f, u] { return f->view_pr(u); };
    auto viewed = co_await forge_blocking(ctx.runtime, std::move(call));
    if (!viewed.ok()) co_return err_text("PR query task failed: " + viewed.error());
    if (!viewed->ok()) {
        // A pull request the forge no longer knows leaves the agent free to open a new one.
        if (viewed->error().kind() == ErrorKind::BranchNotFound) co_return Linked{};
        // Anything else: opening a second pull request on a guess would split the work.
        co_return err_text("Could not read the agent's pull request " + u + ": " + viewed->error().to_string());
    }
    PrView view = std::move(*viewed).value();
    // A pull request from the agent's own branch is not a linked one: create_pr handles it by its
    // ordinary push. A view that passes this line has a head branch, and push_to_pull_request
    // relies on that.
    if (view.state != PrState::Open || !view.head_branch || *view.head_branch == own_branch) co_return Linked{};
    co_return Linked{std::move(view)};
}

// Pushes the agent's branch to the pull request's head branch (no force: commits others
// pushed there are never overwritten) and keeps that pull request as the agent's.
Task<CommandResult> push_to_pull_request(Context& ctx, const std::string& id, const fs::path& workspace,
                                         const fs::path& worktree, const std::string& own_branch, const PrView& pr) {
    // Dereferenced without a check: linked_pull_request returns a view only when its head branch
    // is known.
    const std::string head = *pr.head_branch;
    const std::string label = pr.number ? "PR #" + std::to_string(*pr.number) : "The pull request " + pr.url;
    // When the forge does not say whether the pull request crosses repositories, it is taken to be
    // in this one.
    if (pr.cross_repository.value_or(false))
        co_return err_text(label + " takes its commits from a fork: its branch '" + head +
                           "' cannot be pushed from this repository. Push the agent's branch '" + own_branch +
                           "' to the fork yourself.");
    // The name comes from the forge and goes into a refspec, where a character such as ':' would
    // change which refs are meant.
    if (!co_await branch_acceptable(ctx, workspace, head))
        co_return err_text("Refusing the branch name given by the forge: " + head);
    // Full ref names leave git no choice between a branch and a tag of the same name. For the
    // agent branch "work-1" and the head "topic" the refspec is
    // "refs/heads/work-1:refs/heads/topic".
    GitArgs push{"push", "--end-of-options", "origin", "refs/heads/" + own_branch + ":refs/heads/" + head};
    auto pushed = co_await run_git_output(ctx.runtime, worktree, push);
    if (!pushed.ok()) co_return boundary(pushed.error());
    if (!pushed->success)
        co_return err_text("Could not push to the branch '" + head + "' of " + label + ": " +
                           classify_git_error(pushed->stderr).to_string());
    PrResult result;
    result.url = pr.url;
    result.number = pr.number;
    result.title = pr.title;
    {
        // The agent is looked up again because the list was not locked during the push. If it is
        // gone by now, no event is sent, but the answer still describes the pull request that
        // received the commits.
        auto g = co_await ctx.state.agents.lock();
        for (const auto& ag : *g) {
            if (ag->id() != id) continue;
            ag->set_git_status(GitStatus::PrCreated);
            emit_git_status(ctx, *ag);
            Json ev = Json::object();
            ev["agent_id"] = id;
            ev["pr_url"] = pr.url;
            ev["pr_number"] = pr.number ? Json(*pr.number) : Json(nullptr);
            ctx.emitter.emit("pr-created", ev);
            break;
        }
    }
    co_return to_json(result);
}

}  // namespace

// Works in a strict order: agent data, forge, linked pull request, push, creation, then the
// agent's state. Steps that can refuse without side effects come before the push, because a pushed
// branch is not taken back if a later step fails.
Task<CommandResult> create_pr(Context& ctx, Args a) {
    CO_TRY(std::string id, a.get<std::string>("agentId"));
    CO_TRY(std::optional<std::string> title, a.opt<std::string>("title"));
    CO_TRY(std::optional<std::string> body, a.opt<std::string>("body"));

    // A copy, so the agent list is not locked during the network calls that follow.
    auto agent = co_await copy_agent(ctx, id);
    if (!agent) co_return err_text("Agent not found");
    if (!agent->workspace) co_return err_text("Git operations require a workspace agent");
    if (!agent->worktree) co_return err_text("No worktree path");
    if (!agent->source_branch) co_return err_text("Source branch not set");
    if (!agent->worktree_branch) co_return err_text("Worktree branch not set");
    const fs::path workspace = *agent->workspace;
    const fs::path worktree = *agent->worktree;
    const std::string base = *agent->source_branch;
    const std::string head = *agent->worktree_branch;
    // "HEAD" in place of a branch name means that no branch is checked out, so there is nothing a
    // pull request could be opened from.
    if (head == "HEAD") co_return err_text(kDetached);
    // Nothing is pushed for a pull request that could not be opened.
    auto found = co_await require_forge(ctx, workspace, kNoForgeCreate);
    if (!found.ok()) co_return err_text(found.error());

    // An agent opened from a pull request works on that pull request.
    auto linked = co_await linked_pull_request(ctx, id, workspace, head);
    if (!linked.ok()) co_return err_text(linked.error());
    // The commits go to the existing pull request, so title and body are not used on this path.
    if (linked->has_value()) co_return co_await push_to_pull_request(ctx, id, workspace, worktree, head, **linked);

    // Names no remote. The push outcome says which one was used, and failed_after_push quotes it
    // to the user.
    std::optional<std::string> no_remote;
    std::optional<std::string> branch = head;
    auto pushed = co_await push_with_upstream(ctx.runtime, worktree, no_remote, branch);
    if (!pushed.ok()) co_return boundary(pushed.error());
    // Opening a pull request for commits the remote never got would describe the wrong branch.
    if (!pushed->success) co_return err_text(push_failure_text(*pushed));

    auto forge = std::move(found).value();
    // The defaults apply only when an argument is absent; an empty title or body is passed on as
    // given. Agent "worker" on branch "topic" gets the title "worker: topic".
    const std::string t = title ? *title : agent->name + ": " + head;
    const std::string b = body ? *body : "Changes by agent: " + agent->name;
    std::shared_ptr<Forge> f(std::move(forge));
    // Everything is captured by value, since the call runs on a pool thread.
    auto call = [f, workspace, head, base, t, b] { return f->create_pr(workspace, head, base, t, b); };
    auto created = co_await forge_blocking(ctx.runtime, std::move(call));
    // From here on the branch is on the remote, so both failure layers go through
    // failed_after_push.
    if (!created.ok()) co_return failed_after_push("create_pr task failed: " + created.error(), *pushed);
    if (!created->ok()) co_return failed_after_push(created->error().to_string(), *pushed);
    PrResult result = std::move(*created).value();

    {
        // Searched again, as time has passed since the copy was taken. Status, link and both
        // events are handled under one lock, so other holders of the lock do not see the new
        // status without its link.
        auto g = co_await ctx.state.agents.lock();
        for (const auto& ag : *g) {
            if (ag->id() != id) continue;
            ag->set_git_status(GitStatus::PrCreated);
            // This link is what linked_pull_request follows on a later call, and what open_pr
            // compares to find out that a pull request already has an agent.
            ag->set_pr_url(result.url);
            emit_git_status(ctx, *ag);
            Json ev = Json::object();
            ev["agent_id"] = id;
            ev["pr_url"] = result.url ? Json(*result.url) : Json(nullptr);
            ev["pr_number"] = result.number ? Json(*result.number) : Json(nullptr);
            ctx.emitter.emit("pr-created", ev);
            break;
        }
    }
    co_return to_json(result);
}

// Opens a pull request from the branch checked out in the workspace itself. It follows the same
// order as create_pr, but has no agent to update and sends no event; the answer is its whole
// result.
Task<CommandResult> create_workspace_pr(Context& ctx, Args a) {
    CO_TRY(std::string ws, a.get<std::string>("workspacePath"));
    CO_TRY(std::string target, a.get<std::string>("targetBranch"));
    CO_TRY(std::string title, a.get<std::string>("title"));
    CO_TRY(std::optional<std::string> body, a.opt<std::string>("body"));
    if (auto checked = check_git_value(GitValue::Branch, target); !checked) co_return boundary(checked.error());
    const fs::path workspace = ws;

    auto lock = repo_lock_for(ctx.state, ws);
    // Held until the command returns, so that other work taking this lock cannot switch the branch
    // between reading it, pushing it and opening the pull request.
    auto guard = co_await lock->write();

    GitArgs rev{"rev-parse", "--abbrev-ref", "HEAD"};
    auto current = co_await run_git(ctx.runtime, workspace, rev);
    if (!current.ok()) co_return boundary(current.error());
    const std::string head = *current;
    // In a detached state this git query prints the word "HEAD" instead of a branch name.
    if (head == "HEAD") co_return err_text(kDetached);
    // Compared before the forge lookup and the push, so this mistake costs no network access.
    if (head == target)
        co_return err_text("The workspace is on " + target + ": a pull request cannot go from a branch into itself");
    // Nothing is pushed for a pull request that could not be opened.
    auto found = co_await require_forge(ctx, workspace, kNoForgeCreate);
    if (!found.ok()) co_return err_text(found.error());

    std::optional<std::string> no_remote;
    std::optional<std::string> branch = head;
    auto pushed = co_await push_with_upstream(ctx.runtime, workspace, no_remote, branch);
    if (!pushed.ok()) co_return boundary(pushed.error());
    if (!pushed->success) co_return err_text(push_failure_text(*pushed));

    auto forge = std::move(found).value();
    const std::string b = body.value_or("");
    std::shared_ptr<Forge> f(std::move(forge));
    auto call = [f, workspace, head, target, title, b] { return f->create_pr(workspace, head, target, title, b); };
    auto created = co_await forge_blocking(ctx.runtime, std::move(call));
    if (!created.ok()) co_return failed_after_push("create_workspace_pr task failed: " + created.error(), *pushed);
    if (!created->ok()) co_return failed_after_push(created->error().to_string(), *pushed);
    co_return to_json(created->value());
}

// Only starts the work: the command answers null at once, and the outcome comes later as an event
// of one of the two types named below. An unknown agent or another unusable request still fails
// directly.
Task<CommandResult> generate_pr_description(Context& ctx, Args a) {
    CO_TRY(std::string id, a.get<std::string>("agentId"));
    CO_TRY(GenerationRequest req, co_await agent_generation_request(ctx, id, true));
    req.build_prompt = pr_description_prompt;
    req.success_type = "PrDescriptionGenerated";
    req.failure_type = "PrDescriptionFailed";
    req.label = "PR description";
    start_generation(ctx.runtime, ctx.emitter, std::move(req));
    co_return Json(nullptr);
}

// The same generation without an agent: the request is filled in by hand, the workspace is the
// working folder, and events carry the id derived from its path.
Task<CommandResult> generate_workspace_pr_description(Context& ctx, Args a) {
    CO_TRY(std::string ws, a.get<std::string>("workspacePath"));
    CO_TRY(std::string target, a.get<std::string>("targetBranch"));
    CO_TRY(std::optional<std::string> kind, a.opt<std::string>("agentType"));
    if (auto checked = check_git_value(GitValue::Ref, target); !checked) co_return boundary(checked.error());
    const std::string event_id = workspace_event_id(ws);
    // An agent type given by the caller is taken as it is. Otherwise the tools are probed on the
    // blocking pool, claude first, and codex only when claude is not available.
    if (!kind) {
        if (co_await run_blocking(ctx.runtime.blocking(), [] { return cli_available("claude"); })) kind = "ClaudeCode";
        else if (co_await run_blocking(ctx.runtime.blocking(), [] { return cli_available("codex"); })) kind = "Codex";
    }
    // With no tool to ask, the failure goes out as the same event type a failed generation uses,
    // and the command itself succeeds with null. Listeners therefore need only one path for
    // failures.
    if (!kind) {
        Json ev = Json::object();
        ev["agent_id"] = event_id;
        Json inner = Json::object();
        inner["type"] = "WorkspacePrDescriptionFailed";
        ev["event"] = inner;
        ctx.emitter.emit("agent-event", ev);
        co_return Json(nullptr);
    }
    GenerationRequest req;
    req.agent_id = event_id;
    req.workdir = ws;
    req.agent_type = *kind;
    // Three dots limit the diff to what the workspace's branch changed since it left the target;
    // newer commits on the target stay out of the description.
    req.git_args = {"diff", "--end-of-options", target + "...HEAD"};
    req.build_prompt = pr_description_prompt;
    req.success_type = "WorkspacePrDescriptionGenerated";
    req.failure_type = "WorkspacePrDescriptionFailed";
    req.label = "workspace PR description";
    start_generation(ctx.runtime, ctx.emitter, std::move(req));
    co_return Json(nullptr);
}

// Only raises the signal and answers at once; the states may still be the old ones when the caller
// gets its null.
Task<CommandResult> refresh_pr_states(Context& ctx, Args) {
    signal_pr_reconcile(ctx.state);
    co_return Json(nullptr);
}

// ---- listing ----

Task<CommandResult> list_prs(Context& ctx, Args a) {
    CO_TRY(std::string ws, a.get<std::string>("workspace"));
    const fs::path repo = ws;
    auto forge = co_await detect_forge(ctx.runtime, repo);
    // A workspace without a forge has an empty list, which callers can show like any other, not an
    // error.
    if (!forge) co_return Json::array();
    std::shared_ptr<Forge> f(std::move(forge));
    auto call = [f, repo] { return f->list_prs(repo); };
    auto r = co_await forge_blocking(ctx.runtime, std::move(call));
    // The outer failure is an exception inside the call and gets the command's name; the inner one
    // is the forge's own error and keeps its text.
    if (!r.ok()) co_return err_text("list_prs task failed: " + r.error());
    if (!r->ok()) co_return boundary(r->error());
    co_return to_json(r->value());
}

Task<CommandResult> list_issues(Context& ctx, Args a) {
    CO_TRY(std::string ws, a.get<std::string>("workspace"));
    const fs::path repo = ws;
    auto forge = co_await detect_forge(ctx.runtime, repo);
    // As in list_prs, no forge means no issues and not a failure.
    if (!forge) co_return Json::array();
    std::shared_ptr<Forge> f(std::move(forge));
    auto call = [f, repo] { return f->list_issues(repo); };
    auto r = co_await forge_blocking(ctx.runtime, std::move(call));
    if (!r.ok()) co_return err_text("list_issues task failed: " + r.error());
    if (!r->ok()) co_return boundary(r->error());
    co_return to_json(r->value());
}

Task<CommandResult> get_issue_context(Context& ctx, Args a) {
    CO_TRY(std::string ws, a.get<std::string>("workspace"));
    CO_TRY(std::uint32_t number, a.get<std::uint32_t>("number"));
    const fs::path repo = ws;
    auto forge = co_await detect_forge(ctx.runtime, repo);
    // A single issue was asked for by number, so here a workspace without a forge is an error and
    // not an empty answer.
    if (!forge) co_return err_text("No forge detected for this workspace");
    std::shared_ptr<Forge> f(std::move(forge));
    auto call = [f, repo, number] { return f->issue_context(repo, number); };
    auto r = co_await forge_blocking(ctx.runtime, std::move(call));
    if (!r.ok()) co_return err_text("get_issue_context task failed: " + r.error());
    if (!r->ok()) co_return boundary(r->error());
    co_return to_json(r->value());
}

// ---- opening as agents ----

Task<CommandResult> open_pr(Context& ctx, Args a) {
    CO_TRY(std::string raw, a.get<std::string>("prUrlOrNumber"));
    // Everything that can be refused from the arguments alone is settled before the first event.
    // Such errors are returned as plain text without an "agent-spawn-failed" event.
    CO_TRY(OpenArgs o, read_open_args(a));
    auto number = parse_pr_number(raw);
    if (!number) co_return err_text("Could not parse PR number from: " + raw);
    const std::string n = std::to_string(*number);
    const ForgeAgentHooks h = hooks();
    // Without the hooks no agent could be created, so the command stops before it queries the
    // forge.
    if (!h.complete()) co_return err_text(kForgeAgentsUnavailable);

    emit_progress(ctx, o.agent_id, "querying_pr");
    auto forge = co_await detect_forge(ctx.runtime, o.workspace);
    if (!forge) co_return spawn_failed(ctx, o.agent_id, o.workspace, kNoForgeOpen, "querying_pr");
    std::shared_ptr<Forge> f(std::move(forge));
    const fs::path ws = o.workspace;
    const std::uint32_t num = *number;
    // One job on the pool makes both queries. The view comes first, and if it fails, the TRY
    // returns its error and the context is not requested.
    auto call = [f, ws, num]() -> AppResult<std::pair<PrView, PrContext>> {
        TRY(PrView v, f->view_pr_by_number(ws, num));
        return std::make_pair(std::move(v), f->pr_context(ws, num));
    };
    auto queried = co_await forge_blocking(ctx.runtime, std::move(call));
    if (!queried.ok())
        co_return spawn_failed(ctx, o.agent_id, o.workspace, "PR query task failed: " + queried.error(), "querying_pr");
    if (!queried->ok())
        co_return spawn_failed(ctx, o.agent_id, o.workspace, queried->error().to_string(), "querying_pr");
    auto [view, context] = std::move(*queried).value();
    if (view.state == PrState::Merged)
        co_return spawn_failed(ctx, o.agent_id, o.workspace, "PR #" + n + " is already merged", "querying_pr");
    if (view.state == PrState::Closed)
        co_return spawn_failed(ctx, o.agent_id, o.workspace, "PR #" + n + " is closed", "querying_pr");
    // A state that could not be recognised is refused too, since the context file will call the
    // pull request open.
    if (view.state == PrState::Unknown)
        co_return spawn_failed(ctx, o.agent_id, o.workspace, "PR #" + n + " has unknown state", "querying_pr");
    if (!view.head_branch)
        co_return spawn_failed(ctx, o.agent_id, o.workspace, "Could not determine head branch for PR #" + n,
                               "querying_pr");
    const std::string head = *view.head_branch;
    {
        // Two agents on one pull request would compete for its branch. The name is copied out and
        // the lock released before the failure event is sent.
        std::optional<std::string> holder;
        auto g = co_await ctx.state.agents.lock();
        for (const auto& other : *g)
            if (other->pr_url() && *other->pr_url() == view.url) holder = other->name();
        g.unlock();
        if (holder)
            co_return spawn_failed(ctx, o.agent_id, o.workspace,
                                   "PR #" + n + " is already open by agent \"" + *holder + "\"", "querying_pr");
    }

    emit_progress(ctx, o.agent_id, "fetching_branch");
    // Needed before the fetch: the git command below is given the WSL path, so the distribution
    // has to be up by then.
    auto wsl = co_await wsl_checks(ctx, o.workspace);
    if (!wsl.ok()) co_return spawn_failed(ctx, o.agent_id, o.workspace, wsl.error(), "fetching_branch");
    if (!co_await branch_acceptable(ctx, o.workspace, head))
        co_return spawn_failed(ctx, o.agent_id, o.workspace, "Refusing the branch name given by the forge: " + head,
                               "fetching_branch");
    // An explicit refspec: the branch lands only in its remote-tracking ref.
    GitArgs fetch{"fetch", "--end-of-options", "origin", "+refs/heads/" + head + ":refs/remotes/origin/" + head};
    auto fetched = co_await run_git_in(ctx.runtime, o.workspace, fetch, *wsl);
    if (!fetched.ok())
        co_return spawn_failed(ctx, o.agent_id, o.workspace,
                               "Failed to fetch branch '" + head + "': " + fetched.error().to_string(),
                               "fetching_branch");
    // origin's branch of that name is not the pull request's: the agent would work on other code.
    if (view.cross_repository.value_or(false))
        co_return spawn_failed(ctx, o.agent_id, o.workspace,
                               "PR #" + n + " comes from a fork: origin's branch '" + head +
                                   "' is not the pull request's, so it cannot be opened as an agent",
                               "fetching_branch");

    // Created only after the checks and the fetch have passed, so the failures above leave no
    // agent object behind.
    auto agent = h.create_agent(o.agent_id, "PR #" + n + ": " + view.title.value_or("PR agent"));
    if (*wsl) agent->set_wsl(*wsl);
    if (o.cols && o.rows) agent->set_pty_size(*o.cols, *o.rows);

    emit_progress(ctx, o.agent_id, "creating_worktree");
    // Starts the worktree at the commit just fetched and not at a local branch of the same name,
    // which may be older or absent.
    std::optional<std::string> base_ref = "origin/" + head;
    auto prepared = co_await h.prepare_worktree(ctx, agent, o.workspace, *wsl, base_ref);
    if (!prepared.ok()) {
        // Recognised by the wording of the error text, so a change to that wording would turn this
        // advice back into the plain error.
        if (prepared.error().find("already checked out") != std::string::npos)
            co_return spawn_failed(
                ctx, o.agent_id, o.workspace,
                "Branch '" + head + "' is already checked out by another agent. Merge or remove that agent first.",
                "creating_worktree");
        co_return err_text(prepared.error());
    }
    // Orphan cleanup leaves the new folder alone until the agent is registered.
    const auto claim = std::move(prepared).value();
    // Set before the agent is registered, so once it is in the list a second open_pr for the same
    // link finds it as the holder.
    agent->set_pr_url(view.url);
    if (auto wt = agent->worktree_path()) {
        auto md = pr_context_markdown(*number, view.title.value_or("PR agent"), head,
                                      agent->source_branch().value_or("main"), context);
        co_await write_context(ctx, *wt, o.workspace, kPrContextFile, md, "PR");
    }
    // Decided before the process starts; an empty value means that no text will be typed.
    auto first = pr_first_instruction(o.instruction);

    emit_progress(ctx, o.agent_id, "spawning_process");
    auto info = co_await h.spawn_and_register(ctx, agent, o.workspace);
    if (!info.ok()) co_return err_text(info.error());
    // Detached because the answer must not wait for the program to accept input. Id and text are
    // passed by value and live in the task, but the context is a reference and has to outlive it.
    if (first) spawn_detached(ctx.runtime.executor(), send_first_instruction(ctx, o.agent_id, std::move(*first)));
    auto j = agent_info_to_json(*info);
    if (!j.ok()) co_return err_text(j.error());
    co_return std::move(j).value();
}

// Follows open_pr with fewer steps: an issue has no branch, so nothing is fetched, and no search
// is made for another agent on the same issue. The issue's state is not examined.
Task<CommandResult> open_issue(Context& ctx, Args a) {
    CO_TRY(std::string raw, a.get<std::string>("issueNumberOrUrl"));
    CO_TRY(OpenArgs o, read_open_args(a));
    auto number = parse_issue_number(raw);
    if (!number) co_return err_text("Could not parse issue number from: " + raw);
    const std::string n = std::to_string(*number);
    const ForgeAgentHooks h = hooks();
    if (!h.complete()) co_return err_text(kForgeAgentsUnavailable);

    emit_progress(ctx, o.agent_id, "querying_issue");
    auto forge = co_await detect_forge(ctx.runtime, o.workspace);
    if (!forge) co_return spawn_failed(ctx, o.agent_id, o.workspace, kNoForgeOpen, "querying_issue");
    std::shared_ptr<Forge> f(std::move(forge));
    const fs::path ws = o.workspace;
    const std::uint32_t num = *number;
    auto call = [f, ws, num] { return f->issue_context(ws, num); };
    auto queried = co_await forge_blocking(ctx.runtime, std::move(call));
    if (!queried.ok())
        co_return spawn_failed(ctx, o.agent_id, o.workspace, "Issue query task failed: " + queried.error(),
                               "querying_issue");
    if (!queried->ok())
        co_return spawn_failed(ctx, o.agent_id, o.workspace, queried->error().to_string(), "querying_issue");
    IssueContext issue = std::move(*queried).value();
    // The number replaces an absent title, both in the agent's name and in the context file's
    // heading.
    const std::string title = issue.title.value_or("Issue #" + n);

    auto agent = h.create_agent(o.agent_id, "Issue #" + n + ": " + title);
    if (o.cols && o.rows) agent->set_pty_size(*o.cols, *o.rows);
    auto wsl = co_await wsl_checks(ctx, o.workspace);
    // Reported under the worktree phase although that phase is announced only below, since
    // open_issue has no fetching phase.
    if (!wsl.ok()) co_return spawn_failed(ctx, o.agent_id, o.workspace, wsl.error(), "creating_worktree");
    if (*wsl) agent->set_wsl(*wsl);

    emit_progress(ctx, o.agent_id, "creating_worktree");
    // Left empty because there is no branch to continue; open_pr passes the fetched head here.
    std::optional<std::string> no_base;
    auto prepared = co_await h.prepare_worktree(ctx, agent, o.workspace, *wsl, no_base);
    if (!prepared.ok()) co_return err_text(prepared.error());
    // Not read again, but it has to stay in scope: it protects the new folder from orphan cleanup
    // until the agent is registered further down.
    const auto claim = std::move(prepared).value();
    if (auto wt = agent->worktree_path()) {
        auto md = issue_context_markdown(*number, title, issue);
        co_await write_context(ctx, *wt, o.workspace, kIssueContextFile, md, "issue");
    }
    const std::string first = issue_first_instruction(o.instruction);

    emit_progress(ctx, o.agent_id, "spawning_process");
    auto info = co_await h.spawn_and_register(ctx, agent, o.workspace);
    if (!info.ok()) co_return err_text(info.error());
    // Sent without a condition, since issue_first_instruction returns a text in both of its cases.
    spawn_detached(ctx.runtime.executor(), send_first_instruction(ctx, o.agent_id, first));
    auto j = agent_info_to_json(*info);
    if (!j.ok()) co_return err_text(j.error());
    co_return std::move(j).value();
}

}  // namespace vorn::commands
