/*
 * Carries out the git actions on an agent's work and keeps the agent's git fields in step with
 * what its repository shows. Most commands copy the agent's fields out of the list, take the
 * workspace's write lock, let the git_ops routines act and write the outcome back through
 * update_agent, which also announces it. Running agents and the kept records of stopped ones share
 * the same generic setters. Merges are settled against the repository before they are judged,
 * aborted or repeated. A caller that already holds the workspace lock passes `locked` as true, so
 * that the lock is not taken twice.
 */
#include "commands/git_actions.hpp"

#include <map>
#include <tuple>
#include <set>
#include <mutex>

#include "agent/instruction_input.hpp"
#include "agent/kinds.hpp"

#include "base/args.hpp"
#include "base/both.hpp"
#include "base/log.hpp"
#include "settings/preferences.hpp"
#include "commands/commands.hpp"
#include "git_ops/merge.hpp"
#include "git_ops/merge_journal.hpp"
#include "git_ops/merge_support.hpp"
#include "git_ops/workspace_ops.hpp"
#include "git_ops/worktree_ops.hpp"
#include "platform/process.hpp"
#include "base/text.hpp"

namespace vorn::commands {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kGitActionsLog = "vorn_lib::commands";
constexpr const char* kNotFound = "Agent not found";
constexpr const char* kNeedsWorkspace = "Git operations require a workspace agent";

// Unwraps an argument into `decl`, or ends the calling coroutine with the error's text. It expands
// to several statements in the caller's scope, so the variable stays visible, but it cannot be the
// body of an unbraced `if`. The temporary is named after __LINE__, so two uses cannot share a
// line. A comma outside parentheses in `expr` would be read as a further macro argument.
#define ARG(decl, expr)                                                                                      \
    auto VORN_CAT(arg_r_, __LINE__) = (expr);                                                                \
    if (!VORN_CAT(arg_r_, __LINE__).ok()) co_return err_text(std::move(VORN_CAT(arg_r_, __LINE__)).error()); \
    decl = std::move(VORN_CAT(arg_r_, __LINE__)).value()

// Guards the slot below. Both the setter and start_conflict_resolver hold it while they touch the
// slot, and neither holds it across an await.
std::mutex g_spawner_mutex;
// Answers a reference to the one shared spawner, so the caller must hold g_spawner_mutex for as
// long as it uses it. The spawner is empty until one is set.
ResolverSpawner& spawner_slot() {
    static ResolverSpawner s;
    return s;
}

// The git fields of a stopped agent's record, edited through the same setters as a
// running agent's.
struct RecordEditor {
    // A reference, so each setter writes straight into the caller's record and the editor must not
    // outlive it. follow_record uses this to edit a local copy instead of the kept record.
    AgentInfo& info;
    const std::string& id() const { return info.id; }
    GitStatus git_status() const { return info.git_status; }
    const std::optional<std::string>& commit_hash() const { return info.commit_hash; }
    const std::optional<std::string>& pre_merge_hash() const { return info.pre_merge_hash; }
    void set_git_status(GitStatus v) { info.git_status = v; }
    void set_commit_hash(std::optional<std::string> v) { info.commit_hash = std::move(v); }
    void set_pre_merge_hash(std::optional<std::string> v) { info.pre_merge_hash = std::move(v); }
    // Takes unsigned seconds so that the same generic code fits an agent and a record, while the
    // record stores them signed. A missing time stays missing and does not become 0.
    void set_merge_timestamp(std::optional<std::uint64_t> v) {
        info.merge_timestamp = v ? std::optional<std::int64_t>(static_cast<std::int64_t>(*v)) : std::nullopt;
    }
    void set_post_merge_worktree_hash(std::optional<std::string> v) { info.post_merge_worktree_hash = std::move(v); }
};

// The counterpart of emit_git_status for a record. When the record cannot be turned into JSON only
// the announcement is lost; the change to the record stands.
void emit_record_status(Context& ctx, const AgentInfo& info) {
    auto j = agent_info_to_json(info);
    if (j.ok()) ctx.emitter.emit("git-status-changed", *j);
    else log::warn(kGitActionsLog, "git-status-changed not sent for {}: {}", info.id, j.error());
}

// Locks the list again, applies `fn` to the agent when it is still there and announces it.
// A stopped agent's work is still acted on, so its kept record is updated the same way.
template <class F>
Task<bool> update_agent(Context& ctx, const std::string& id, F& fn) {
    {
        // A running agent is looked for first, and this lock ends with the block, so the two lists
        // are never locked together here. `fn` must accept both an Agent and a RecordEditor, which
        // is why callers pass generic lambdas. It is called under the lock and its result is not
        // awaited, so it should only set fields.
        auto g = co_await ctx.state.agents.lock();
        if (auto agent = find_agent(*g, id)) {
            fn(*agent);
            emit_git_status(ctx, *agent);
            co_return true;
        }
    }
    auto kept = co_await ctx.state.restored_agents.lock();
    auto it = kept->find(id);
    // False means the id is in neither list: nothing was changed and nothing announced. Callers
    // that must tell the user, such as reset_git_status, test for it.
    if (it == kept->end()) co_return false;
    RecordEditor editor{it->second};
    fn(editor);
    emit_record_status(ctx, it->second);
    co_return true;
}

// The three fields describe one merge and are dropped together. Once the pre-merge hash is gone,
// undo_last_merge refuses, so this is to be called only when the recorded merge no longer counts.
template <class A>
void clear_merge_record(A& a) {
    a.set_pre_merge_hash(std::nullopt);
    a.set_merge_timestamp(std::nullopt);
    a.set_post_merge_worktree_hash(std::nullopt);
}

// The git fields of the agent a settled merge belongs to, from what the repository shows.
template <class A>
void apply_settlement_to(A& ag, const MergeSettlement& s, const std::optional<std::string>& post) {
    using K = MergeSettlement::Kind;
    // Handled apart from merges, because a finished pick leaves the agent Committed, not Merged,
    // just as cherry_pick_files does. Every other outcome of a pick falls through to the return
    // with the record untouched.
    if (s.action == JournalAction::CherryPick) {
        // A pick taken back leaves the record as it was.
        if (s.kind == K::Completed) {
            ag.set_git_status(GitStatus::Committed);
            ag.set_commit_hash(s.commit_short);
            clear_merge_record(ag);
        }
        return;
    }
    // Any other journalled action says nothing about whether the agent is merged, so the record is
    // kept as it is.
    if (s.action != JournalAction::Merge) return;
    switch (s.kind) {
        case K::Completed:
            ag.set_git_status(GitStatus::Merged);
            ag.set_pre_merge_hash(s.pre_merge);
            // The time at which the merge was found complete, which can be later than the commit
            // itself when it was finished by hand.
            ag.set_merge_timestamp(unix_now_secs());
            ag.set_post_merge_worktree_hash(post);
            break;
        // Only the status changes: there is no finished merge yet whose hashes could be recorded.
        case K::Stopped: ag.set_git_status(GitStatus::Conflicted); break;
        // In both cases the merge is over without a result, so the agent's work counts as
        // committed and waiting again.
        case K::RolledBack:
        case K::Ended: ag.set_git_status(GitStatus::Committed); break;
        // Neither outcome settles anything, so the status set earlier stays.
        case K::None:
        case K::Busy: break;
    }
}

// Updates the agent named in the settlement, which need not be the one the caller was asked about:
// settling a workspace can turn up another agent's merge. Without an agent id, or with nothing
// settled, it does nothing.
Task<void> apply_settlement(Context& ctx, const MergeSettlement& s, std::optional<std::string> post) {
    if (s.agent_id.empty() || s.kind == MergeSettlement::Kind::None) co_return;
    auto apply = [&](auto& ag) { apply_settlement_to(ag, s, post); };
    co_await update_agent(ctx, s.agent_id, apply);
    // The note is sent whether or not the agent was still found, since it concerns the user's
    // stashed edits and not the agent's record.
    if (s.note) {
        Json payload = Json::object();
        payload["agent_id"] = s.agent_id;
        payload["stash_warning"] = *s.note;
        ctx.emitter.emit("merge-settled", payload);
    }
}

// The full hash of the worktree's HEAD. A missing worktree and an empty answer from git both give
// nullopt, so that no empty string is stored as a hash.
Task<std::optional<std::string>> worktree_head(Context& ctx, const std::optional<fs::path>& worktree) {
    if (!worktree) co_return std::nullopt;
    auto r = co_await gitx::git_out(ctx.runtime, *worktree, "rev-parse", "HEAD");
    auto h = gitx::stdout_or_empty(r);
    if (h.empty()) co_return std::nullopt;
    co_return h;
}

// Copies into the view what agent_git_state needs to judge a record. A missing source branch
// becomes an empty string here, so status_from_repository checks for one before it calls this.
AgentGitView git_view_of(const AgentInfo& r) {
    AgentGitView v;
    v.id = r.id;
    if (r.workspace_path) v.workspace = fs::path(*r.workspace_path);
    if (r.worktree_path) v.worktree = fs::path(*r.worktree_path);
    v.source = r.source_branch.value_or("");
    v.status = r.git_status;
    v.commit_hash = r.commit_hash;
    v.post_merge_worktree_hash = r.post_merge_worktree_hash;
    return v;
}

// Sets the git fields the repository calls for (see agent_git_state). A merge that stands as
// recorded keeps its record; one found standing without a record (the program ended right
// after it) gets one.
template <class A>
void apply_git_state(A& ag, const AgentGitState& s) {
    if (s.status == GitStatus::Merged) {
        // Returning here keeps the original merge time: without it each recheck of a merged agent
        // would move the timestamp to now. An empty pre-merge hash counts as no record, so such a
        // merge gets its fields filled in below.
        if (ag.git_status() == GitStatus::Merged && ag.pre_merge_hash() && !ag.pre_merge_hash()->empty()) return;
        ag.set_git_status(GitStatus::Merged);
        ag.set_pre_merge_hash(s.pre_merge);
        ag.set_merge_timestamp(unix_now_secs());
        // An unknown head is stored as no value, not as an empty hash.
        ag.set_post_merge_worktree_hash(s.merged_head.empty() ? std::nullopt
                                                              : std::optional<std::string>(s.merged_head));
        return;
    }
    // Whatever the repository shows other than a merge also ends the merge record, so a merge
    // taken back by hand can no longer be undone from here.
    ag.set_git_status(s.status);
    ag.set_commit_hash(s.commit_hash);
    clear_merge_record(ag);
}

// The record's git fields from what the repository shows, judged under the workspace's read
// lock unless the caller holds its lock already. A record whose repository cannot tell is
// left as it is.
template <class A>
Task<void> status_from_repository(Context& ctx, const AgentInfo& r, A& ag, bool locked = false) {
    // The workspace, the worktree and the source branch are all needed to compare the agent's work
    // with its target. An agent without one of them keeps its fields.
    if (!r.workspace_path || !r.worktree_path || !r.source_branch) co_return;
    std::optional<AgentGitState> state;
    const AgentGitView view = git_view_of(r);
    // The caller's own write lock already covers the reading. Asking for the read lock on top of
    // it would make the task wait for itself.
    if (locked) {
        state = co_await agent_git_state(ctx.runtime, view);
    } else {
        auto lock = repo_lock_for(ctx.state, *r.workspace_path);
        auto guard = co_await lock->read();
        state = co_await agent_git_state(ctx.runtime, view);
    }
    if (!state) co_return;
    // The tuple holds copies, so it still has the old values after apply_git_state has run. It
    // serves only the log line; a change of the merge time alone is not logged.
    const auto before = std::tuple(ag.git_status(), ag.commit_hash(), ag.pre_merge_hash());
    apply_git_state(ag, *state);
    if (before != std::tuple(ag.git_status(), ag.commit_hash(), ag.pre_merge_hash()))
        log::info(kGitActionsLog, "Agent {}'s git status follows its repository: {} -> {}", r.id,
                  git_status_name(std::get<0>(before)), git_status_name(ag.git_status()));
}

// The agent's record as it is now: a running agent's, else the kept one of a stopped agent.
Task<std::optional<AgentInfo>> record_of(Context& ctx, const std::string& id) {
    {
        // The running agent wins when the id is in both lists. The answer is a copy, so it can be
        // used after the lock is gone, but it may be out of date by then.
        auto g = co_await ctx.state.agents.lock();
        if (auto agent = find_agent(*g, id)) co_return agent->info();
    }
    auto kept = co_await ctx.state.restored_agents.lock();
    if (auto it = kept->find(id); it != kept->end()) co_return it->second;
    co_return std::nullopt;
}

// Judged on a copy, the repository asked without holding the list; the record is changed
// (and announced) only when the repository calls for it and no git action changed it meanwhile.
Task<void> follow_record(Context& ctx, const std::string& id, bool locked) {
    const auto seen = co_await record_of(ctx, id);
    if (!seen) co_return;
    // `now` is the copy being judged and `seen` stays as it was read. Comparing the two afterwards
    // shows whether the repository called for a change at all.
    AgentInfo now = *seen;
    RecordEditor editor{now};
    co_await status_from_repository(ctx, *seen, editor, locked);
    auto fields = [](const AgentInfo& i) {
        return std::tuple(i.git_status, i.commit_hash, i.pre_merge_hash, i.merge_timestamp, i.post_merge_worktree_hash);
    };
    // Compares all five git fields, the merge time included. When they are equal the list is not
    // locked again and no event goes out, which keeps repeated rechecks quiet.
    if (fields(now) == fields(*seen)) co_return;
    auto fn = [&](auto& a) {
        // The list was unlocked while git ran. If a commit, say, turned None into Committed
        // meanwhile, the judgement made from the older state is dropped here and does not
        // overwrite the newer one.
        if (a.git_status() != seen->git_status || a.commit_hash() != seen->commit_hash) return;
        a.set_git_status(now.git_status);
        a.set_commit_hash(now.commit_hash);
        a.set_pre_merge_hash(now.pre_merge_hash);
        // Back from the record's signed seconds to the unsigned ones the setters take; a missing
        // time stays missing.
        a.set_merge_timestamp(now.merge_timestamp
                                  ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(*now.merge_timestamp))
                                  : std::nullopt);
        a.set_post_merge_worktree_hash(now.post_merge_worktree_hash);
    };
    co_await update_agent(ctx, id, fn);
}

