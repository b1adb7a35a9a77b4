/*
 * Saves and restores a session's agents and chains, and starts successor agents when a predecessor
 * exits. The commands share the state in ctx: persist_session snapshots the agents and chains and
 * hands them to a background save, while restore_session reads the file back and fills
 * restored_agents. define_chain stores a Pending link under its predecessor's id.
 * chain_trigger_task receives exit notices, turns that predecessor's Pending links into Triggered
 * or Skipped, and passes the triggered ones to start_successor. If the worktree or the program
 * cannot be started, the link ends as Failed.
 */
#include "commands/session_chains.hpp"

#include "commands/git_actions.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <map>
#include <set>

#include "agent/instruction_input.hpp"
#include "agent/kinds.hpp"
#include "base/args.hpp"
#include "base/folders.hpp"
#include "base/log.hpp"
#include "commands/agents.hpp"
#include "commands/commands.hpp"
#include "git_ops/git.hpp"
#include "base/text.hpp"
#include "session/session.hpp"
#include "worktree/links.hpp"
#include "worktree/naming.hpp"
#include "worktree/worktree.hpp"

namespace vorn::commands {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSessionChainsLog = "vorn_lib::commands";

// An optional map argument of id -> T.
template <class T>
Result<std::map<std::string, T>, std::string> id_map(const Args& a, std::string_view key) {
    // An absent argument gives an empty map, so later lookups simply find nothing. A value that is
    // not an object, or a single entry of the wrong type, fails the whole command. The error texts
    // name persist_session, so the helper fits that command only.
    TRY(std::optional<Json> v, a.opt<Json>(key));
    std::map<std::string, T> out;
    if (!v) return out;
    if (!v->is_object())
        return err_text(fmt::format("invalid args `{}` for command `persist_session`: {}", key,
                                    args_detail::invalid_type(*v, "a map")));
    for (const auto& [k, item] : v->items()) {
        auto r = args_detail::From<T>::read(item);
        if (!r.ok())
            return err_text(fmt::format("invalid args `{}` for command `persist_session`: {}", key, r.error()));
        out.emplace(k, std::move(*r));
    }
    return out;
}

// Returns a copy of the value, or nullopt for an id without an entry; callers keep the nullopt or
// replace it with an empty list.
template <class M>
auto lookup(const M& m, const std::string& id) -> std::optional<typename M::mapped_type> {
    if (auto it = m.find(id); it != m.end()) return it->second;
    return std::nullopt;
}

}  // namespace

// Arguments are all parsed before a lock is taken, so a malformed one ends the command with
// nothing handed to the save. The maps are keyed by agent id, and entries for ids that are not
// running are ignored.
Task<CommandResult> persist_session(Context& ctx, Args a) {
    CO_TRY(auto titles, id_map<std::string>(a, "titles"));
    CO_TRY(auto buffers, id_map<std::vector<std::string>>(a, "buffers"));
    CO_TRY(std::optional<Json> extra_arg, a.opt<Json>("extraAgents"));
    std::vector<PersistedAgent> extra;
    if (extra_arg) {
        if (!extra_arg->is_array())
            co_return err_text("invalid args `extraAgents` for command `persist_session`: " +
                               args_detail::invalid_type(*extra_arg, "a sequence"));
        for (const auto& item : *extra_arg) {
            auto r = persisted_agent_from_json(item);
            if (!r.ok()) co_return err_text("invalid args `extraAgents` for command `persist_session`: " + r.error());
            extra.push_back(std::move(*r));
        }
    }
    CO_TRY(std::optional<std::vector<std::string>> order, a.opt<std::vector<std::string>>("workspaceOrder"));
    CO_TRY(auto activity, id_map<std::int64_t>(a, "lastActivityAt"));
    CO_TRY(auto history, id_map<std::vector<std::string>>(a, "userInputHistory"));
    CO_TRY(auto task_started, id_map<std::int64_t>(a, "taskStartedAt"));

    SessionData data;
    {
        // Both locks are held together so that agents and chains are saved as of one moment. Code
        // that needs both must take them in this order, agents first, or two holders could wait
        // for each other.
        auto agents = co_await ctx.state.agents.lock();
        auto chains = co_await ctx.state.chains.lock();
        std::set<std::string> running;
        for (const auto& agent : *agents) {
            const std::string& id = agent->id();
            running.insert(id);
            PersistedAgent p;
            p.info = agent->info();
            p.pid = agent->pid();
            p.title = lookup(titles, id);
            p.terminal_buffer = lookup(buffers, id).value_or(std::vector<std::string>{});
            p.last_activity_at = lookup(activity, id);
            p.user_input_history = lookup(history, id).value_or(std::vector<std::string>{});
            p.task_started_at = lookup(task_started, id);
            data.agents.push_back(std::move(p));
        }
        // A live agent wins over an extra with its id: with A running and extras A and B, the
        // saved list is A, B. The set holds live ids only, so two extras sharing a new id are both
        // saved; restore_session later keeps the first.
        for (auto& e : extra)
            if (!running.contains(e.info.id)) data.agents.push_back(std::move(e));
        // The grouping by predecessor is flattened here; each link carries its own predecessor_id,
        // so nothing is lost.
        for (const auto& [pred, links] : *chains) data.chains.insert(data.chains.end(), links.begin(), links.end());
    }
    data.saved_at = session_timestamp_now();
    data.workspace_order = order.value_or(std::vector<std::string>{});
    // Written in the background: the page does not wait for the file. A failure of an
    // earlier save is answered now, as this one is made.
    auto earlier =
        save_session_in_background(ctx.runtime.blocking(), ctx.state.session_manager.data_dir, std::move(data));
    if (earlier) co_return boundary(*earlier);
    co_return Json(nullptr);
}

