#pragma once
// The interface every agent kind implements. The agent list of AppState owns the objects;
// every operation is called by the holder of that list's lock (or, before registration, by
// the command that built the object).
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/records.hpp"
#include "base/runtime.hpp"
#include "error/app_error.hpp"
#include "wsl/path.hpp"

namespace vorn {

struct AgentServices;
class EventDetector;
struct AgentExit;

class Agent {
public:
    virtual ~Agent() = default;

    // Records the workspace, builds the kind's command and starts it in a pseudo-terminal.
    virtual Task<AppResult<Unit>> spawn(std::optional<std::filesystem::path> workspace, std::string prompt,
                                        const AgentServices& services) = 0;
    virtual void set_worktree_path(std::optional<std::filesystem::path> path) = 0;
    virtual void set_wsl(std::optional<WslPath> wsl) = 0;
    virtual const std::optional<WslPath>& wsl() const = 0;
    virtual Task<AppResult<Unit>> send_line(std::string text) = 0;  // text + "\n"
    virtual Task<AppResult<Unit>> send_prompt(std::string text) { co_return co_await write_raw(std::move(text)); }
    virtual Task<AppResult<Unit>> write_raw(std::string bytes) = 0;
    // As write_raw, done on the caller's thread when nothing waits before the bytes and the
    // terminal takes them at once; empty when write_raw must be used.
    virtual std::optional<AppResult<Unit>> write_raw_now(std::string_view) { return std::nullopt; }
    virtual AppResult<Unit> resize(std::uint16_t cols, std::uint16_t rows) = 0;
    virtual void set_pty_size(std::uint16_t cols, std::uint16_t rows) = 0;  // only when both non-zero
    virtual AgentState state() const = 0;
    virtual const std::string& id() const = 0;
    virtual const std::string& name() const = 0;
    virtual void set_name(std::string name) = 0;
    virtual const std::optional<std::filesystem::path>& workspace_path() const = 0;
    virtual const std::optional<std::filesystem::path>& worktree_path() const = 0;
    virtual AgentInfo info() const = 0;  // a snapshot
    virtual std::optional<std::uint32_t> pid() const = 0;
    virtual std::string agent_type() const = 0;  // the kind's name
    virtual void mark_resumed() = 0;
    virtual std::vector<std::pair<std::string, std::string>> isolation_files() const = 0;
    virtual void set_spawn_flags(std::map<std::string, std::string> flags) = 0;
    virtual void set_extra_args(std::optional<std::string> args) = 0;
    virtual Task<AppResult<Unit>> stop() = 0;
    virtual std::unique_ptr<EventDetector> skill_detector() const = 0;
    virtual const std::optional<std::string>& source_branch() const = 0;
    virtual const std::optional<std::string>& worktree_branch() const = 0;
    virtual GitStatus git_status() const = 0;
    virtual const std::optional<std::string>& commit_hash() const = 0;
    virtual const std::optional<std::string>& pr_url() const = 0;
    virtual const std::optional<std::string>& pre_merge_hash() const = 0;
    virtual std::optional<std::uint64_t> merge_timestamp() const = 0;
    virtual const std::optional<std::string>& post_merge_worktree_hash() const = 0;
    virtual void set_source_branch(std::optional<std::string> v) = 0;
    virtual void set_worktree_branch(std::optional<std::string> v) = 0;
    virtual void set_git_status(GitStatus v) = 0;
    virtual void set_commit_hash(std::optional<std::string> v) = 0;
    virtual void set_pr_url(std::optional<std::string> v) = 0;
    virtual void set_pre_merge_hash(std::optional<std::string> v) = 0;
    virtual void set_merge_timestamp(std::optional<std::uint64_t> v) = 0;
    virtual void set_post_merge_worktree_hash(std::optional<std::string> v) = 0;
    // Whether the program reads whole lines rather than single keys (nothing: not known).
    virtual std::optional<bool> reads_lines() const { return std::nullopt; }
};

}  // namespace vorn