// Answers null when the info cannot be turned into JSON. By then the agent has already been
// started, so its callers still answer success.
Json info_json(const AgentInfo& info) {
    auto j = agent_info_to_json(info);
    return j.ok() ? std::move(j).value() : Json(nullptr);
}

}  // namespace

// Gives the commands a snapshot, so that they can run git without holding the list. It does not
// follow later changes: undo_last_merge copies the agent again after its recheck for that reason.
// A running agent is preferred to a kept record of the same id.
Task<std::optional<AgentCopy>> copy_agent(Context& ctx, std::string id) {
    {
        auto g = co_await ctx.state.agents.lock();
        if (auto a = find_agent(*g, id))
            co_return AgentCopy{a->id(),
                                a->name(),
                                a->agent_type(),
                                a->workspace_path(),
                                a->worktree_path(),
                                a->source_branch(),
                                a->worktree_branch(),
                                a->pre_merge_hash()};
    }
    // Stopped, or saved from an earlier run: its worktree and branch still hold its work.
    auto kept = co_await ctx.state.restored_agents.lock();
    auto it = kept->find(id);
    if (it == kept->end()) co_return std::nullopt;
    // Points into the kept list, so it is valid only while `kept` is locked. The AgentCopy below
    // is built before that lock goes.
    const AgentInfo& r = it->second;
    auto path = [](const std::optional<std::string>& p) {
        return p ? std::optional<fs::path>(fs::path(*p)) : std::nullopt;
    };
    co_return AgentCopy{r.id,
                        r.name,
                        agent_type_name(r.agent_type),
                        path(r.workspace_path),
                        path(r.worktree_path),
                        r.source_branch,
                        r.worktree_branch,
                        r.pre_merge_hash};
}

