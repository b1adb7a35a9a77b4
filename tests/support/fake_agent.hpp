/*
 * Stands in for an agent entirely in memory: setters store what commands hand over, and the
 * getters and info() give it back. Calling spawn() starts no process; it keeps the workspace and
 * puts a prompt marker in the registry under this agent's id, and input sent afterwards collects
 * in written. Those writes may come from a background thread, so the two writers and
 * written_when() share one mutex. The remaining fields have no lock, so a test should not touch
 * them while a command is still changing them.
 */
#pragma once
// An Agent double with no program behind it: for commands that only read and change an
// agent's git state. Writes are recorded.
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.hpp"
#include "agent/analyzer.hpp"
#include "agent/registry.hpp"
#include "state/context.hpp"

namespace vorn::test {

class FakeAgent final : public Agent {
public:
    FakeAgent(std::string id, std::string name) : id_(std::move(id)), name_(std::move(name)) {}

    // Tests set this to play another kind. agent_type() returns the text as it is, while info()
    // maps it to the enum and reports ClaudeCode for text other than "Codex" or "KimiCode".
    std::string kind = "ClaudeCode";
    // Guarded by written_mutex_ although public: while a background write may still arrive, read
    // it through written_when().
    std::vector<std::string> written;  // every write_raw / send_line, in order
    AgentState run_state;

