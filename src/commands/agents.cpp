/*
 * Runs the life of an agent as commands: preparing a git worktree, starting the program, passing
 * input, stopping and cleaning up. A spawn checks its arguments, prepares the folder and starts
 * the program, and only after a successful start puts the agent in ctx.state.agents in place of
 * earlier entries with its id. Stopping takes the entries out under the list's lock and ends them
 * after releasing it, leaving a record in restored_agents for a later resume or removal. Cleanup
 * compares paths and branch names with the agent's id or workspace before it deletes anything.
 */
#include "commands/agents.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "agent/agent_work.hpp"
#include "agent/kinds.hpp"
#include "agent/registry.hpp"
#include "agent/shell.hpp"
#include "base/args.hpp"
#include "base/both.hpp"
#include "base/folders.hpp"
#include "base/log.hpp"
#include "commands/git_actions.hpp"
#include "settings/preferences.hpp"
#include "agent/bin_resolve.hpp"
#include "commands/commands.hpp"
#include "git_ops/git.hpp"
#include "git_ops/repo.hpp"
#include "base/text.hpp"
#include "session/session.hpp"
#include "commands/tray.hpp"
#include "worktree/asset_links.hpp"
#include "worktree/dep_links.hpp"
#include "worktree/hooks.hpp"
#include "worktree/isolation.hpp"
#include "worktree/isolation_hide.hpp"
#include "worktree/links.hpp"
#include "worktree/naming.hpp"
#include "worktree/worktree.hpp"
#include "wsl/path.hpp"
#include "wsl/wsl.hpp"
#include "worktree/diff.hpp"

namespace vorn::commands {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kAgentsLog = "vorn_lib::commands";

// Gives None for an absent value and the quoted text inside Some(...) otherwise, so an empty
// string stays distinct from no value in the log.
std::string debug_opt(const std::optional<std::string>& v) {
    if (!v) return "None";
    return "Some(" + debug_quoted(*v) + ")";
}

// Takes every agent with that id out of the list.
std::vector<std::shared_ptr<Agent>> take_agents(std::vector<std::shared_ptr<Agent>>& list, const std::string& id) {
    // The caller must hold the list's lock. Null entries are left in place, and the order of the
    // remaining agents is kept.
    std::vector<std::shared_ptr<Agent>> taken;
    for (auto it = list.begin(); it != list.end();) {
        if (*it && (*it)->id() == id) {
            taken.push_back(std::move(*it));
            // erase returns the element after the removed one; advancing here as well would skip a
            // neighbour with the same id.
            it = list.erase(it);
        } else {
            ++it;
        }
    }
    return taken;
}

std::string not_found(const std::string& id) { return fmt::format("Agent {} not found", id); }

void emit_progress(Context& ctx, const std::string& id, std::string_view phase) {
    ctx.emitter.emit("spawn-progress", Json{{"agent_id", id}, {"phase", std::string(phase)}});
}

// An info that cannot be turned into JSON sends no event, and the caller is not told.
void emit_info(Context& ctx, std::string_view event, const AgentInfo& info) {
    auto j = agent_info_to_json(info);
    if (j.ok()) ctx.emitter.emit(event, *j);
}

// Entries that cannot be converted are left out, so the array can be shorter than the input.
Json infos_json(const std::vector<AgentInfo>& infos) {
    Json out = Json::array();
    for (const auto& i : infos) {
        auto j = agent_info_to_json(i);
        if (j.ok()) out.push_back(std::move(*j));
    }
    return out;
}

// A missing data directory is not an error here: callers go on with an empty path.
fs::path data_dir_or_empty() {
    auto d = app_data_dir();
    return d.ok() ? *d : fs::path{};
}

// Gives nullopt when git fails. On a detached HEAD git prints the literal word HEAD, so callers
// that want a branch must compare with "HEAD" first.
Task<std::optional<std::string>> rev_parse_head(Context& ctx, const fs::path& folder,
                                                const std::optional<WslPath>& wsl) {
    GitArgs args = {"rev-parse", "--abbrev-ref", "HEAD"};
    auto r = co_await run_git_in(ctx.runtime, folder, std::move(args), wsl);
    if (!r.ok()) co_return std::nullopt;
    co_return std::string(trim_whitespace(*r));
}

// Makes two spellings of one folder comparable. weakly_canonical resolves links in the part that
// exists and accepts a missing rest; if it fails, the path is only tidied as text.
fs::path normal(const fs::path& p) {
    std::error_code ec;
    auto c = fs::weakly_canonical(p, ec);
    return (ec ? p : c).lexically_normal();
}

// Whether `folder` is a worktree of `workspace` with `branch` checked out.
Task<bool> is_agent_worktree(Context& ctx, const fs::path& workspace, const fs::path& folder, const std::string& branch,
                             const std::optional<WslPath>& wsl) {
    // Porcelain output has one block per worktree: a line "worktree <path>", then among others
    // "branch refs/heads/<name>". A detached worktree has no branch line, so its block never
    // answers true.
    GitArgs args = {"worktree", "list", "--porcelain"};
    auto r = co_await run_git_in(ctx.runtime, workspace, std::move(args), wsl);
    if (!r.ok()) co_return false;
    const fs::path want = normal(folder);
    bool in_entry = false;
    for (auto line : split_lines(*r)) {
        if (line.starts_with("worktree ")) {
            // Decides for each block whether the lines that follow belong to the wanted folder.
            // The 9 is the length of "worktree " with its space.
            in_entry = normal(fs::path(std::string(line.substr(9)))) == want;
        } else if (in_entry && line.starts_with("branch ")) {
            // For branch vorn/a1 the line "branch refs/heads/vorn/a1" loses its first 7 characters
            // and leaves "refs/heads/vorn/a1", which matches. Comparing the full ref keeps a
            // longer name with the same ending from passing.
            co_return line.substr(7) == "refs/heads/" + branch;
        }
    }
    co_return false;
}

// Tells whether deleting the branch would lose commits. It counts commits reachable from the
// branch but not from the workspace's HEAD: two commits ahead prints "2" and gives true, a fully
// merged branch prints "0" and gives false. A branch that does not resolve gives false.
Task<bool> branch_has_own_commits(Context& ctx, const fs::path& workspace, const std::string& branch,
                                  const std::optional<WslPath>& wsl) {
    GitArgs exists = {"rev-parse", "--verify", "--quiet", "refs/heads/" + branch};
    auto e = co_await run_git_in(ctx.runtime, workspace, std::move(exists), wsl);
    if (!e.ok()) co_return false;
    GitArgs count = {"rev-list", "--count", "HEAD.." + branch};
    auto c = co_await run_git_in(ctx.runtime, workspace, std::move(count), wsl);
    // When it cannot be counted, keep the branch: losing commits is the worse mistake.
    if (!c.ok()) co_return true;
    co_return std::string(trim_whitespace(*c)) != "0";
}

// Compares paths as text only and resolves no links. With a workspace, the parent must be exactly
// the folder worktrees_parent gives. Without one, the names decide: /r/.worktrees/vorn/fox passes,
// while /r/.worktrees/vorn fails because its own parent is .worktrees.
bool under_vorn_worktrees(const fs::path& worktree, const std::optional<fs::path>& workspace) {
    const fs::path w = without_trailing_separator(worktree.lexically_normal());
    const fs::path parent = w.parent_path();
    // An empty, "." or ".." last part names no folder of its own, so it could stand for the shared
    // parent or something above it.
    if (w.filename().empty() || w.filename() == "." || w.filename() == "..") return false;
    if (workspace) return parent == without_trailing_separator(worktrees_parent(*workspace).lexically_normal());
    return parent.filename() == "vorn" && parent.parent_path().filename() == ".worktrees";
}

// The folder is worked out again from the id and compared, so the recorded path alone is not
// enough. An id that is not a UUID never matches.
bool is_free_folder_of(const fs::path& worktree, const std::string& id) {
    return is_uuid(id) &&
           without_trailing_separator(worktree.lexically_normal()) == free_agent_folder(id).lexically_normal();
}

// A spawn that failed before its program ran leaves nothing behind: the worktree it made holds
// nothing of the user's yet. A resumed agent's branch may hold its earlier commits; it stays.
Task<void> undo_spawn_worktree(Context& ctx, const Agent& agent, const fs::path& workspace,
                               const std::optional<WslPath>& wsl, bool drop_branch) {
    // The worktree goes before the branch because git refuses to delete a branch that is checked
    // out in a worktree. Failures here are logged or ignored, so the caller still reports the
    // error that ended the spawn.
    const auto path = agent.worktree_path();
    if (!path) co_return;
    if (auto removed = co_await remove_worktree(ctx.runtime, *path); !removed.ok())
        log::warn(kAgentsLog, "Worktree of failed spawn {} not removed: {}", agent.id(), removed.error().to_string());
    if (!drop_branch) co_return;
    const std::string branch = "vorn/" + agent.id();
    if (!wsl) {
        (void)co_await delete_local_branch(ctx.runtime, workspace, branch);
    } else {
        // -D deletes even an unmerged branch, and "--" makes git read what follows as a name and
        // not as an option.
        GitArgs del = {"branch", "-D", "--", branch};
        (void)co_await run_git_in(ctx.runtime, workspace, std::move(del), wsl);
    }
}

}  // namespace