Task<CommandResult> restore_session(Context& ctx, Args) {
    auto loaded = load_session(ctx.state.session_manager.data_dir);
    if (!loaded.ok()) co_return boundary(loaded.error());
    SessionData& data = loaded->data;
    std::set<std::string> seen;
    // insert reports false for an id seen before, so the first record of each id stays. This must
    // come before pointers into the vector are taken below, because erasing moves elements.
    std::erase_if(data.agents, [&](const PersistedAgent& p) { return !seen.insert(p.info.id).second; });
    // A merge cut short by the last run is finished or rolled back; records follow the repository.
    {
        // These point into data.agents, so the vector must not grow or shrink until
        // settle_saved_merges is done. Restored agents and the JSON answer are built afterwards,
        // so that they carry whatever the settling changed.
        std::vector<AgentInfo*> records;
        for (auto& p : data.agents) records.push_back(&p.info);
        co_await settle_saved_merges(ctx, std::move(records));
    }
    {
        auto g = co_await ctx.state.restored_agents.lock();
        // Replaces what an earlier restore left, so ids missing from the file now do not linger.
        g->clear();
        for (const auto& p : data.agents) (*g)[p.info.id] = p.info;
    }
    auto j = session_to_json(data);
    if (!j.ok()) co_return boundary(err::CorruptSession("Failed to serialize session: " + j.error()));
    // Records left out of a damaged file: the page tells the user and where the file went.
    if (!loaded->problems.empty())
        (*j)["damaged"] = Json{{"problems", loaded->problems}, {"kept_as", loaded->kept_as.string()}};
    co_return *j;
}

Task<CommandResult> clear_session(Context& ctx, Args) {
    const fs::path file = session_path(ctx.state.session_manager.data_dir);
    // A save made before the clear is not written after it.
    std::lock_guard lk(session_file_lock());
    // The guard must be released on the thread that took it, so no co_await may be put between the
    // lock and the return.
    drop_session_saves(ctx.state.session_manager.data_dir);
    // A missing file counts as cleared, so clearing twice in a row succeeds.
    if (entry_exists(file)) {
        std::error_code ec;
        fs::remove(file, ec);
        if (ec) co_return boundary(err::StaleSession("Failed to remove session file: " + ec.message()));
    }
    co_return Json(nullptr);
}