namespace {

// Finishes, in a saved record, a commit or an undo that was interrupted. The worktree path is read
// unchecked, so the caller must pass only records that have one. If the repair fails it is logged
// and the record is left as it was saved.
Task<void> mend_saved_commit(Context& ctx, AgentInfo* r) {
    const fs::path wt(*r->worktree_path);
    auto mended = co_await repair_interrupted_commit(ctx.runtime, wt);
    if (!mended.ok()) {
        log::warn(kGitActionsLog, "{}: {}", *r->worktree_path, mended.error().to_string());
        co_return;
    }
    // The record follows what the cut-short commit or undo did.
    RecordEditor editor{*r};
    // The same outcome as mark_committed: a new commit also ends an earlier merge's record.
    if (mended->commit_made) {
        editor.set_git_status(GitStatus::Committed);
        editor.set_commit_hash(mended->head_short);
        clear_merge_record(editor);
        log::info(kGitActionsLog, "Agent {}: the commit cut short earlier was made as {}", r->id,
                  mended->head.substr(0, 10));
    } else if (mended->undo_made) {
        // None is provisional when older commits are still on the branch: the last pass of
        // settle_saved_merges judges the record once more.
        editor.set_git_status(GitStatus::None);
        editor.set_commit_hash(std::nullopt);
        log::info(kGitActionsLog, "Agent {}: the undo cut short earlier took its commit back", r->id);
    }
}

Task<void> status_of_saved_record(Context& ctx, AgentInfo* r) {
    RecordEditor editor{*r};
    // The judgement reads this copy while the editor writes into the record itself, so the values
    // being judged cannot change halfway through.
    const AgentInfo saved = *r;
    co_await status_from_repository(ctx, saved, editor);
}

}  // namespace

// Brings saved records up to date in three passes whose order matters: interrupted commits are
// mended, interrupted merges are settled, and then every record is compared with its repository.
// The records are edited in place without locking any list, so the pointers must stay valid until
// the task ends. Null entries are skipped. Status changes are not announced; only a settlement's
// note is sent.
Task<void> settle_saved_merges(Context& ctx, std::vector<AgentInfo*> records) {
    // Comes first so that the later passes see worktrees in which an interrupted commit or undo
    // has already been dealt with.
    for (AgentInfo* r : records)
        if (r && r->worktree_path) co_await mend_saved_commit(ctx, r);
    // Several agents can share a workspace, and it is settled only once: records in /a, /b and /a
    // lead to two settlements. Paths are compared as text, so two spellings of one folder count as
    // two.
    std::set<std::string> seen;
    for (AgentInfo* r : records) {
        if (!r || !r->workspace_path || !seen.insert(*r->workspace_path).second) continue;
        const fs::path ws(*r->workspace_path);
        // With the error code a folder that is missing or cannot be read gives false and does not
        // throw, and its merge is left alone.
        std::error_code ec;
        if (!fs::is_directory(ws, ec)) continue;
        MergeSettlement s;
        {
            // Settling can change the repository, so it needs the write lock. The lock is released
            // with the block, before the records are edited.
            auto lock = repo_lock_for(ctx.state, ws.string());
            auto guard = co_await lock->write();
            s = co_await settle_merge(ctx.runtime, ws);
        }
        if (s.kind == MergeSettlement::Kind::None || s.agent_id.empty()) continue;
        // The owner is found by id among all records, because the record that led to this
        // workspace may belong to a different agent.
        for (AgentInfo* owner : records) {
            if (!owner || owner->id != s.agent_id) continue;
            RecordEditor editor{*owner};
            std::optional<std::string> post;
            std::optional<fs::path> wt;
            if (owner->worktree_path) wt = fs::path(*owner->worktree_path);
            if (wt) post = co_await worktree_head(ctx, wt);
            apply_settlement_to(editor, s, post);
        }
        if (s.note) {
            log::warn(kGitActionsLog, "{}", *s.note);
            Json payload = Json::object();
            payload["agent_id"] = s.agent_id;
            payload["stash_warning"] = *s.note;
            ctx.emitter.emit("merge-settled", payload);
        }
    }
    // What the repository shows since the record was last saved (the program ended right
    // after a merge, or the agent committed, reset or was merged in a run that left no record).
    for (AgentInfo* r : records)
        if (r) co_await status_of_saved_record(ctx, r);
}

// Changes the agent directly and sends no event, so the caller has to announce the change if it
// matters. It also takes the workspace's read lock, so the caller must not be holding the write
// lock.
Task<void> git_status_from_repository(Context& ctx, Agent& agent) {
    const AgentInfo info = agent.info();
    co_await status_from_repository(ctx, info, agent);
}