    // Its "program" shows an input prompt at once, so an instruction for it is typed after the
    // usual second at the prompt rather than after the wait for a program that shows none.
    Task<AppResult<Unit>> spawn(std::optional<std::filesystem::path> workspace, std::string,
                                const AgentServices& services) override {
        // services is held by reference in the coroutine, so it must outlive the task. Without a
        // registry the spawn still succeeds, but no prompt is ever shown.
        workspace_ = std::move(workspace);
        if (services.registry) services.registry->append(id_, "\xE2\x9D\xAF ");
        co_return Unit{};
    }
    void set_worktree_path(std::optional<std::filesystem::path> p) override { worktree_ = std::move(p); }
    void set_wsl(std::optional<WslPath> w) override { wsl_ = std::move(w); }
    const std::optional<WslPath>& wsl() const override { return wsl_; }
    Task<AppResult<Unit>> send_line(std::string text) override {
        // The body never suspends while it holds the lock, so the thread that locks the mutex also
        // unlocks it. A co_await added below would break that.
        std::lock_guard lock(written_mutex_);
        // The added newline tells a line from raw bytes: send_line("hi") is recorded as "hi\n",
        // write_raw("hi") as "hi".
        written.push_back(text + "\n");
        co_return Unit{};
    }
    Task<AppResult<Unit>> write_raw(std::string bytes) override {
        std::lock_guard lock(written_mutex_);
        written.push_back(std::move(bytes));
        co_return Unit{};
    }
    // What was written once `count` writes arrived, or at the limit: an instruction is typed
    // in the background once the program is ready (without a prompt to see, after a wait).
    std::vector<std::string> written_when(std::size_t count, std::chrono::seconds limit = std::chrono::seconds(60)) {
        // The deadline is fixed once, so the limit covers the whole wait and not each round.
        const auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            {
                // The inner block releases the lock before the sleep; held across it, the lock
                // would keep the awaited writers out.
                std::lock_guard lock(written_mutex_);
                // The copy is made under the lock. At the limit it may hold fewer than count
                // entries, and it can also hold more, so callers must check the size before
                // indexing.
                if (written.size() >= count || std::chrono::steady_clock::now() >= until) return written;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    // Reports success but leaves cols and rows alone; set_pty_size() is what changes them.
    AppResult<Unit> resize(std::uint16_t, std::uint16_t) override { return Unit{}; }
    void set_pty_size(std::uint16_t c, std::uint16_t r) override {
        // A zero in either dimension drops the whole call: (0, 40) leaves 120 by 30. The comma
        // keeps both assignments under the if.
        if (c && r) cols = c, rows = r;
    }
    AgentState state() const override { return run_state; }
    const std::string& id() const override { return id_; }
    const std::string& name() const override { return name_; }
    void set_name(std::string n) override { name_ = std::move(n); }
    const std::optional<std::filesystem::path>& workspace_path() const override { return workspace_; }
    const std::optional<std::filesystem::path>& worktree_path() const override { return worktree_; }
    AgentInfo info() const override {
        AgentInfo i;
        i.id = id_;
        i.name = name_;
        i.state = run_state;
        // Compares text, so a new kind needs its own branch here or it is reported as ClaudeCode.
        i.agent_type = kind == "Codex"      ? AgentType::Codex
                       : kind == "KimiCode" ? AgentType::KimiCode
                                            : AgentType::ClaudeCode;
        if (workspace_) i.workspace_path = workspace_->string();
        if (worktree_) i.worktree_path = worktree_->string();
        i.source_branch = source_;
        i.worktree_branch = branch_;
        i.git_status = status_;
        i.commit_hash = commit_;
        i.pr_url = pr_;
        i.pre_merge_hash = pre_merge_;
        if (merge_ts_) i.merge_timestamp = static_cast<std::int64_t>(*merge_ts_);
        i.post_merge_worktree_hash = post_merge_;
        return i;
    }
    std::optional<std::uint32_t> pid() const override { return std::nullopt; }
    std::string agent_type() const override { return kind; }
    void mark_resumed() override { resumed = true; }
    std::vector<std::pair<std::string, std::string>> isolation_files() const override { return {}; }
    void set_spawn_flags(std::map<std::string, std::string>) override {}
    void set_extra_args(std::optional<std::string> a) override { extra_args = std::move(a); }
    Task<AppResult<Unit>> stop() override {
        // Works without an earlier spawn. Only the type of run_state changes; whatever else a test
        // put there stays.
        stopped = true;
        run_state.type = AgentState::Type::Idle;
        co_return Unit{};
    }
    std::unique_ptr<EventDetector> skill_detector() const override { return nullptr; }
    // Getters that return a reference hand out the field itself, so a later setter changes what
    // the caller sees. Copy the value to compare before and after.
    const std::optional<std::string>& source_branch() const override { return source_; }
    const std::optional<std::string>& worktree_branch() const override { return branch_; }
    GitStatus git_status() const override { return status_; }
    const std::optional<std::string>& commit_hash() const override { return commit_; }
    const std::optional<std::string>& pr_url() const override { return pr_; }
    const std::optional<std::string>& pre_merge_hash() const override { return pre_merge_; }
    std::optional<std::uint64_t> merge_timestamp() const override { return merge_ts_; }
    const std::optional<std::string>& post_merge_worktree_hash() const override { return post_merge_; }
    void set_source_branch(std::optional<std::string> v) override { source_ = std::move(v); }
    void set_worktree_branch(std::optional<std::string> v) override { branch_ = std::move(v); }
    void set_git_status(GitStatus v) override { status_ = v; }
    void set_commit_hash(std::optional<std::string> v) override { commit_ = std::move(v); }
    void set_pr_url(std::optional<std::string> v) override { pr_ = std::move(v); }
    void set_pre_merge_hash(std::optional<std::string> v) override { pre_merge_ = std::move(v); }
    void set_merge_timestamp(std::optional<std::uint64_t> v) override { merge_ts_ = v; }
    void set_post_merge_worktree_hash(std::optional<std::string> v) override { post_merge_ = std::move(v); }

    std::uint16_t cols = 120, rows = 30;
    bool resumed = false, stopped = false;
    std::optional<std::string> extra_args;

private:
    std::mutex written_mutex_;
    std::string id_, name_;
    std::optional<std::filesystem::path> workspace_, worktree_;
    std::optional<WslPath> wsl_;
    std::optional<std::string> source_, branch_, commit_, pr_, pre_merge_, post_merge_;
    std::optional<std::uint64_t> merge_ts_;
    GitStatus status_ = GitStatus::None;
};

}  // namespace vorn::test