// Checks the 8-4-4-4-12 form: 36 characters, dashes at indexes 8, 13, 18 and 23, and hex digits of
// either case elsewhere. Version and variant digits are not checked.
bool is_uuid(std::string_view t) {
    if (t.size() != 36) return false;
    for (std::size_t i = 0; i < t.size(); ++i) {
        const char c = t[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

// The id becomes part of a branch name and a folder name, so it may hold no slash, dot or space. A
// leading '-' is refused because a command line could take it for an option. Length is 1 to 128
// bytes; a UUID fits all of this.
bool is_safe_id(std::string_view t) {
    if (t.empty() || t.size() > 128 || t.front() == '-') return false;
    return std::all_of(t.begin(), t.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

// Gives the error text for a bad id, and nullopt for a good or absent one. The id is cut to 200
// bytes before quoting so that a huge value does not come back in the error.
std::optional<std::string> unsafe_id_error(const std::optional<std::string>& id) {
    if (!id || is_safe_id(*id)) return std::nullopt;
    const std::string shown = id->substr(0, 200);
    return "Invalid agent id: " + debug_quoted(shown) + " (letters, digits, - and _ only)";
}

// The folder follows from the id alone, which lets is_free_folder_of recognise it later.
// clean_up_agent looks for the same "vorn-free-" prefix, so the two must change together.
fs::path free_agent_folder(const std::string& id) {
    std::error_code ec;
    return fs::temp_directory_path(ec) / ("vorn-free-" + id);
}

// ---- worktree preparation ----

namespace {

// The files are written at once (the program reads them when it starts); hiding them from
// git is left to the caller when `hide_later` is given, which does it while the program starts.
Task<void> write_and_hide_isolation_files(Context& ctx, const Agent& agent, const fs::path& worktree,
                                          const std::optional<WslPath>& wsl, std::vector<std::string>* hide_later) {
    auto files = agent.isolation_files();
    if (files.empty()) co_return;
    // Only what now holds the program's part is hidden: a file left alone stays the agent's.
    std::vector<std::string> rels = write_isolation_files(agent.id(), worktree, files, ctx.emitter);
    // Inside WSL git runs in the distribution; the files stay written but visible there.
    if (wsl || rels.empty()) co_return;
    // The list is handed over unhidden: whoever passes hide_later must call hide_isolation_files,
    // as spawn_agent does. On the earlier returns the caller's list is untouched, so an empty one
    // means there is nothing to hide.
    if (hide_later) {
        *hide_later = std::move(rels);
        co_return;
    }
    co_await hide_isolation_files(ctx.runtime, worktree, std::move(rels));
}

// Takes one of three routes. A stored folder that is this agent's worktree is reused; a resume
// whose branch still has its own commits gets a new worktree on that branch; anything else gets a
// new worktree through create_worktree. The last two then record path and branch, link shared
// files and deal with the setup hook. All successful routes write the instruction files.
Task<Result<Unit, std::string>> prepare_worktree_folder(Context& ctx, Agent& agent, const fs::path& workspace,
                                                        const std::optional<WslPath>& wsl,
                                                        std::optional<std::string> requested_name,
                                                        std::optional<std::string> start_point, bool resume,
                                                        bool keep_name, std::shared_ptr<WorktreeClaim>* hold,
                                                        std::vector<std::string>* hide_later) {
    const std::string own_branch = "vorn/" + agent.id();
    if (auto stored = agent.worktree_path()) {
        std::error_code ec;
        const fs::path path = *stored;
        if (fs::exists(path, ec)) {
            // Reused only when it really is this agent's worktree of this workspace.
            if (co_await is_agent_worktree(ctx, workspace, path, own_branch, wsl)) {
                agent.set_worktree_path(path);
                GitArgs args = {"rev-parse", "--abbrev-ref", "HEAD"};
                auto b = co_await run_git_in(ctx.runtime, path, std::move(args), wsl);
                if (b.ok()) agent.set_worktree_branch(std::string(trim_whitespace(*b)));
                // Reuse returns without setting `hold`, and spawn_agent relies on that: with no
                // claim, a failed start does not remove the older worktree.
                co_await write_and_hide_isolation_files(ctx, agent, path, wsl, hide_later);
                co_return Unit{};
            }
            // The folder found there is left as it is; only the agent's path changes, once a new
            // worktree exists.
            log::warn(kAgentsLog, "Stored worktree {} of agent {} is not its worktree of {}; making a new one",
                      path.string(), agent.id(), workspace.string());
        }
    }

    bool attach = false;
    if (resume) {
        log::info(kAgentsLog, "Resume path: worktree missing for agent {}, cleaning up orphaned branch '{}'",
                  agent.id(), own_branch);
        // Git goes on treating a branch as checked out in a worktree whose folder has vanished.
        // Pruning drops that stale entry; otherwise deleting the branch or attaching it elsewhere
        // would be refused.
        GitArgs prune = {"worktree", "prune"};
        (void)co_await run_git_in(ctx.runtime, workspace, std::move(prune), wsl);
        // A branch that still holds the agent's commits gets a new worktree instead of being deleted.
        if (co_await branch_has_own_commits(ctx, workspace, own_branch, wsl)) {
            attach = true;
        } else if (!wsl) {
            (void)co_await delete_local_branch(ctx.runtime, workspace, own_branch);
        } else {
            // The result is ignored because the branch may not exist at all; a real obstacle shows
            // up when the worktree is created.
            GitArgs del = {"branch", "-D", "--", own_branch};
            (void)co_await run_git_in(ctx.runtime, workspace, std::move(del), wsl);
        }
    }

    const fs::path data_dir = data_dir_or_empty();
    // Two statements: g++ 12 mishandles co_await inside a conditional expression.
    AppResult<CreatedWorktree> created = Err{err::GitCommandFailed("not attempted")};
    if (attach) {
        // No start point is passed on here, as the existing branch already fixes the commit.
        created = co_await attach_worktree(ctx.runtime, workspace, agent.id(), data_dir, wsl, requested_name);
    } else {
        created =
            co_await create_worktree(ctx.runtime, workspace, agent.id(), data_dir, wsl, start_point, requested_name);
    }
    // A failure is told twice: as an event for listeners, with the phase that failed, and as the
    // returned error for the caller.
    if (!created.ok()) {
        const std::string text = created.error().to_string();
        log::error(kAgentsLog, "Worktree creation failed for agent {}: {}", agent.id(), text);
        ctx.emitter.emit("agent-spawn-failed", Json{{"agent_id_attempted", agent.id()},
                                                    {"error", text},
                                                    {"phase", "create_worktree"},
                                                    {"workspace", workspace.string()}});
        co_return err_text("Worktree creation failed: " + text);
    }
    const fs::path path = created->path;
    // Shares the claim with the caller so that it outlives this function; spawn_agent keeps it
    // until the agent is registered.
    if (hold) *hold = created->claim;

    // The agent takes its name from the folder only when nobody settled it: no requested name, no
    // resume and no keep_name. A folder name that is not valid UTF-8 leaves the name unchanged.
    if (!requested_name && !resume && !keep_name) {
        const std::string folder = path.filename().string();
        if (utf8_valid(folder)) agent.set_name(agent_name_from_folder(folder));
    }
    agent.set_worktree_path(path);
    agent.set_worktree_branch(created->branch);
    // "HEAD" stands for a detached checkout, which has no branch to record as the source.
    if (created->source_head && *created->source_head != "HEAD") agent.set_source_branch(*created->source_head);

    // Dependency links are made only when shareDepLinks is on, and it defaults to off. Asset links
    // do not depend on a preference here.
    if (read_bool_pref("shareDepLinks", false)) apply_dep_links(workspace, path);
    apply_asset_links(workspace, path);

    if (!read_bool_pref("disableAllHooks", false)) {
        if (auto spec = find_hook_script(workspace)) {
            // The lookup gets the script's hash as well as its path, so an answer can be tied to
            // the contents. There are three outcomes: a stored answer other than Deny runs the
            // script, Deny skips it with a log line, and no answer sends an event. The last does
            // not wait, so the agent starts without the hook having run.
            auto decision = co_await lookup_consent(ctx.runtime, workspace, spec->rel_path, spec->hash);
            if (decision && *decision != HookDecision::Deny) {
                const std::uint64_t limit = asset_hook_timeout_secs();
                // The job copies what it needs because it runs on the blocking pool. It is
                // awaited, so the script ends or reaches its limit before the program starts; its
                // result is dropped, and a failing hook does not fail the spawn.
                auto job = [path, workspace, s = *spec, limit] { return run_hook_script(path, workspace, s, limit); };
                (void)co_await run_blocking(ctx.runtime.blocking(), std::move(job));
            } else if (decision) {
                log::info(kAgentsLog, "post-worktree-setup skipped \u2014 user previously denied {}", spec->rel_path);
            } else {
                // A generic map: members in ascending key order.
                nlohmann::json payload = nlohmann::json::parse(hook_spec_json(*spec).dump());
                payload.erase("path");  // the event names the script by its relative path only
                payload["agent_id"] = agent.id();
                payload["source_path"] = workspace.string();
                payload["worktree_path"] = path.string();
                ctx.emitter.emit("vorn:hook-pending", Json::parse(payload.dump()));
            }
        }
    }

    // Comes after the links and the hook, so the instruction files are written into the folder as
    // those steps left it.
    co_await write_and_hide_isolation_files(ctx, agent, path, wsl, hide_later);
    co_return Unit{};
}

}  // namespace

Task<Result<Unit, std::string>> prepare_agent_worktree(Context& ctx, Agent& agent, fs::path workspace,
                                                       std::optional<WslPath> wsl,
                                                       std::optional<std::string> requested_name,
                                                       std::optional<std::string> start_point, bool resume,
                                                       bool keep_name, std::shared_ptr<WorktreeClaim>* hold,
                                                       std::vector<std::string>* hide_later) {
    // A new worktree's add names the workspace's branch with the same git that checks the
    // agent's branch; a worktree that is reused asks for it beside the reuse checks.
    std::error_code ec;
    // Without an existing stored folder, the source branch comes from the new worktree's
    // source_head, so no separate query is needed.
    const auto stored = agent.worktree_path();
    if (!stored || !fs::exists(*stored, ec)) {
        co_return co_await prepare_worktree_folder(ctx, agent, workspace, wsl, std::move(requested_name),
                                                   std::move(start_point), resume, keep_name, hold, hide_later);
    }
    // The workspace's branch is only recorded: git reads it while the worktree is made.
    auto head_task = rev_parse_head(ctx, workspace, wsl);
    // Both tasks borrow workspace, wsl and agent. These stay valid because this coroutine does not
    // go on until both are done.
    auto folder_task = prepare_worktree_folder(ctx, agent, workspace, wsl, std::move(requested_name),
                                               std::move(start_point), resume, keep_name, hold, hide_later);
    auto [head, prepared] = co_await both(std::move(head_task), std::move(folder_task));
    // Set only after both tasks have ended. A failed query leaves the source branch alone and does
    // not affect the result, which comes from `prepared` only.
    if (head && *head != "HEAD") agent.set_source_branch(*head);
    co_return std::move(prepared);
}

// ---- spawning ----

Task<void> save_spawned_agent(Context& ctx, const Agent& agent) {
    // An empty data directory means there is nowhere to save. Saving is best effort: a failure is
    // logged and the running agent is kept.
    const fs::path data_dir = ctx.state.session_manager.data_dir;
    if (data_dir.empty()) co_return;
    // Info and pid are copied before the job starts, so the blocking thread does not touch the
    // live agent.
    auto save = [data_dir, info = agent.info(), pid = agent.pid()] {
        return record_session_agent(data_dir, info, pid);
    };
    auto saved = co_await run_blocking(ctx.runtime.blocking(), std::move(save));
    if (!saved.ok())
        log::warn(kAgentsLog, "Agent {} not yet in the saved session: {}", agent.id(), saved.error().to_string());
}

namespace {

// Wraps the hiding in a task with a value, so that spawn_agent can await it beside the start with
// `both`. Folder and list are taken by value and so live in the task's own frame.
Task<bool> hide_isolation_files_task(Context& ctx, fs::path worktree, std::vector<std::string> rels) {
    co_await hide_isolation_files(ctx.runtime, std::move(worktree), std::move(rels));
    co_return true;
}

}  // namespace

// Starts the program first and registers it afterwards. When the start fails, the list is
// unchanged and an earlier agent with the same id stays registered and running. The extra
// arguments must be set before the spawn reads them.
Task<Result<AgentInfo, std::string>> spawn_and_register_agent(Context& ctx, std::shared_ptr<Agent> agent,
                                                              std::optional<fs::path> workspace, std::string prompt,
                                                              std::optional<std::string> extra_args, bool resume) {
    agent->set_extra_args(std::move(extra_args));
    if (resume) {
        // Used for the log line only: the worktree if there is one, else the workspace.
        std::string cwd = "<none>";
        if (agent->worktree_path()) {
            cwd = agent->worktree_path()->string();
        } else if (workspace) {
            cwd = workspace->string();
        }
        log::info(kAgentsLog, "Spawning resumed agent: id={}, cwd={}", agent->id(), cwd);
    }
    const AgentServices services = agent_services(ctx);
    auto started = co_await agent->spawn(workspace, std::move(prompt), services);
    if (!started.ok()) {
        const std::string text = started.error().to_string();
        // A resumed agent also gets the error as red text in its own output, through the ANSI
        // codes around it. The failure event below is sent in either case.
        if (resume) {
            ctx.emitter.emit(
                "agent-output",
                Json{{"agent_id", agent->id()}, {"data", "\r\n\x1b[31m[vorn] spawn failed: " + text + "\x1b[0m\r\n"}});
        }
        ctx.emitter.emit("agent-spawn-failed",
                         Json{{"agent_id_attempted", agent->id()},
                              {"error", text},
                              {"phase", "spawn_with_handle"},
                              {"workspace", workspace ? Json(workspace->string()) : Json(nullptr)}});
        co_return err_text(text);
    }
    AgentInfo info = agent->info();
    std::vector<std::shared_ptr<Agent>> replaced;
    {
        auto g = co_await ctx.state.agents.lock();
        // The replaced objects are stopped and dropped after the lock is released.
        replaced = take_agents(*g, agent->id());
        // Taking out the old entries and adding the new one under a single lock means no other
        // task sees the id missing or listed twice. The tray count and the event are sent under it
        // too, so they match the list at that moment.
        g->push_back(agent);
        update_tray_agent_count(ctx, static_cast<std::uint32_t>(g->size()));
        emit_info(ctx, "agent-spawned", info);
    }
    for (auto& old : replaced) (void)co_await old->stop();
    // Awaited after the replaced agents have stopped, so the attempt to save is over when the
    // caller gets its answer.
    co_await save_spawned_agent(ctx, *agent);
    co_return info;
}

// Checks everything that can be refused cheaply before it creates a folder or branch. It then
// builds the agent, restores known git fields, prepares the worktree and starts the program. If
// the start fails, it undoes only what this call made.
Task<CommandResult> spawn_agent(Context& ctx, Args a) {
    CO_TRY(std::optional<std::string> workspace_arg, a.opt<std::string>("workspace"));
    CO_TRY(std::string instruction, a.get<std::string>("instruction"));
    CO_TRY(std::string name, a.get<std::string>("name"));
    CO_TRY(std::optional<std::string> type_arg, a.opt<std::string>("agentType"));
    CO_TRY(std::optional<bool> resume_arg, a.opt<bool>("resume"));
    CO_TRY(std::optional<std::string> id_arg, a.opt<std::string>("agentId"));
    CO_TRY(std::optional<Json> flags_arg, a.opt<Json>("spawnFlags"));
    CO_TRY(std::optional<std::string> extra_args, a.opt<std::string>("extraArgsRaw"));
    CO_TRY(std::optional<std::string> worktree_arg, a.opt<std::string>("worktreePath"));
    CO_TRY(std::optional<std::string> reserved, a.opt<std::string>("reservedAnimal"));
    CO_TRY(std::optional<std::uint16_t> cols, a.opt<std::uint16_t>("cols"));
    CO_TRY(std::optional<std::uint16_t> rows, a.opt<std::uint16_t>("rows"));
    std::map<std::string, std::string> flags;
    // Flags must be an object whose values are all strings: {"a":"b"} is accepted, while {"a":1}
    // refuses the whole spawn. No flags at all is fine.
    if (flags_arg) {
        if (!flags_arg->is_object())
            co_return err_text("invalid args `spawnFlags` for command `spawn_agent`: expected a map");
        for (const auto& [k, v] : flags_arg->items()) {
            if (!v.is_string())
                co_return err_text("invalid args `spawnFlags` for command `spawn_agent`: expected a string value");
            flags[k] = v.get<std::string>();
        }
    }
    const bool resume = resume_arg.value_or(false);

    // Leaving the workspace out asks for a free agent. An empty string is refused so that it is
    // not mistaken for that choice.
    if (workspace_arg && workspace_arg->empty())
        co_return err_text("Workspace path cannot be empty. Use a free agent (no workspace) instead.");
    AgentType kind = AgentType::ClaudeCode;
    if (type_arg) {
        auto parsed = parse_agent_type(*type_arg);
        if (!parsed) co_return err_text("Unknown agent type: " + *type_arg);
        kind = *parsed;
    }
    // Refused before the resume path can prune worktrees or delete a branch for an agent that
    // could not continue anyway.
    if (resume && kind_traits(kind).resume_flag.empty()) {
        log::warn(kAgentsLog, "spawn_agent: refused resume for unresumable agent type {} (id={})",
                  agent_type_name(kind), debug_opt(id_arg));
        co_return err_text(fmt::format("Agent type '{}' does not support session resume", agent_type_name(kind)));
    }
    // Must come before the id is used below in a folder name and in the branch name vorn/<id>.
    if (auto refused = unsafe_id_error(id_arg)) co_return err_text(*refused);
    const std::string id = id_arg.value_or(new_uuid_v4());
    std::optional<fs::path> workspace;
    if (workspace_arg) workspace = fs::path(*workspace_arg);

    std::optional<WslPath> wsl;
    // The distribution has to run and have the agent's program before a worktree is made in it. A
    // failure in this block therefore leaves no worktree behind.
    if (workspace && is_wsl_path(*workspace)) {
        auto parsed = parse_wsl_path(*workspace);
        if (!parsed.ok()) co_return boundary(parsed.error());
        wsl = *parsed;
        log::info(kAgentsLog, "[wsl] detected WSL workspace: distro={}, linux_path={}", wsl->distro, wsl->linux_path);
        emit_progress(ctx, id, "wsl_starting");
        auto running = co_await ensure_distro_running(ctx.runtime.blocking(), wsl->distro);
        if (!running.ok()) co_return boundary(running.error());
        auto cli = co_await check_cli_in_wsl(ctx.runtime.blocking(), std::string(kind_program(kind)), wsl->distro);
        if (!cli.ok()) co_return boundary(cli.error());
    }

    auto agent = create_agent_with_id(kind, id, name);
    if (!flags.empty()) agent->set_spawn_flags(flags);
    if (cols && rows) agent->set_pty_size(*cols, *rows);
    if (wsl) agent->set_wsl(wsl);
    if (resume) {
        log::info(kAgentsLog, "Resuming agent from persisted session: id={}, worktree_path={}, workspace={}", id,
                  debug_opt(worktree_arg), debug_opt(workspace_arg));
        agent->mark_resumed();
    }
    // With a trailing separator the path has no last part: filename() gives "fox" for /w/fox but
    // nothing for /w/fox/.
    if (worktree_arg) agent->set_worktree_path(without_trailing_separator(fs::path(*worktree_arg)));
    // Started again in its own worktree (a resume, or a program that cannot resume starting
    // afresh there): the git fields as last known, from the agent of this run it replaces or
    // else from the saved record, and then as the repository shows them.
    const bool own_work = resume || worktree_arg.has_value();
    // A given worktree path counts even without resume. The running list is asked first because
    // its entry is newer than a saved record, and the two locks are held one after the other,
    // never together.
    if (own_work) {
        std::optional<AgentInfo> saved;
        {
            auto g = co_await ctx.state.agents.lock();
            if (auto old = find_agent(*g, id)) saved = old->info();
        }
        if (!saved) {
            auto g = co_await ctx.state.restored_agents.lock();
            if (auto it = g->find(id); it != g->end()) saved = it->second;
        }
        if (saved) {
            agent->set_pr_url(saved->pr_url);
            agent->set_git_status(saved->git_status);
            agent->set_commit_hash(saved->commit_hash);
            agent->set_pre_merge_hash(saved->pre_merge_hash);
            // A negative time is skipped because the unsigned cast would wrap: -1 would become
            // 18446744073709551615.
            if (saved->merge_timestamp && *saved->merge_timestamp >= 0)
                agent->set_merge_timestamp(static_cast<std::uint64_t>(*saved->merge_timestamp));
            agent->set_post_merge_worktree_hash(saved->post_merge_worktree_hash);
            log::info(kAgentsLog, "Hydrated resume state for {}: pr_url={}, git_status={}, commit_hash={}", id,
                      debug_opt(saved->pr_url), git_status_name(saved->git_status), debug_opt(saved->commit_hash));
        }
    }
    std::optional<fs::path> made_free_folder;
    // A free agent works in its own temporary folder, unless a resume names the folder to go back
    // to. A worktreePath given without resume is replaced here.
    if (!workspace && !(resume && worktree_arg)) {
        const fs::path folder = free_agent_folder(id);
        std::error_code ec;
        // create_directories returns true only when it made the folder. One that already existed
        // is therefore not remembered, and a failed start does not delete it.
        if (fs::create_directories(folder, ec)) made_free_folder = folder;
        agent->set_worktree_path(folder);
    }
    std::shared_ptr<WorktreeClaim> claim;  // held until the agent is registered
    std::vector<std::string> hide_later;   // instruction files to hide from git while the program starts
    if (workspace) {
        emit_progress(ctx, id, "creating_worktree");
        // The reserved name is passed as the requested folder name. With none, and no resume, the
        // agent is renamed after the folder that gets created.
        auto prepared = co_await prepare_agent_worktree(ctx, *agent, *workspace, wsl, reserved, std::nullopt, resume,
                                                        false, &claim, &hide_later);
        if (!prepared.ok()) co_return err_text(prepared.error());
        // Needs the worktree in place, and replaces the saved status with what the repository
        // shows. It is skipped for WSL workspaces.
        if (own_work && !wsl) co_await git_status_from_repository(ctx, *agent);
    }
    emit_progress(ctx, id, "spawning_process");
    // The program starts while its instruction files are hidden from git (already written,
    // they are what it reads); the answer waits for both.
    auto start = spawn_and_register_agent(ctx, agent, workspace, instruction, extra_args, resume);
    Result<AgentInfo, std::string> registered = err_text("not started");
    if (hide_later.empty()) {
        registered = co_await std::move(start);
    } else {
        // The worktree path can be dereferenced because hide_later is filled only by the
        // preparation above, which sets the path first.
        auto hide = hide_isolation_files_task(ctx, *agent->worktree_path(), std::move(hide_later));
        auto [started, hidden] = co_await both(std::move(start), std::move(hide));
        (void)hidden;
        registered = std::move(started);
    }
    if (!registered.ok()) {
        // Only what this call made: a worktree made now is claimed, a reused one is not.
        if (workspace && claim) co_await undo_spawn_worktree(ctx, *agent, *workspace, wsl, !resume);
        // Set only for a folder created by this call, so nothing from an earlier run of the same
        // id is deleted.
        if (made_free_folder) {
            std::error_code ec;
            fs::remove_all(*made_free_folder, ec);
        }
        co_return err_text(registered.error());
    }
    auto j = agent_info_to_json(*registered);
    if (!j.ok()) co_return err_text(j.error());
    co_return *j;
}

// Offers a name before the agent exists. The caller can pass the animal back to spawn_agent as
// reservedAnimal to ask for that folder name.
Task<CommandResult> reserve_agent_name(Context&, Args a) {
    CO_TRY(std::optional<std::string> workspace, a.opt<std::string>("workspace"));
    const fs::path data_dir = data_dir_or_empty();
    std::error_code ec;
    // An existing workspace lets the name be chosen with that workspace in view; a missing or
    // absent one falls back to a pick that knows only the data directory.
    const std::string animal = workspace && fs::exists(*workspace, ec) ? choose_worktree_name(*workspace, data_dir)
                                                                       : pick_animal_name(data_dir);
    Json out = Json::object();
    out["animal"] = animal;
    out["display_name"] = agent_name_from_folder(animal);
    co_return out;
}

// Lists the kinds whose program can be found on this machine. The lookup is repeated on each call,
// so a newly installed program shows up without a restart.
Task<CommandResult> get_available_agent_types(Context&, Args) {
    Json out = Json::array();
    for (const KindTraits& k : agent_kinds()) {
        if (resolve_executable(k.program)) out.push_back(k.name);
    }
    co_return out;
}

CommandResult get_default_extra_args(Context&, const Args& a) {
    TRY(std::string type, a.get<std::string>("agentType"));
    auto kind = parse_agent_type(type);
    if (!kind) return err_text("Unknown agent type: " + type);
    return Json(std::string(default_extra_args(*kind)));
}

// ---- input and list ----

Task<CommandResult> write_pty(Context& ctx, Args a) {
    CO_TRY(std::string id, a.get<std::string>("agentId"));
    CO_TRY(std::string data, a.get<std::string>("data"));
    // The shared pointer keeps the agent alive while the write waits, even if a stop takes it out
    // of the list meanwhile.
    auto agent = co_await agent_by_id(ctx.state, id);
    if (!agent) co_return err_text(not_found(id));
    auto r = co_await agent->write_raw(std::move(data));
    if (!r.ok()) co_return boundary(r.error());
    co_return Json(nullptr);
}

// The quick form of write_pty for callers that cannot wait. nullopt means the request was not
// answered and write_pty has to take it; a value, success or error, is the final answer.
std::optional<CommandResult> write_pty_now(Context& ctx, const Args& a) {
    const auto id = a.json().find("agentId");
    const auto data = a.json().find("data");
    // Anything unusual (bad arguments, an unknown agent) is the task's to answer.
    if (id == a.json().end() || data == a.json().end() || !id->is_string() || !data->is_string()) return std::nullopt;
    std::shared_ptr<Agent> agent;
    {
        // A busy list gives up at once instead of blocking. The lock is released at the end of
        // this block, before the write, and the shared pointer keeps the agent alive from there.
        auto g = ctx.state.agents.try_lock();
        if (!g) return std::nullopt;
        agent = find_agent(**g, id->get_ref<const std::string&>());
    }
    if (!agent) return std::nullopt;
    auto r = agent->write_raw_now(data->get_ref<const std::string&>());
    if (!r) return std::nullopt;
    if (!r->ok()) return CommandResult(boundary(r->error()));
    return CommandResult(Json(nullptr));
}

Task<CommandResult> resize_pty(Context& ctx, Args a) {
    CO_TRY(std::string id, a.get<std::string>("agentId"));
    CO_TRY(std::uint16_t cols, a.get<std::uint16_t>("cols"));
    CO_TRY(std::uint16_t rows, a.get<std::uint16_t>("rows"));
    // A resize never waits on the program, so it runs under the list's lock, where no stop
    // can take the session down under it.
    auto g = co_await ctx.state.agents.lock();
    auto agent = find_agent(*g, id);
    if (!agent) co_return err_text(not_found(id));
    auto r = agent->resize(cols, rows);
    if (!r.ok()) co_return boundary(r.error());
    co_return Json(nullptr);
}

Task<CommandResult> get_agents(Context& ctx, Args) {
    // Each git status as the repository shows it now.
    co_await recheck_all_git_status(ctx);
    std::vector<AgentInfo> infos;
    {
        // Only the copying happens under the lock; the conversion to JSON follows after it is
        // released.
        auto g = co_await ctx.state.agents.lock();
        for (const auto& a : *g) infos.push_back(a->info());
    }
    co_return infos_json(infos);
}

Task<CommandResult> send_message(Context& ctx, Args a) {
    CO_TRY(std::string id, a.get<std::string>("agentId"));
    CO_TRY(std::string message, a.get<std::string>("message"));
    auto agent = co_await agent_by_id(ctx.state, id);
    if (!agent) co_return err_text(not_found(id));
    auto r = co_await agent->send_line(std::move(message));
    if (!r.ok()) co_return boundary(r.error());
    co_return Json(nullptr);
}

// ---- stop and removal ----

namespace {

// Takes the agent out of the list, then stops it with no lock held.
// Removal also ends the agent's titles and messages in the making, before anyone is told.
Task<std::optional<AgentLeftovers>> teardown_agent(Context& ctx, const std::string& id, bool removing) {
    std::vector<std::shared_ptr<Agent>> taken;
    {
        auto g = co_await ctx.state.agents.lock();
        taken = take_agents(*g, id);
    }
    // Nothing was found, so no event goes out, and both callers take the empty result as an
    // unknown agent.
    if (taken.empty()) co_return std::nullopt;
    if (removing) end_agent_work(id);
    auto& agent = taken.front();
    // Duplicates with the same id are all stopped, but the leftovers describe only the first. Its
    // info is read after the stop, so the event below shows the state it ended in.
    for (auto& a : taken) (void)co_await a->stop();
    const AgentInfo info = agent->info();
    AgentLeftovers left{id,  agent->worktree_path(), agent->workspace_path(), agent->worktree_branch(), agent->pr_url(),
                        info};
    // From here the reference `agent` is dangling; everything needed later has been copied into
    // `left` and `info`.
    taken.clear();
    emit_info(ctx, "agent-state-changed", info);
    ctx.emitter.emit("agent-removed", Json{{"agent_id", id}});
    // Counted again under a fresh lock, because other agents may have come or gone while these
    // were stopping.
    std::uint32_t remaining = 0;
    {
        auto g = co_await ctx.state.agents.lock();
        remaining = static_cast<std::uint32_t>(g->size());
    }
    update_tray_agent_count(ctx, remaining);
    co_return left;
}

}  // namespace

Task<CommandResult> stop_agent(Context& ctx, Args a) {
    CO_TRY(std::string id, a.get<std::string>("agentId"));
    auto left = co_await teardown_agent(ctx, id, false);
    if (!left) co_return err_text(not_found(id));
    // Its worktree and branch stay: the record is kept so its work can still be reviewed,
    // committed and merged, and a restart finds its git state.
    {
        // spawn_agent reads this record when the agent is started again, and remove_agent falls
        // back on it once the id is no longer in the list.
        auto kept = co_await ctx.state.restored_agents.lock();
        (*kept)[id] = std::move(left->info);
    }
    co_return Json(nullptr);
}

// Deletes the folder first, then the local branch, since git refuses to delete a branch that a
// worktree still has checked out. The result holds one sentence for each thing that should have
// gone but is still there. Items left alone on purpose, because they are not the agent's own, are
// not in it.
Task<std::vector<std::string>> clean_up_agent(Context& ctx, AgentLeftovers left, bool log_failures) {
    std::vector<std::string> kept;
    const std::string& id = left.id;
    if (left.worktree_path) {
        const fs::path& wt = *left.worktree_path;
        // The substring only picks the candidates; is_free_folder_of decides whether the folder
        // may be deleted.
        if (wt.string().find("vorn-free-") != std::string::npos) {
            if (is_free_folder_of(wt, id)) {
                std::error_code ec;
                fs::remove_all(wt, ec);
                if (ec) kept.push_back("The folder " + wt.string() + " is still there: " + ec.message() + ".");
            } else {
                log::warn(kAgentsLog, "Not deleting {} of agent {}: not its own temporary folder", wt.string(), id);
            }
        } else if (!left.workspace_path) {
            // Without a workspace path the agent worked directly in the user's repository, as
            // spawn_resolver sets it up, so the folder must stay.
            if (log_failures)
                log::info(kAgentsLog, "Skipping worktree cleanup for conflict resolver {}: path is user workspace", id);
        } else if (!under_vorn_worktrees(wt, left.workspace_path)) {
            log::warn(kAgentsLog, "Not removing {} of agent {}: not under the workspace's .worktrees/vorn", wt.string(),
                      id);
        } else {
            // Whether uncommitted work stays behind with it, asked before git removes anything.
            GitArgs status_args = {"status", "--porcelain", "--untracked-files=normal"};
            std::error_code ec;
            // Git cannot run in a folder that is gone, so the status is asked only when it exists.
            const bool present = fs::is_directory(wt, ec);
            std::string dirty;
            if (present) {
                auto st = co_await run_git_output(ctx.runtime, wt, std::move(status_args));
                // A clean tree prints nothing with --porcelain, so any output means uncommitted or
                // untracked files. This affects only the wording of the message below, not whether
                // removal is tried.
                if (st.ok() && st->success) dirty = st->stdout;
            }
            auto r = co_await remove_worktree(ctx.runtime, wt);
            if (!r.ok() && log_failures)
                log::warn(kAgentsLog, "Worktree cleanup failed for {}: {}", id, r.error().to_string());
            // A folder deleted by hand is gone already; git's entry for it was dropped.
            if (!r.ok() && r.error().kind() != ErrorKind::WorktreeGone && fs::exists(wt, ec)) {
                kept.push_back("The worktree " + wt.string() + (dirty.empty() ? "" : " with uncommitted changes") +
                               " is still there: " + r.error().to_string() + ".");
            }
        }
    }
    // The branch commands need a repository to run in: the workspace if known, else the worktree
    // path.
    std::optional<fs::path> repo = left.workspace_path ? left.workspace_path : left.worktree_path;
    if (!left.worktree_branch || !repo) co_return kept;
    const std::string& branch = *left.worktree_branch;
    // Only the branch this program made for the agent, and never the one the user is on.
    if (branch != "vorn/" + id) {
        log::warn(kAgentsLog, "Not deleting branch '{}' of agent {}: not its own branch", branch, id);
        co_return kept;
    }
    // A failed query or a detached HEAD gives no match here, and the deletion goes on to the next
    // check.
    if (auto current = co_await rev_parse_head(ctx, *repo, std::nullopt); current && *current == branch) {
        log::warn(kAgentsLog, "Not deleting branch '{}' of agent {}: it is checked out in {}", branch, id,
                  repo->string());
        co_return kept;
    }
    // Guards the repository's default branch even when it is not the one checked out.
    if (co_await default_branch(ctx.runtime, *repo) == branch) co_return kept;
    auto deleted = co_await delete_local_branch(ctx.runtime, *repo, branch);
    if (!deleted.ok()) {
        if (log_failures) log::warn(kAgentsLog, "Branch delete failed for {}: {}", id, deleted.error().to_string());
        kept.push_back("The branch " + branch + " is still there: " + deleted.error().to_string() + ".");
    }
    // The remote branch is deleted only when no pull request was recorded, since an open one
    // depends on it. This starts even if the local deletion failed, and its outcome is not in the
    // returned list.
    if (!left.pr_url) {
        // The lambda captures nothing and takes all it needs as parameters. A coroutine copies its
        // parameters into its frame, while captures would vanish with the lambda object before the
        // detached task is done. The runtime is only referenced and must outlive the task.
        auto task = [](Runtime& rt, fs::path r, std::string b) -> Task<void> {
            co_await delete_remote_branch(rt, r, b);
        };
        spawn_detached(ctx.runtime.executor(), task(ctx.runtime, *repo, branch));
    }
    co_return kept;
}

// Works for an agent in the list and for one known only from a saved record. Both ways end its
// pending work, announce the removal and then share the same cleanup.
Task<CommandResult> remove_agent(Context& ctx, Args a) {
    CO_TRY(std::string id, a.get<std::string>("agentId"));
    auto left = co_await teardown_agent(ctx, id, true);
    if (left) {
        auto kept = co_await ctx.state.restored_agents.lock();
        // Drops a record left from an earlier run or stop, so the removed agent cannot be found
        // again through it.
        kept->erase(id);
    } else {
        std::optional<AgentInfo> saved;
        {
            auto g = co_await ctx.state.restored_agents.lock();
            // Read and erased under one lock, so of two removals at the same time only one gets
            // the record.
            if (auto it = g->find(id); it != g->end()) {
                saved = std::move(it->second);
                g->erase(it);
            }
        }
        if (!saved) co_return err_text(not_found(id));
        end_agent_work(id);
        ctx.emitter.emit("agent-removed", Json{{"agent_id", id}});
        // The paths start empty and are filled below only if the record has them; clean_up_agent
        // skips the steps whose path or branch is missing.
        left = AgentLeftovers{id, {}, {}, saved->worktree_branch, saved->pr_url};
        if (saved->worktree_path) left->worktree_path = fs::path(*saved->worktree_path);
        if (saved->workspace_path) left->workspace_path = fs::path(*saved->workspace_path);
    }
    const auto kept = co_await clean_up_agent(ctx, *left, true);
    // Takes the agent out of the saved session even when parts of the cleanup failed. A failure
    // here is only logged.
    if (auto pruned = prune_session_agent(ctx.state.session_manager.data_dir, id); !pruned.ok())
        log::warn(kAgentsLog, "Session prune failed for {}: {}", id, pruned.error().to_string());
    // The agent is gone; what of its work could not be deleted is said, not passed over.
    if (!kept.empty()) {
        std::string text = "Agent " + id + " was removed, but not everything of it could be deleted.";
        for (const auto& k : kept) text += " " + k;
        // The error comes after the agent has left both the list and the records, so repeating the
        // command answers "not found" and does not retry the deletion.
        co_return err_text(text);
    }
    co_return Json(nullptr);
}

// Ends the shells, then all agents. With preserveWorktrees it stops there; otherwise it also ends
// their pending work and deletes their folders and branches.
Task<CommandResult> shutdown_agents(Context& ctx, Args a) {
    CO_TRY(bool preserve, a.get<bool>("preserveWorktrees"));
    co_await end_all_shells(ctx.runtime, ctx.state.shells);
    std::vector<std::shared_ptr<Agent>> all;
    {
        auto g = co_await ctx.state.agents.lock();
        // The swap empties the list in one step, so other commands no longer find these agents and
        // the slow stops below run without the lock.
        all.swap(*g);
    }
    for (auto& agent : all) (void)co_await agent->stop();
    if (preserve) co_return Json(nullptr);
    std::vector<AgentLeftovers> leftovers;
    for (auto& agent : all) end_agent_work(agent->id());
    // What the cleanup needs is copied out first, so the agent objects can be dropped before their
    // folders are deleted.
    for (auto& agent : all)
        leftovers.push_back(
            {agent->id(), agent->worktree_path(), agent->workspace_path(), agent->worktree_branch(), agent->pr_url()});
    all.clear();
    // Runs one agent at a time. What could not be deleted is not reported, and the false leaves
    // out the log lines for failed deletions.
    for (auto& left : leftovers) (void)co_await clean_up_agent(ctx, left, false);
    co_return Json(nullptr);
}

}  // namespace vorn::commands