// Brings one agent in step with its repository. `locked` may be true only when the caller holds
// the workspace's write lock, since a conflicted agent is settled here and not just read. An id
// that is in neither list, or an agent without a workspace, is left alone.
Task<void> recheck_git_status(Context& ctx, const std::string& id, bool locked) {
    const auto seen = co_await record_of(ctx, id);
    if (!seen || !seen->workspace_path) co_return;
    // Only a conflicted agent takes this longer way. For the others reading the repository under
    // the read lock is enough.
    if (seen->git_status == GitStatus::Conflicted) {
        // Its stopped merge may have been completed, aborted or ended by hand since.
        MergeSettlement settled;
        const fs::path ws(*seen->workspace_path);
        std::error_code ec;
        if (!fs::is_directory(ws, ec)) co_return;
        if (locked) {
            settled = co_await settle_merge(ctx.runtime, ws);
        } else {
            // The guard ends with this block. That is needed, because follow_record below takes
            // the read lock of the same workspace.
            auto lock = repo_lock_for(ctx.state, ws.string());
            auto guard = co_await lock->write();
            settled = co_await settle_merge(ctx.runtime, ws);
        }
        std::optional<fs::path> wt;
        if (seen->worktree_path) wt = fs::path(*seen->worktree_path);
        const auto post = co_await worktree_head(ctx, wt);
        // Updates whichever agent the settlement names, so rechecking one agent can also correct
        // another in the same workspace.
        co_await apply_settlement(ctx, settled, post);
        // The conflict still stands, so the status must stay Conflicted; follow_record is not
        // asked to judge a merge that is half done.
        if (settled.agent_id == id && settled.kind == MergeSettlement::Kind::Stopped) co_return;
        // apply_settlement has just recorded the finished merge in full, so there is nothing left
        // to read.
        if (settled.agent_id == id && settled.kind == MergeSettlement::Kind::Completed) co_return;
        // Read again: the settlement may have changed it.
        co_await follow_record(ctx, id, locked);
        co_return;
    }
    co_await follow_record(ctx, id, locked);
}

// Covers running agents only; the kept records of stopped ones are not visited.
Task<void> recheck_all_git_status(Context& ctx) {
    std::vector<std::string> ids;
    {
        // Only the ids are gathered under the lock. Each recheck locks this same list again, so it
        // has to be free before the loop below starts.
        auto g = co_await ctx.state.agents.lock();
        for (const auto& a : *g)
            if (a && a->workspace_path() && a->worktree_path()) ids.push_back(a->id());
    }
    // One after the other, each taking its workspace's lock for itself. An agent removed since the
    // ids were gathered is simply passed over.
    for (const auto& id : ids) co_await recheck_git_status(ctx, id);
}

// Tells the listeners the agent's full info, not just the git fields. It changes nothing, and a
// failure to build the JSON is only logged.
void emit_git_status(Context& ctx, const Agent& agent) {
    auto j = agent_info_to_json(agent.info());
    if (j.ok()) ctx.emitter.emit("git-status-changed", *j);
    else log::warn(kGitActionsLog, "git-status-changed not sent for {}: {}", agent.id(), j.error());
}

// ---- commit, cherry-pick, undo, reset ----

namespace {
// Shared by commit_changes and cherry_pick_files, so a pick into the workspace also shows the
// agent as Committed, with the hash of the picked commit.
Task<void> mark_committed(Context& ctx, const std::string& id, const CommitResult& result) {
    auto apply = [&result](auto& ag) {
        ag.set_git_status(GitStatus::Committed);
        ag.set_commit_hash(result.hash);
        // A new commit makes an earlier merge's undo point stale.
        clear_merge_record(ag);
    };
    co_await update_agent(ctx, id, apply);
}
}  // namespace

Task<CommandResult> commit_changes(Context& ctx, Args a) {
    ARG(auto id, a.get<std::string>("agentId"));
    ARG(auto message, a.opt<std::string>("message"));
    ARG(auto files, a.opt<std::vector<std::string>>("files"));
    auto agent = co_await copy_agent(ctx, id);
    if (!agent) co_return err_text(kNotFound);
    if (!agent->worktree) co_return err_text(kNeedsWorkspace);

    // An agent can have a worktree without a workspace. There is then no repository lock to take,
    // and the commit runs without one. The optional lets the guard outlive the `if` and last until
    // the command returns.
    std::optional<AsyncRwLock::Guard> guard;
    if (agent->workspace) {
        auto lock = repo_lock_for(ctx.state, agent->workspace->string());
        guard.emplace(co_await lock->write());
    }
    // An absent list and an empty one are passed on alike, as no paths.
    auto paths = files.value_or(std::vector<std::string>{});
    auto done = co_await commit_in_worktree(ctx.runtime, *agent->worktree, message, std::move(paths));
    if (!done.ok()) co_return boundary(done.error());
    // Still under the repository lock, so no other locked action can come between the commit and
    // its record. The order is always the repository's lock first and the agent list second, the
    // latter only briefly; taking them the other way round could make two commands wait for each
    // other.
    co_await mark_committed(ctx, id, *done);
    co_return commit_result_to_json(*done);
}

// Works on the workspace and the two branches, so unlike commit_changes it needs no worktree path,
// but it does need the workspace. The write lock is held from before the pick until the record is
// written.
Task<CommandResult> cherry_pick_files(Context& ctx, Args a) {
    ARG(auto id, a.get<std::string>("agentId"));
    ARG(auto files, a.get<std::vector<std::string>>("files"));
    ARG(auto message, a.opt<std::string>("message"));
    auto agent = co_await copy_agent(ctx, id);
    if (!agent) co_return err_text(kNotFound);
    if (!agent->workspace) co_return err_text(kNeedsWorkspace);
    if (!agent->source_branch) co_return err_text("Source branch not set");
    if (!agent->worktree_branch) co_return err_text("Worktree branch not set");

    auto lock = repo_lock_for(ctx.state, agent->workspace->string());
    auto guard = co_await lock->write();
    auto done = co_await cherry_pick_into_workspace(ctx.runtime, *agent->workspace, *agent->source_branch,
                                                    *agent->worktree_branch, std::move(files), message, id);
    if (!done.ok()) co_return err_text(done.error());
    co_await mark_committed(ctx, id, *done);
    co_return commit_result_to_json(*done);
}

Task<CommandResult> undo_last_commit(Context& ctx, Args a) {
    ARG(auto id, a.get<std::string>("agentId"));
    ARG(auto expected, a.opt<std::string>("expectedHash"));
    auto agent = co_await copy_agent(ctx, id);
    if (!agent) co_return err_text(kNotFound);
    if (!agent->worktree) co_return err_text(kNeedsWorkspace);

    // Also remembers whether the lock was taken, which is passed on to the recheck at the end.
    std::optional<AsyncRwLock::Guard> guard;
    if (agent->workspace) {
        auto lock = repo_lock_for(ctx.state, agent->workspace->string());
        guard.emplace(co_await lock->write());
    }
    auto done = co_await undo_last_commit_in(ctx.runtime, *agent->worktree, expected);
    if (!done.ok()) co_return err_text(done.error());
    // Set to None first and then judged again: with two commits on the branch, taking back the
    // second leaves the first, and the recheck may turn the status back to Committed.
    auto apply = [](auto& ag) {
        ag.set_git_status(GitStatus::None);
        ag.set_commit_hash(std::nullopt);
    };
    co_await update_agent(ctx, id, apply);
    // Earlier commits of the agent may still be on its branch.
    co_await recheck_git_status(ctx, id, guard.has_value());
    co_return Json(nullptr);
}

// Changes the record only: no git command runs and no repository lock is taken. Commits and merges
// stay as they are, so a later recheck can set the status again from the repository.
Task<CommandResult> reset_git_status(Context& ctx, Args a) {
    ARG(auto id, a.get<std::string>("agentId"));
    // A stopped agent's kept record is reset the same way.
    auto apply = [](auto& ag) {
        ag.set_git_status(GitStatus::None);
        ag.set_commit_hash(std::nullopt);
        ag.set_pre_merge_hash(std::nullopt);
        ag.set_merge_timestamp(std::nullopt);
    };
    if (!co_await update_agent(ctx, id, apply)) co_return err_text("Agent " + id + " not found");
    co_return Json(nullptr);
}