// Answers with the new link's chain id. Any non-empty predecessor id is accepted, running or not;
// the link stays Pending until chain_trigger_task gets an exit notice for that id. A predecessor
// can have several links.
Task<CommandResult> define_chain(Context& ctx, Args a) {
    CO_TRY(std::string predecessor, a.get<std::string>("predecessorId"));
    CO_TRY(std::string workspace, a.get<std::string>("successorWorkspace"));
    CO_TRY(std::string instruction, a.get<std::string>("successorInstruction"));
    CO_TRY(std::string name, a.get<std::string>("successorName"));
    CO_TRY(std::optional<std::string> kind_arg, a.opt<std::string>("successorAgentType"));
    AgentType kind;
    // Only an absent type falls back to the preference; an unknown name is refused, so a misspelt
    // type never starts a different agent.
    if (kind_arg) {
        auto parsed = parse_agent_type(*kind_arg);
        if (!parsed) co_return err_text("Unknown agent type: " + *kind_arg);
        kind = *parsed;
    } else {
        kind = default_agent_type_from_prefs();
        log::warn(kSessionChainsLog,
                  "define_chain: successor_agent_type was None, falling back to preference default \"{}\"",
                  agent_type_name(kind));
    }
    auto g = co_await ctx.state.chains.lock();
    if (predecessor.empty()) co_return boundary(err::InvalidChainConfig("Predecessor ID cannot be empty"));
    if (!entry_exists(workspace))
        co_return boundary(err::InvalidChainConfig("Successor workspace does not exist: " + workspace));
    ChainLink link{new_uuid_v4(), predecessor, SuccessorConfig{workspace, instruction, name, kind},
                   ChainStatus::Pending};
    // Copied first, because the link is moved into the map on the next line.
    const std::string id = link.chain_id;
    (*g)[predecessor].push_back(std::move(link));
    co_return Json(id);
}

Task<CommandResult> get_chains(Context& ctx, Args) {
    std::vector<ChainLink> all;
    {
        // The links are copied out so that the conversion to JSON runs without the lock.
        auto g = co_await ctx.state.chains.lock();
        for (const auto& [pred, links] : *g) all.insert(all.end(), links.begin(), links.end());
    }
    Json out = Json::array();
    for (const auto& l : all) {
        auto j = chain_link_to_json(l);
        if (!j.ok()) co_return err_text(j.error());
        out.push_back(std::move(*j));
    }
    co_return out;
}

