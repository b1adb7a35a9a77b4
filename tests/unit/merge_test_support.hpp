/*
 * Lets tests build real git repositories, run command bodies against a core in the same process,
 * and read back what changed. A test makes history through the git helpers and Workspace, runs a
 * command through CommandFixture, then compares repo_view snapshots or looks at the events in the
 * EventLog. The log is attached in the fixture's constructor, so events of later calls are
 * recorded. An agent that a command should find must first be put into the core's shared list with
 * place_agent.
 */
#pragma once
// Shared pieces of the commit, merge and push/pull tests: an emitter that records, a real
// workspace with agent worktrees under .worktrees/, and fake agents placed in the core.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/dispatcher.hpp"
#include "app/core.hpp"
#include "base/raw_json.hpp"
#include "commands/diff.hpp"
#include "commands/git_actions.hpp"
#include "commands/messages.hpp"
#include "support/core_fixture.hpp"
#include "support/fake_agent.hpp"
#include "support/fixtures.hpp"

namespace vorn::test {

// Every method takes the lock and the readers return copies, so a test can walk a result while
// other threads go on emitting.
class EventLog final : public Emitter {
public:
    void emit(std::string_view event, const Json& payload) override {
        std::lock_guard lk(m_);
        // The name arrives as a view, so an owned string is stored; the caller's buffer need not
        // outlive the call.
        events_.emplace_back(std::string(event), payload);
    }
    std::vector<std::pair<std::string, Json>> all() {
        std::lock_guard lk(m_);
        return events_;
    }
    std::vector<Json> named(const std::string& name) {
        std::lock_guard lk(m_);
        std::vector<Json> out;
        for (auto& [n, p] : events_)
            if (n == name) out.push_back(p);
        return out;
    }
    // Lets a test forget the events of its setup, so that the next assertion sees just those of
    // the step under test.
    void clear() {
        std::lock_guard lk(m_);
        events_.clear();
    }
    std::vector<std::string> names() {
        std::lock_guard lk(m_);
        std::vector<std::string> out;
        for (auto& e : events_) out.push_back(e.first);
        return out;
    }

private:
    std::mutex m_;
    std::vector<std::pair<std::string, Json>> events_;
};

inline Cmd git_try(const fs::path& dir, std::vector<std::string> args) {
    // git_try(d, {"status"}) runs "git -C d status". The exit code is handed back unchecked, for
    // calls where a failure is itself the answer.
    args.insert(args.begin(), {"git", "-C", dir.string()});
    return run_cmd(args);
}
inline void commit_file(const fs::path& repo, const std::string& rel, const std::string& content,
                        const std::string& msg) {
    write_file(repo / rel, content);
    // The "--" keeps a name that starts with a dash from being read as an option. The commit below
    // names no path, so whatever was staged earlier goes in with it.
    git(repo, {"add", "--", rel});
    git(repo, {"commit", "-q", "-m", msg});
}
// The lines of a text, in order.
inline std::vector<std::string> lines_of(const std::string& all) {
    // "a\nb" and "a\nb\n" both give {a, b}: a final newline adds no empty entry. An empty text
    // gives no lines, while a blank line in the middle is kept as an empty string.
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < all.size()) {
        auto nl = all.find('\n', start);
        out.push_back(all.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    return out;
}
// Newest first, so the front element is stash@{0}; empty when there are no entries.
inline std::vector<std::string> stash_subjects(const fs::path& repo) {
    return lines_of(git(repo, {"stash", "list", "--format=%s"}));
}

// What a user would look at in a repository after an action: branch, HEAD, status, index,
// stash list, README.md and the marks of operations in progress (and a held index lock).
struct RepoView {
    std::string branch, head, status, index, stash, readme, markers;
    // The defaulted comparison covers each field, so a field added to the struct takes part in
    // before-and-after checks by itself.
    bool operator==(const RepoView&) const = default;
};

// gtest prints through this operator when two views differ, which shows the state that changed
// rather than raw bytes.
inline std::ostream& operator<<(std::ostream& os, const RepoView& s) {
    return os << "branch=" << s.branch << " head=" << s.head << "\nstatus:\n"
              << s.status << "\nindex:\n"
              << s.index << "\nstash:\n"
              << s.stash << "\nREADME.md: " << s.readme << "\nmarkers: " << s.markers;
}

inline RepoView repo_view(const fs::path& repo) {
    RepoView s;
    // symbolic-ref exits non-zero on a detached HEAD, which is a valid state here, hence git_try.
    const auto b = git_try(repo, {"symbolic-ref", "-q", "--short", "HEAD"});
    s.branch = b.exit_code == 0 ? b.out.substr(0, b.out.find('\n')) : "(detached)";
    s.head = git(repo, {"rev-parse", "HEAD"});
    // Naming the untracked mode overrides the user's configuration and lists files one by one
    // instead of folding them into their folder.
    s.status = git(repo, {"status", "--porcelain", "--untracked-files=all"});
    s.index = git(repo, {"ls-files", "-s"});
    // The hash is included so that an entry dropped and made again under the same subject still
    // counts as a change.
    s.stash = git(repo, {"stash", "list", "--format=%H %s"});
    s.readme = fs::exists(repo / "README.md") ? read_file(repo / "README.md") : "(none)";
    // Asked from git rather than built as repo/.git: in a linked worktree .git is a file, and the
    // marks of its operations lie in a folder of its own.
    const fs::path dir = git(repo, {"rev-parse", "--path-format=absolute", "--git-dir"});
    for (const char* m : {"MERGE_HEAD", "rebase-merge", "CHERRY_PICK_HEAD", "BISECT_START", "SQUASH_MSG", "index.lock"})
        if (fs::exists(dir / m)) s.markers += std::string(m) + " ";
    return s;
}

// A workspace on main with agent worktrees below its own (untracked) .worktrees/ folder.
struct Workspace {
    // Must stay above ws: members are initialised in declaration order, and ws is created inside
    // this folder.
    TempDir tmp;
    fs::path ws = make_repo(tmp / "ws");

    fs::path add_worktree(const std::string& branch) {
        const auto wt = ws / ".worktrees" / branch;
        // The branch starts at main's tip whatever the workspace has checked out, so later commits
        // on main make the two diverge.
        git(ws, {"worktree", "add", "-q", "-b", branch, wt.string(), "main"});
        return wt;
    }
    // A committed change on the agent's branch.
    fs::path agent_with_change(const std::string& branch, const std::string& file, const std::string& content) {
        auto wt = add_worktree(branch);
        commit_file(wt, file, content, "agent " + branch + " changes " + file);
        return wt;
    }
    std::string head() { return git(ws, {"rev-parse", "HEAD"}); }
};

// Runs a command body the way the dispatcher would, by name.
inline CommandResult run_command(Core& core, const std::string& name, Json args) {
    static const std::vector<std::pair<std::string, TaskCommand>> table = {
        {"commit_changes", commands::commit_changes},
        {"cherry_pick_files", commands::cherry_pick_files},
        {"undo_last_commit", commands::undo_last_commit},
        {"reset_git_status", commands::reset_git_status},
        {"merge_agent", commands::merge_agent},
        {"abort_merge", commands::abort_merge},
        {"undo_last_merge", commands::undo_last_merge},
        {"resolve_conflicts_with_agent", commands::resolve_conflicts_with_agent},
        {"merge_all_safe", commands::merge_all_safe},
        {"push_branch", commands::push_branch},
        {"pull_branch", commands::pull_branch},
        {"abort_pull", commands::abort_pull},
        {"resolve_pull_conflicts", commands::resolve_pull_conflicts},
        {"get_merge_message", commands::get_merge_message},
        {"generate_merge_message", commands::generate_merge_message},
        {"generate_commit_message", commands::generate_commit_message},
        {"get_diff", commands::get_diff},
        {"get_unified_diff", commands::get_unified_diff},
        {"get_file_diff", commands::get_file_diff},
    };
    // args is moved in the matching row alone, and that row returns, so it is never used after the
    // move.
    for (const auto& [n, fn] : table)
        if (n == name) return await(core.runtime, fn(core.ctx, command_args(name, std::move(args))));
    return err_text("no such command in the test table: " + name);
}

// A core with a recording emitter and helpers that expect success or failure.
class CommandFixture {
public:
    CoreFixture fx;
    std::shared_ptr<EventLog> events = std::make_shared<EventLog>();

    CommandFixture() { fx.core().emitter.attach(events); }
    Core& core() { return fx.core(); }
    CommandResult call(const std::string& cmd, Json args) { return run_command(fx.core(), cmd, std::move(args)); }
    // A failure is recorded with the command's error but does not end the test; the caller then
    // gets a null Json.
    Json ok(const std::string& cmd, Json args) {
        auto r = call(cmd, std::move(args));
        EXPECT_TRUE(r.ok()) << cmd << ": " << (r.ok() ? "" : r.error());
        return r.ok() ? expand_raw_json(*r) : Json();
    }
    // Gives back the error text for closer checks, or an empty string when the command
    // unexpectedly succeeded.
    std::string fails(const std::string& cmd, Json args) {
        auto r = call(cmd, std::move(args));
        EXPECT_FALSE(r.ok()) << cmd << " answered " << (r.ok() ? r->dump() : "");
        return r.ok() ? std::string() : r.error();
    }
};

inline std::shared_ptr<FakeAgent> place_agent(Core& core, const std::string& id, const std::string& name,
                                              const std::optional<fs::path>& ws, const std::optional<fs::path>& wt,
                                              const std::optional<std::string>& source,
                                              const std::optional<std::string>& branch,
                                              GitStatus status = GitStatus::Committed) {
    auto agent = std::make_shared<FakeAgent>(id, name);
    agent->set_worktree_path(wt);
    // Without a workspace the agent is never spawned and is just listed with the fields set here.
    if (ws) {
        // FakeAgent records its workspace through spawn.
        const AgentServices services = agent_services(core.ctx);
        auto t = agent->spawn(ws, "", services);
        (void)await(core.runtime, std::move(t));
    }
    agent->set_source_branch(source);
    agent->set_worktree_branch(branch);
    agent->set_git_status(status);
    // The agent list sits behind an awaitable lock, so the insert needs a coroutine. Core and
    // agent are passed as parameters instead of captures, which keeps them in the coroutine's own
    // frame; the guard is released when it ends.
    auto put = [](Core& c, std::shared_ptr<FakeAgent> a) -> Task<void> {
        auto g = co_await c.state.agents.lock();
        g->push_back(std::move(a));
    };
    await(core.runtime, put(core, agent));
    // The test shares this object with the core, so it can go on changing or inspecting the agent
    // the commands see.
    return agent;
}

}  // namespace vorn::test