// ---- merge ----

Task<CommandResult> merge_agent(Context& ctx, Args a) {
    ARG(auto id, a.get<std::string>("agentId"));
    ARG(auto strategy, a.opt<std::string>("strategy"));
    ARG(auto message, a.opt<std::string>("message"));
    auto agent = co_await copy_agent(ctx, id);
    if (!agent) co_return err_text(kNotFound);
    if (!agent->workspace) co_return err_text(kNeedsWorkspace);
    if (!agent->source_branch) co_return err_text("Source branch not set");
    if (!agent->worktree_branch) co_return err_text("Worktree branch not set");

    // The recorded branch is only the fallback. The agent may have switched branches in its
    // worktree, so what is checked out there is what gets merged.
    std::string branch = *agent->worktree_branch;
    if (agent->worktree) {
        auto head = co_await gitx::git_out(ctx.runtime, *agent->worktree, "rev-parse", "--abbrev-ref", "HEAD");
        const auto name = gitx::stdout_or_empty(head);
        // With --abbrev-ref git prints the branch's name, or the word HEAD when no branch is
        // checked out.
        if (name == "HEAD") {
            // A detached worktree is merged by its commit.
            auto commit = co_await worktree_head(ctx, agent->worktree);
            if (commit) branch = *commit;
        } else if (!name.empty()) {
            branch = name;
        }
    }
    // Only the exact text "MergeCommit" asks for a merge commit; an absent or different strategy
    // does not.
    const bool merge_commit = strategy && *strategy == "MergeCommit";
    // For an agent named Fix that started from main the default is "Merge Fix into main".
    const std::string msg = message ? *message : "Merge " + agent->name + " into " + *agent->source_branch;

    // Held to the end of the command, so settling, merging and recording are one step to other
    // locked actions. That is why the rechecks below pass true.
    auto lock = repo_lock_for(ctx.state, agent->workspace->string());
    auto guard = co_await lock->write();
    // A merge of this agent that stopped earlier and was completed or ended since is
    // settled first, so the record follows the repository.
    auto settled = co_await settle_merge(ctx.runtime, *agent->workspace);
    auto settled_post = co_await worktree_head(ctx, agent->worktree);
    co_await apply_settlement(ctx, settled, settled_post);
    // A settlement of another agent's merge has been recorded by now, and this agent's merge still
    // goes ahead.
    if (settled.agent_id == id && settled.kind == MergeSettlement::Kind::Completed) {
        // The stopped merge was resolved and committed by hand: that is the merge.
        MergeResult done;
        done.success = true;
        auto shown =
            co_await gitx::git_out(ctx.runtime, *agent->workspace, "rev-parse", "--short", settled.merge_commit);
        done.commit_hash = gitx::stdout_or_empty(shown);
        // Git's own abbreviation is preferred. If it gives none, the first seven characters of the
        // full hash are shown.
        if (done.commit_hash->empty()) done.commit_hash = settled.merge_commit.substr(0, 7);
        done.stash_warning = settled.note;
        co_return merge_result_to_json(done);
    }
    // A merge of this agent that still stands with nothing new on its branch is not made
    // again: a squash of the same work would only meet its own resolution as a conflict.
    if (agent->worktree) {
        auto standing =
            co_await journalled_merge_of(ctx.runtime, *agent->workspace, id, *agent->worktree, *agent->source_branch);
        if (standing) {
            // The record may not know of the standing merge yet, so it is brought up to date
            // before the command answers that there is nothing to do.
            co_await recheck_git_status(ctx, id, true);
            MergeResult nothing;
            nothing.error = "Branch is already up to date with " + *agent->source_branch +
                            ". All changes have already been merged.";
            co_return merge_result_to_json(nothing);
        }
    }
    auto merged = co_await merge_worktree_branch(ctx.runtime, *agent->workspace, *agent->source_branch, branch, msg,
                                                 agent->worktree, merge_commit, id);
    if (!merged.ok()) co_return boundary(merged.error());
    const MergeResult result = *merged;
    std::optional<std::string> post;
    // The worktree's head at the time of the merge. git_view_of passes it to agent_git_state,
    // which judges the agent later. A merge that did not succeed has no such head to record.
    if (result.success) post = co_await worktree_head(ctx, agent->worktree);

    // A failure without conflicts is a refusal, so the agent's status is left alone and the reason
    // goes back in the answer only.
    const bool conflicted = !result.success && result.conflicts;
    auto apply = [&](auto& ag) {
        if (result.success) {
            ag.set_git_status(GitStatus::Merged);
            ag.set_pre_merge_hash(result.pre_merge_hash);
            ag.set_merge_timestamp(unix_now_secs());
            ag.set_post_merge_worktree_hash(post);
        } else if (conflicted) {
            ag.set_git_status(GitStatus::Conflicted);
        }
    };
    const bool found = co_await update_agent(ctx, id, apply);
    // The conflict event is sent only for an agent that is still listed or kept. The caller gets
    // the full result either way.
    if (found && conflicted) {
        Json payload = Json::object();
        payload["agent_id"] = id;
        payload["conflicts"] = conflicts_to_json(*result.conflicts);
        ctx.emitter.emit("merge-conflict", payload);
    }
    co_return merge_result_to_json(result);
}

// Ends this agent's stopped merge and nothing else. The merge is settled first, then its owner is
// checked, and only then is anything aborted; each refusal before that point leaves the
// workspace's merge as it was found.
Task<CommandResult> abort_merge(Context& ctx, Args a) {
    ARG(auto id, a.get<std::string>("agentId"));
    auto agent = co_await copy_agent(ctx, id);
    if (!agent) co_return err_text(kNotFound);
    if (!agent->workspace) co_return err_text(kNeedsWorkspace);

    auto lock = repo_lock_for(ctx.state, agent->workspace->string());
    auto guard = co_await lock->write();
    // The repository decides: a merge completed or ended since it stopped is not aborted.
    auto settled = co_await settle_merge(ctx.runtime, *agent->workspace);
    auto settled_post = co_await worktree_head(ctx, agent->worktree);
    co_await apply_settlement(ctx, settled, settled_post);
    using K = MergeSettlement::Kind;
    if (settled.agent_id == id && settled.kind == K::Completed)
        co_return err_text("Nothing to abort: the merge of " + agent->name + " was completed as commit " +
                           settled.merge_commit.substr(0, 10));
    // The merge was this agent's but has ended in the meantime. The note is added to the answer so
    // that the user learns here, too, what became of the stashed edits.
    if (settled.agent_id == id && settled.kind != K::Stopped) {
        std::string text = "Nothing to abort: the merge of " + agent->name + " is no longer in progress";
        if (settled.note) text += ". " + *settled.note;
        co_return err_text(text);
    }
    // Only this agent's own stopped merge is ended: the user's merge, rebase or
    // cherry-pick in the same workspace is left exactly as it is.
    const auto owner = co_await stopped_merge_agent(ctx.runtime, *agent->workspace);
    // Reached when nothing is stopped as well as when the stopped merge is another agent's, so an
    // operation in progress is looked for before saying that there is none.
    if (owner != id) {
        if (auto op = co_await gitx::operation_in_progress(ctx.runtime, *agent->workspace))
            co_return err_text(
                fmt::format("Cannot abort: {} has {} in progress that was not started by merging {}; "
                            "finish or abort it yourself",
                            agent->workspace->string(), *op, agent->name));
        // Nothing of this agent's is in progress: its record follows the repository.
        auto apply = [](auto& ag) {
            // Only a stale Conflicted is corrected. An agent that is Merged or has no commits
            // keeps its status.
            if (ag.git_status() == GitStatus::Conflicted) ag.set_git_status(GitStatus::Committed);
        };
        co_await update_agent(ctx, id, apply);
        co_return err_text("Nothing to abort: no merge of " + agent->name + " is in progress in " +
                           agent->workspace->string());
    }
    auto aborted = co_await abort_repo_merge(ctx.runtime, *agent->workspace, true);
    // A refusal is said as it is: what was found, and that nothing was changed.
    if (!aborted.ok() && aborted.error().kind() == ErrorKind::MergeInProgress)
        co_return err_text(aborted.error().text());
    if (!aborted.ok()) co_return boundary(aborted.error());
    // Committed is the expected outcome. The recheck that follows, run under the lock held here,
    // corrects it if the repository shows something else.
    auto apply = [](auto& ag) { ag.set_git_status(GitStatus::Committed); };
    co_await update_agent(ctx, id, apply);
    co_await recheck_git_status(ctx, id, true);
    // The first star unwraps the result, the second the optional text. A text means there is
    // something to tell the user about the stash; otherwise the command answers null.
    if (*aborted) {
        Json note = Json::object();
        note["stash_warning"] = **aborted;
        co_return note;
    }
    co_return Json(nullptr);
}