namespace {

// Holds copies of what a triggered link needs, so the start can run after the chains lock is
// released, when references into the map could be invalidated by define_chain.
struct Successor {
    std::string chain_id;
    std::string predecessor_id;
    SuccessorConfig config;
};

// Searches for the link again by its ids, because the lock was free since the link was triggered
// and its vector may have been reallocated. If the link is gone, nothing happens.
Task<void> mark_failed(Context& ctx, const Successor& s) {
    auto g = co_await ctx.state.chains.lock();
    if (auto it = g->find(s.predecessor_id); it != g->end())
        for (auto& link : it->second)
            if (link.chain_id == s.chain_id) link.status = ChainStatus::Failed;
}

// Logs what became of a successor's instruction; nobody waits for it.
Task<void> deliver_instruction(std::shared_ptr<Agent> agent, std::shared_ptr<AgentRegistry> registry,
                               std::string chain_id, std::string instruction) {
    auto done = co_await type_and_submit(std::move(agent), std::move(registry), std::move(instruction));
    if (!done.ok())
        log::warn(kSessionChainsLog, "Chain {}: instruction not delivered: {}", chain_id, done.error().to_string());
}

Task<bool> is_git_checkout(Context& ctx, const fs::path& folder) {
    // A git that cannot run, fails, or prints anything but "true" counts as no checkout; inside a
    // .git directory, for example, git answers "false". The comparison is exact, so it relies on
    // the output having no trailing newline.
    GitArgs args = {"rev-parse", "--is-inside-work-tree"};
    auto r = co_await run_git_output(ctx.runtime, folder, std::move(args));
    co_return r.ok() && r->success && r->stdout == "true";
}

// The order matters: worktree, spawn, shared list, event, save, then typing. The agent joins the
// shared list only once its program has started, so a failed start leaves no entry there, just a
// Failed link.
Task<void> start_successor(Context& ctx, Successor s) {
    const SuccessorConfig& cfg = s.config;
    auto agent = create_agent(cfg.agent_type, cfg.name);
    auto dir = app_data_dir();
    // Named arguments: g++ 12 mishandles temporaries inside a co_await expression.
    fs::path data_dir = dir.ok() ? *dir : fs::path{};
    fs::path workspace = cfg.workspace;
    // A folder that is not a git checkout has nothing to protect: the successor works in it.
    if (co_await is_git_checkout(ctx, workspace)) {
        // The branch the worktree starts from is what its diff, commit and merge compare with.
        GitArgs head_args = {"rev-parse", "--abbrev-ref", "HEAD"};
        auto head = co_await run_git_output(ctx.runtime, workspace, std::move(head_args));
        // Git prints "HEAD" when the checkout is detached, which names no branch, so the source
        // branch stays unset then. On a branch called main the output is "main", and that is
        // recorded.
        if (head.ok() && head->success && !head->stdout.empty() && head->stdout != "HEAD")
            agent->set_source_branch(head->stdout);
        // The agent's id is passed as the branch name, but the path and branch recorded below are
        // the ones create_worktree returns.
        std::string branch = agent->id();
        auto created = co_await create_worktree(ctx.runtime, workspace, branch, data_dir, std::nullopt, std::nullopt,
                                                std::nullopt);
        if (!created.ok()) {
            // Never run in the user's own checkout: the successor is reported and not started.
            const std::string text = created.error().to_string();
            log::warn(kSessionChainsLog, "Chain {}: worktree for successor failed: {}", s.chain_id, text);
            ctx.emitter.emit("agent-spawn-failed", Json{{"agent_id_attempted", agent->id()},
                                                        {"error", "Worktree creation failed: " + text},
                                                        {"phase", "create_worktree"},
                                                        {"workspace", cfg.workspace}});
            co_await mark_failed(ctx, s);
            co_return;
        }
        agent->set_worktree_path(created->path);
        agent->set_worktree_branch(created->branch);
    }
    agent->set_extra_args(agent_extra_args_pref(cfg.agent_type));
    // The workspace is passed even when a worktree was made. The agent learns of the worktree
    // through set_worktree_path, so that call has to come before spawn.
    std::optional<fs::path> spawn_in = workspace;
    const AgentServices services = agent_services(ctx);
    auto started = co_await agent->spawn(spawn_in, cfg.instruction, services);
    if (!started.ok()) {
        log::warn(kSessionChainsLog, "Chain {}: successor did not start: {}", s.chain_id, started.error().to_string());
        co_await mark_failed(ctx, s);
        co_return;
    }
    const AgentInfo info = agent->info();
    {
        auto g = co_await ctx.state.agents.lock();
        // Added before the event is emitted, so a listener that reacts by looking the agent up can
        // find it.
        g->push_back(agent);
        if (auto j = agent_info_to_json(info); j.ok()) ctx.emitter.emit("agent-spawned", *j);
    }
    co_await save_spawned_agent(ctx, *agent);
    // A kind that takes its instruction on the command line has it already; the others are
    // typed it. The typing waits for the program, so it runs beside the next successor's start.
    if (!kind_traits(cfg.agent_type).instruction_on_command_line && !cfg.instruction.empty()) {
        // Detached, so it may outlive this frame. cfg refers to s in this frame, which is why the
        // coroutine takes its chain id and instruction by value and shares ownership of the agent.
        asio::co_spawn(ctx.runtime.executor(), deliver_instruction(agent, ctx.registry, s.chain_id, cfg.instruction),
                       asio::detached);
    }
}

}  // namespace

Task<void> chain_trigger_task(Context& ctx) {
    auto channel = ctx.state.agent_exit_tx;
    for (;;) {
        boost::system::error_code ec;
        // redirect_error puts a channel failure into ec instead of throwing, so a closed channel
        // ends the task quietly.
        AgentExit exit = co_await channel->async_receive(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        std::vector<Successor> successors;
        {
            auto g = co_await ctx.state.chains.lock();
            auto it = g->find(exit.agent_id);
            // Most agents need no chain, so an unknown id is no error; leaving the block here also
            // releases the lock.
            if (it == g->end()) continue;
            for (auto& link : it->second) {
                // Statuses change while the lock is held, so a repeated notice for the same agent
                // finds no Pending link and starts nothing twice. With two Pending links, a
                // successful exit makes both Triggered and queues two successors; a failed exit
                // makes both Skipped.
                if (link.status != ChainStatus::Pending) continue;
                if (exit.succeeded) {
                    link.status = ChainStatus::Triggered;
                    successors.push_back({link.chain_id, link.predecessor_id, link.successor_config});
                } else {
                    link.status = ChainStatus::Skipped;
                }
            }
        }
        // Runs without the chains lock, which mark_failed takes again inside start_successor.
        // Successors start one after another in the order they were defined, and the next exit
        // notice is not read until these starts have finished.
        for (auto& s : successors) co_await start_successor(ctx, std::move(s));
    }
}

}  // namespace vorn::commands
