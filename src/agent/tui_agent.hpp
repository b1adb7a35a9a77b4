#pragma once
// The state every agent kind shares and the operations they implement alike. A kind adds
// its type, program, resume flag and isolation files.
#include <chrono>
#include <map>
#include <mutex>

#include "agent/agent.hpp"
#include "agent/kinds.hpp"
#include "agent/pty_session.hpp"

namespace vorn {

class TuiAgent : public Agent {
public:
    TuiAgent(std::string id, std::string name);

    virtual AgentType kind() const = 0;

    PtyOwner pty_owner(AgentType kind) const;
    // Where and how the kind's program starts: natively in the worktree (else the workspace,
    // the home folder, the temporary folder), or through the WSL wrapper.
    AgentCommand build_spawn_command(std::string_view program, std::vector<std::string> args,
                                     const std::optional<std::filesystem::path>& workspace) const;
    std::uint16_t cols() const { return cols_; }
    std::uint16_t rows() const { return rows_; }
    bool resumed() const { return resumed_; }
    const std::optional<std::string>& extra_args() const { return extra_args_; }

    Task<AppResult<Unit>> spawn(std::optional<std::filesystem::path> workspace, std::string prompt,
                                const AgentServices& services) override;
    void set_worktree_path(std::optional<std::filesystem::path> path) override { worktree_path_ = std::move(path); }
    void set_wsl(std::optional<WslPath> wsl) override { wsl_ = std::move(wsl); }
    const std::optional<WslPath>& wsl() const override { return wsl_; }
    Task<AppResult<Unit>> send_line(std::string text) override;
    Task<AppResult<Unit>> write_raw(std::string bytes) override;
    std::optional<AppResult<Unit>> write_raw_now(std::string_view bytes) override;
    AppResult<Unit> resize(std::uint16_t cols, std::uint16_t rows) override;
    void set_pty_size(std::uint16_t cols, std::uint16_t rows) override;
    AgentState state() const override { return pty_.state(); }
    std::optional<bool> reads_lines() const override { return pty_.reads_lines(); }
    const std::string& id() const override { return id_; }
    const std::string& name() const override { return name_; }
    void set_name(std::string name) override { name_ = std::move(name); }
    const std::optional<std::filesystem::path>& workspace_path() const override { return workspace_path_; }
    const std::optional<std::filesystem::path>& worktree_path() const override { return worktree_path_; }
    AgentInfo info() const override;
    std::optional<std::uint32_t> pid() const override;
    std::string agent_type() const override { return agent_type_name(kind()); }
    void mark_resumed() override { resumed_ = true; }
    void set_spawn_flags(std::map<std::string, std::string>) override {}
    void set_extra_args(std::optional<std::string> args) override { extra_args_ = std::move(args); }
    Task<AppResult<Unit>> stop() override;
    std::unique_ptr<EventDetector> skill_detector() const override;
    const std::optional<std::string>& source_branch() const override { return source_branch_; }
    const std::optional<std::string>& worktree_branch() const override { return worktree_branch_; }
    GitStatus git_status() const override { return git_status_; }
    const std::optional<std::string>& commit_hash() const override { return commit_hash_; }
    const std::optional<std::string>& pr_url() const override { return pr_url_; }
    const std::optional<std::string>& pre_merge_hash() const override { return pre_merge_hash_; }
    std::optional<std::uint64_t> merge_timestamp() const override { return merge_timestamp_; }
    const std::optional<std::string>& post_merge_worktree_hash() const override { return post_merge_worktree_hash_; }
    void set_source_branch(std::optional<std::string> v) override { source_branch_ = std::move(v); }
    void set_worktree_branch(std::optional<std::string> v) override { worktree_branch_ = std::move(v); }
    void set_git_status(GitStatus v) override { git_status_ = v; }
    void set_commit_hash(std::optional<std::string> v) override { commit_hash_ = std::move(v); }
    void set_pr_url(std::optional<std::string> v) override { pr_url_ = std::move(v); }
    void set_pre_merge_hash(std::optional<std::string> v) override { pre_merge_hash_ = std::move(v); }
    void set_merge_timestamp(std::optional<std::uint64_t> v) override { merge_timestamp_ = v; }
    void set_post_merge_worktree_hash(std::optional<std::string> v) override {
        post_merge_worktree_hash_ = std::move(v);
    }

protected:
    // The kind's argument list before the command is wrapped: extra arguments, resume flag,
    // and (Codex) the prompt.
    virtual AppResult<std::vector<std::string>> start_args(const std::string& prompt) const = 0;
    // What the installed program's --help lists; read before start_args only where a kind
    // needs it (Codex with its default arguments).
    const std::set<std::string>& listed_options() const { return listed_options_; }

private:
    std::string id_;
    std::string name_;
    std::optional<std::filesystem::path> workspace_path_;
    std::optional<std::filesystem::path> worktree_path_;
    PtyHandle pty_;
    Runtime* runtime_ = nullptr;  // the stop's WSL kill runs on its blocking pool
    // Input is queued without the agent list's lock held, so the sender is copied out under
    // this lock while a stop may be taking the session down.
    mutable std::mutex input_m_;
    std::optional<WslPath> wsl_;
    std::optional<std::string> source_branch_;
    std::optional<std::string> worktree_branch_;
    GitStatus git_status_ = GitStatus::None;
    std::optional<std::string> commit_hash_;
    std::optional<std::string> pr_url_;
    std::optional<std::string> pre_merge_hash_;
    std::optional<std::uint64_t> merge_timestamp_;
    std::optional<std::string> post_merge_worktree_hash_;
    std::optional<std::string> extra_args_;
    std::set<std::string> listed_options_;
    std::chrono::system_clock::time_point started_at_;
    std::uint16_t cols_ = 120;
    std::uint16_t rows_ = 30;
    bool resumed_ = false;
};

}  // namespace vorn