// Takes back the agent's merge only while it can be shown that nothing else would go with it. The
// record is rechecked, the merge commit is matched against what stands now, and only then is the
// undo run. The journal entry and the record are cleared after it has succeeded.
Task<CommandResult> undo_last_merge(Context& ctx, Args a) {
    ARG(auto id, a.get<std::string>("agentId"));
    auto agent = co_await copy_agent(ctx, id);
    if (!agent) co_return err_text(kNotFound);
    if (!agent->workspace) co_return err_text(kNeedsWorkspace);
    if (!agent->source_branch) co_return err_text("Source branch not set");

    auto lock = repo_lock_for(ctx.state, agent->workspace->string());
    auto guard = co_await lock->write();
    // The same answer whenever it is asked: the record first follows the repository.
    std::string made = co_await recorded_merge_commit(ctx.runtime, *agent->workspace, id);
    co_await recheck_git_status(ctx, id, true);
    // The first copy is out of date here: the recheck may have filled in the pre-merge hash or
    // cleared it.
    agent = co_await copy_agent(ctx, id);
    if (!agent) co_return err_text(kNotFound);
    if (!agent->pre_merge_hash || agent->pre_merge_hash->empty()) {
        const auto held = co_await standing_merge_commit(ctx.runtime, *agent->workspace, made, *agent->source_branch);
        // Two different answers: with no known merge commit, or one that still stands, only the
        // starting point for an undo is missing. A known commit that no longer stands was moved
        // away by someone, and the message says so.
        if (made.empty() || !held.empty()) co_return err_text("No pre-merge state recorded");
        co_return err_text("Cannot undo the merge: HEAD is no longer the merge commit " + made.substr(0, 10) + " and " +
                           *agent->source_branch + " no longer holds it; nothing was changed");
    }
    // Asked again, because the recheck above may have changed what is recorded.
    made = co_await recorded_merge_commit(ctx.runtime, *agent->workspace, id);
    // A merge commit amended since stands in for the merge while it only reworded it; one
    // amended with changes of the user's own is not taken back with them.
    const auto standing = co_await standing_merge_commit(ctx.runtime, *agent->workspace, made, *agent->source_branch);
    if (!standing.empty() && standing != made) {
        // git diff --quiet exits with 0 only when the two commits hold the same files, so success
        // means that only the message was changed. A diff that could not run counts as a
        // difference, and the merge is kept.
        auto trees = co_await gitx::git_out(ctx.runtime, *agent->workspace, "diff", "--quiet", made, standing, "--");
        if (!trees.ok() || !trees->success)
            co_return err_text("Cannot undo the merge: HEAD is no longer the merge commit " + made.substr(0, 10) +
                               ": it was amended since, as " + standing.substr(0, 10) +
                               ", with changes of its own, which taking the merge back would discard; nothing was "
                               "changed (to take it back anyway: git reset --keep " +
                               agent->pre_merge_hash->substr(0, 10) + ")");
        // The undo has to be given the commit that stands in the branch now, not the one it
        // replaced.
        made = standing;
    }
    auto undone = co_await undo_merge_in_workspace(ctx.runtime, *agent->workspace, *agent->source_branch,
                                                   *agent->pre_merge_hash, made);
    if (!undone.ok()) co_return err_text(undone.error());
    // Only after a successful undo. Had it failed, the merge commit would still be recorded and
    // the undo could be tried again.
    co_await forget_merge_commit(ctx.runtime, *agent->workspace, id);
    auto apply = [](auto& ag) {
        ag.set_git_status(GitStatus::Committed);
        clear_merge_record(ag);
    };
    co_await update_agent(ctx, id, apply);
    co_await recheck_git_status(ctx, id, true);
    co_return Json(nullptr);
}

// ---- batch merge ----

namespace {
// The merge routine's refusals that mean the work is already in the target.
bool nothing_new(const std::string& error) {
    // Matches the beginning of the merge routine's messages. If their wording changes, this has to
    // change with it, or merge_all_safe would treat such an agent as failed and skip the rest.
    return error.starts_with("No changes to merge") || error.starts_with("Branch is already up to date with");
}
}  // namespace

// Merges the committed running agents one by one and stops at the first failure. With A, B and C
// waiting and B in conflict, `merged` holds A, `failed` holds B with its reason, and `skipped`
// holds C with "Skipped due to prior conflict (C)". Entries of `skipped` and `failed` are pairs of
// id and reason.
Task<CommandResult> merge_all_safe(Context& ctx, Args) {
    // Holds copies, so the list need not stay locked while the merges run.
    struct Candidate {
        std::string id, name;
        fs::path workspace;
        std::optional<fs::path> worktree;
        std::string source, branch;
    };
    std::vector<Candidate> candidates;
    // Agents that committed in their own terminals count, and work taken back does not.
    co_await recheck_all_git_status(ctx);
    {
        auto g = co_await ctx.state.agents.lock();
        for (const auto& ag : *g) {
            if (!ag || ag->git_status() != GitStatus::Committed) continue;
            // All three are dereferenced just below, so an agent lacking one cannot become a
            // candidate. The worktree alone may be missing.
            if (!ag->workspace_path() || !ag->source_branch() || !ag->worktree_branch()) continue;
            candidates.push_back(Candidate{ag->id(), ag->name(), *ag->workspace_path(), ag->worktree_path(),
                                           *ag->source_branch(), *ag->worktree_branch()});
        }
    }
    Json merged = Json::array(), skipped = Json::array(), failed = Json::array();
    const auto total = candidates.size();
    // Marks every candidate from `from` on as skipped. The name in brackets is the skipped agent's
    // own, not that of the one that failed.
    auto skip_rest = [&](std::size_t from, const char* why) {
        for (std::size_t j = from; j < total; ++j) {
            Json pair = Json::array();
            pair.push_back(candidates[j].id);
            pair.push_back(std::string("Skipped due to prior ") + why + " (" + candidates[j].name + ")");
            skipped.push_back(std::move(pair));
        }
    };
    for (std::size_t i = 0; i < total; ++i) {
        const auto& c = candidates[i];
        // Taken anew for each candidate and released between them, so other git actions can run in
        // the gaps. That is why the status is read again once the lock is held.
        auto lock = repo_lock_for(ctx.state, c.workspace.string());
        auto guard = co_await lock->write();
        // A single merge of the same agent may have run since the list was made.
        bool still_committed = false;
        {
            auto g = co_await ctx.state.agents.lock();
            auto ag = find_agent(*g, c.id);
            still_committed = ag && ag->git_status() == GitStatus::Committed;
        }
        if (!still_committed) {
            Json pair = Json::array();
            pair.push_back(c.id);
            pair.push_back(c.name + " is no longer waiting to be merged");
            skipped.push_back(std::move(pair));
            continue;
        }
        const std::string msg = "Merge " + c.name + " into " + c.source;
        // The batch uses the recorded branch and never asks for a merge commit.
        auto run =
            co_await merge_worktree_branch(ctx.runtime, c.workspace, c.source, c.branch, msg, c.worktree, false, c.id);
        if (!run.ok()) {
            Json pair = Json::array();
            pair.push_back(c.id);
            pair.push_back(run.error().to_string());
            failed.push_back(std::move(pair));
            skip_rest(i + 1, "error");
            break;
        }
        // Has to come before the general refusal below, which would otherwise end the whole batch
        // over an agent with nothing to merge.
        if (!run->success && !run->conflicts && run->error && nothing_new(*run->error)) {
            // Its work is already in the target: nothing failed, the rest go ahead.
            Json pair = Json::array();
            pair.push_back(c.id);
            pair.push_back(*run->error);
            skipped.push_back(std::move(pair));
            continue;
        }
        if (!run->success && !run->conflicts) {
            // Refused before anything moved (say the user's own merge is in progress):
            // there is nothing of ours to abort.
            Json pair = Json::array();
            pair.push_back(c.id);
            pair.push_back(run->error.value_or(c.name + " could not be merged"));
            failed.push_back(std::move(pair));
            skip_rest(i + 1, "error");
            break;
        }
        if (!run->success) {
            // The workspace is left as it was before this agent: no half-done merge, and
            // the user's stashed edits back in place.
            auto aborted = co_await abort_repo_merge(ctx.runtime, c.workspace, true);
            std::string why = c.name + " has merge conflicts";
            // The agent counts as failed in any case; this only adds what the user should know:
            // that the abort failed, or the abort's own note.
            if (!aborted.ok()) why += "; the stopped merge could not be taken back: " + aborted.error().to_string();
            else if (*aborted) why += "; " + **aborted;
            if (!aborted.ok() || *aborted) log::warn(kGitActionsLog, "merge_all_safe: {}", why);
            Json pair = Json::array();
            pair.push_back(c.id);
            pair.push_back(why);
            failed.push_back(std::move(pair));
            skip_rest(i + 1, "conflict");
            break;
        }
        merged.push_back(c.id);
        auto post = co_await worktree_head(ctx, c.worktree);
        const std::string pre = run->pre_merge_hash;
        auto apply = [&](auto& ag) {
            ag.set_git_status(GitStatus::Merged);
            ag.set_pre_merge_hash(pre);
            ag.set_merge_timestamp(unix_now_secs());
            ag.set_post_merge_worktree_hash(post);
        };
        co_await update_agent(ctx, c.id, apply);
        Json progress = Json::object();
        // Counts merged agents, not visited ones: with three candidates of which the first was
        // skipped, the second one's merge reports 1 of 3. The last event can therefore stay below
        // the total.
        progress["current"] = merged.size();
        progress["total"] = total;
        progress["agent_name"] = c.name;
        ctx.emitter.emit("merge-progress", progress);
    }
    Json out = Json::object();
    out["merged"] = std::move(merged);
    out["skipped"] = std::move(skipped);
    out["failed"] = std::move(failed);
    co_return out;
}

// ---- push and pull ----

Task<CommandResult> push_branch(Context& ctx, Args a) {
    // Works on a path and not on an agent, so no record is read or changed.
    ARG(auto ws, a.get<std::string>("workspacePath"));
    ARG(auto branch, a.opt<std::string>("branch"));
    ARG(auto remote, a.opt<std::string>("remote"));
    auto lock = repo_lock_for(ctx.state, ws);
    auto guard = co_await lock->write();
    auto pushed = co_await push_with_upstream(ctx.runtime, fs::path(ws), remote, branch);
    if (!pushed.ok()) co_return boundary(pushed.error());
    // A push that ran but did not succeed is still answered as a result, not as an error; only the
    // event is left out.
    if (pushed->success) {
        Json payload = Json::object();
        payload["branch"] = pushed->branch;
        payload["remote"] = pushed->remote;
        ctx.emitter.emit("push-completed", payload);
    }
    co_return push_result_to_json(*pushed);
}

// Holds the write lock because a pull changes the workspace's files and branch. No agent record is
// updated here.
Task<CommandResult> pull_branch(Context& ctx, Args a) {
    ARG(auto ws, a.get<std::string>("workspacePath"));
    auto lock = repo_lock_for(ctx.state, ws);
    auto guard = co_await lock->write();
    auto pulled = co_await pull_workspace(ctx.runtime, fs::path(ws));
    if (!pulled.ok()) co_return boundary(pulled.error());
    co_return pull_result_to_json(*pulled);
}

Task<CommandResult> abort_pull(Context& ctx, Args a) {
    ARG(auto ws, a.get<std::string>("workspacePath"));
    auto lock = repo_lock_for(ctx.state, ws);
    auto guard = co_await lock->write();
    auto aborted = co_await abort_pull_merge(ctx.runtime, fs::path(ws));
    if (!aborted.ok()) co_return boundary(aborted.error());
    co_return Json(nullptr);
}

// ---- conflict-resolving agents ----

void set_conflict_resolver_spawner(ResolverSpawner spawner) {
    // Replaces an earlier spawner. Setting an empty one makes start_conflict_resolver answer that
    // resolvers are unavailable.
    std::lock_guard lk(g_spawner_mutex);
    spawner_slot() = std::move(spawner);
}

Task<Result<AgentInfo, std::string>> start_conflict_resolver(Context& ctx, ResolverLaunch launch,
                                                             std::string instruction) {
    // Copied out under the mutex and called after it is released. The call is awaited, and a
    // std::mutex must not be held across an await, where the coroutine may continue on another
    // thread.
    ResolverSpawner spawner;
    {
        std::lock_guard lk(g_spawner_mutex);
        spawner = spawner_slot();
    }
    if (!spawner) co_return err_text(kResolverUnavailable);
    auto started = co_await spawner(ctx, std::move(launch));
    if (!started.ok()) co_return err_text(started.error());
    AgentInfo info = *started;
    // Looked up again by id, because the spawner answers only its info. If the agent has already
    // gone, the instruction is dropped and the info is still answered.
    auto ag = co_await agent_by_id(ctx.state, info.id);
    // The instruction is typed with the list's lock released (the input queue may be
    // full), once the program shows its prompt, and then submitted. On its own: the
    // program may first wait at a start-up dialog for the user.
    if (ag) {
        // Captures nothing on purpose: captures live in the lambda object, which is gone before
        // the detached task ends, while parameters are kept in the coroutine's own frame.
        auto deliver = [](std::shared_ptr<Agent> agent, std::shared_ptr<AgentRegistry> registry,
                          std::string text) -> Task<void> {
            // Taken before `agent` is moved from in the next statement, because the warning still
            // needs it.
            const std::string id = agent->id();
            auto sent = co_await type_and_submit(std::move(agent), std::move(registry), std::move(text));
            if (!sent.ok()) log::warn(kGitActionsLog, "conflict resolver {}: instruction not delivered", id);
        };
        // Not awaited, so the command answers while the instruction may still be waiting for a
        // prompt. A failed delivery shows up in the log only.
        spawn_detached(ctx.runtime.executor(), deliver(ag, ctx.registry, std::move(instruction)));
    }
    co_return info;
}

// The work flows from the worktree's branch into the source branch; swapping the two arguments
// would describe the merge backwards.
std::string merge_conflict_instruction(const std::string& worktree_branch, const std::string& source_branch) {
    return "This workspace has an in-progress merge from branch '" + worktree_branch + "' into '" + source_branch +
           "'. Please complete the merge by resolving any conflicts and ensuring all changes are properly merged. When "
           "everything is resolved, stage the changes and commit to complete the merge. If you encounter any "
           "non-obvious "
           "conflicts where the intent is unclear, ask the user what they'd prefer before deciding.";
}

std::vector<std::string> pull_conflict_paths(const std::string& porcelain) {
    std::vector<std::string> out;
    for (const auto& c : parse_conflicts(porcelain)) {
        // A path both sides deleted holds no markers to resolve.
        if (c.conflict_type != ConflictType::BothDeleted) out.push_back(c.file_path);
    }
    return out;
}

std::string pull_conflict_instruction(const std::vector<std::string>& paths) {
    std::string joined;
    // The separator goes before each path but the first: a.c and b.c become "a.c, b.c".
    for (std::size_t i = 0; i < paths.size(); ++i) joined += (i ? ", " : "") + paths[i];
    return "Resolve the following merge conflicts from a git pull. The files with conflict markers are: " + joined +
           ". Resolve all <<<<<<< markers, keeping the intent of both sides. After resolving, stage the files with git "
           "add and complete the merge with git commit. Do NOT add new features or refactor \xE2\x80\x94 only resolve "
           "conflicts.";
}

// The preferred kind is taken if available, else the first available one in the order of
// agent_kinds. With none available it still answers a kind other than the preferred one: Codex for
// Claude Code, and Claude Code for the rest. The answer is therefore not proof that the program is
// there.
AgentType choose_resolver_kind(AgentType preferred, const std::function<bool(AgentType)>& available) {
    if (available(preferred)) return preferred;
    for (const KindTraits& k : agent_kinds())
        if (k.kind != preferred && available(k.kind)) return k.kind;
    return preferred == AgentType::ClaudeCode ? AgentType::Codex : AgentType::ClaudeCode;
}

Task<CommandResult> resolve_conflicts_with_agent(Context& ctx, Args a) {
    ARG(auto id, a.get<std::string>("agentId"));
    ARG(auto cols, a.opt<std::uint16_t>("cols"));
    ARG(auto rows, a.opt<std::uint16_t>("rows"));
    ResolverLaunch launch;
    std::string instruction;
    // A stopped agent's conflicted merge can be handed to a resolver too.
    auto ag = co_await copy_agent(ctx, id);
    if (!ag) co_return err_text(kNotFound);
    if (!ag->workspace) co_return err_text(kNeedsWorkspace);
    if (!ag->source_branch) co_return err_text("Source branch not set");
    if (!ag->worktree_branch) co_return err_text("Worktree branch not set");
    {
        // Locked just for the count and released before the resolver is started, since starting
        // one looks in this list again.
        auto g = co_await ctx.state.agents.lock();
        std::size_t n = 0;
        for (const auto& other : *g)
            if (other && other->name().rfind("Merge Agent", 0) == 0) ++n;
        // The first resolver has no number. With two names already beginning with "Merge Agent"
        // the next one is "Merge Agent 3".
        launch.name = n == 0 ? std::string("Merge Agent") : "Merge Agent " + std::to_string(n + 1);
    }
    // The resolver is of the same kind as the agent whose merge stopped. A kind name that cannot
    // be read falls back to Claude Code.
    launch.kind = parse_agent_type(ag->kind).value_or(AgentType::ClaudeCode);
    // The stopped merge is in the workspace, not in the agent's worktree, so the resolver has to
    // run there.
    launch.workspace = *ag->workspace;
    instruction = merge_conflict_instruction(*ag->worktree_branch, *ag->source_branch);
    launch.cols = cols;
    launch.rows = rows;
    auto started = co_await start_conflict_resolver(ctx, std::move(launch), std::move(instruction));
    if (!started.ok()) co_return err_text(started.error());
    co_return info_json(*started);
}

Task<CommandResult> resolve_pull_conflicts(Context& ctx, Args a) {
    ARG(auto ws, a.get<std::string>("workspacePath"));
    ARG(auto cols, a.opt<std::uint16_t>("cols"));
    ARG(auto rows, a.opt<std::uint16_t>("rows"));
    // With -z git separates entries by NUL and does not quote paths, so names with spaces or
    // special characters arrive unchanged. Untracked files cannot be in conflict and are left out.
    GitArgs status_args = {"status", "--porcelain", "-z", "--untracked-files=no"};
    const fs::path ws_path(ws);
    auto status = co_await run_git_raw(ctx.runtime, ws_path, std::move(status_args));
    // If the status cannot be read the list is empty and the resolver is started all the same,
    // with an instruction that names no files.
    const auto paths = pull_conflict_paths(status.ok() && status->success() ? status->out : std::string());

    const AgentType preferred = default_agent_type_from_prefs();
    // Looks for the kind's program on PATH. It is handed to choose_resolver_kind as a function, so
    // kinds after the first match are not looked up.
    auto on_path = [](AgentType k) { return resolve_on_path(std::string(kind_program(k))).has_value(); };
    const AgentType kind = choose_resolver_kind(preferred, on_path);
    if (kind != preferred)
        log::warn(kGitActionsLog, "resolve_pull_conflicts: preferred {} CLI not on PATH, falling back to {}",
                  agent_type_name(preferred), agent_type_name(kind));

    ResolverLaunch launch;
    launch.kind = kind;
    launch.name = "Pull Conflict Resolver";
    launch.workspace = fs::path(ws);
    launch.cols = cols;
    launch.rows = rows;
    auto instruction = pull_conflict_instruction(paths);
    auto started = co_await start_conflict_resolver(ctx, std::move(launch), std::move(instruction));
    if (!started.ok()) co_return err_text(started.error());
    co_return info_json(*started);
}

}  // namespace vorn::commands
