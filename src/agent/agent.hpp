#pragma once
// The interface every agent kind implements: 40 operations in a fixed order. The agent list
// of AppState owns the objects; every operation is called by the holder of that list's lock
// (or, before registration, by the command that built the object).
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

    // 0: records the workspace, builds the kind's command and starts it in a pseudo-terminal.
    virtual Task<AppResult<Unit>> spawn(std::optional<std::filesystem::path> workspace, std::string prompt,
                                        const AgentServices& services) = 0;
    virtual void set_worktree_path(std::optional<std::filesystem::path> path) = 0;    // 1
    virtual void set_wsl(std::optional<WslPath> wsl) = 0;                             // 2
    virtual const std::optional<WslPath>& wsl() const = 0;                            // 3
    virtual Task<AppResult<Unit>> send_line(std::string text) = 0;                    // 4: text + "\n"
    virtual Task<AppResult<Unit>> send_prompt(std::string text) { co_return co_await write_raw(std::move(text)); }  // 5
    virtual Task<AppResult<Unit>> write_raw(std::string bytes) = 0;                   // 6
    // As write_raw, done on the caller's thread when nothing waits before the bytes and the
    // terminal takes them at once; empty when write_raw must be used.
    virtual std::optional<AppResult<Unit>> write_raw_now(std::string_view) { return std::nullopt; }
    virtual AppResult<Unit> resize(std::uint16_t cols, std::uint16_t rows) = 0;       // 7
    virtual void set_pty_size(std::uint16_t cols, std::uint16_t rows) = 0;            // 8: only when both non-zero
    virtual AgentState state() const = 0;                                             // 9
    virtual const std::string& id() const = 0;                                        // 10
    virtual const std::string& name() const = 0;                                      // 11
    virtual void set_name(std::string name) = 0;                                      // 12
    virtual const std::optional<std::filesystem::path>& workspace_path() const = 0;   // 13
    virtual const std::optional<std::filesystem::path>& worktree_path() const = 0;    // 14
    virtual AgentInfo info() const = 0;                                               // 15: a snapshot
    virtual std::optional<std::uint32_t> pid() const = 0;                             // 16
    virtual std::string agent_type() const = 0;                                       // 17: "ClaudeCode", "Codex", "KimiCode"
    virtual void mark_resumed() = 0;                                                  // 18
    virtual std::vector<std::pair<std::string, std::string>> isolation_files() const = 0;  // 19
    virtual void set_spawn_flags(std::map<std::string, std::string> flags) = 0;       // 20
    virtual void set_extra_args(std::optional<std::string> args) = 0;                 // 21
    virtual Task<AppResult<Unit>> stop() = 0;                                         // 22
    virtual std::unique_ptr<EventDetector> skill_detector() const = 0;                // 23
    virtual const std::optional<std::string>& source_branch() const = 0;              // 24
    virtual const std::optional<std::string>& worktree_branch() const = 0;            // 25
    virtual GitStatus git_status() const = 0;                                         // 26
    virtual const std::optional<std::string>& commit_hash() const = 0;                // 27
    virtual const std::optional<std::string>& pr_url() const = 0;                     // 28
    virtual const std::optional<std::string>& pre_merge_hash() const = 0;            // 29
    virtual std::optional<std::uint64_t> merge_timestamp() const = 0;                 // 30
    virtual const std::optional<std::string>& post_merge_worktree_hash() const = 0;  // 31
    virtual void set_source_branch(std::optional<std::string> v) = 0;                 // 32
    virtual void set_worktree_branch(std::optional<std::string> v) = 0;               // 33
    virtual void set_git_status(GitStatus v) = 0;                                     // 34
    virtual void set_commit_hash(std::optional<std::string> v) = 0;                   // 35
    virtual void set_pr_url(std::optional<std::string> v) = 0;                        // 36
    virtual void set_pre_merge_hash(std::optional<std::string> v) = 0;                // 37
    virtual void set_merge_timestamp(std::optional<std::uint64_t> v) = 0;             // 38
    virtual void set_post_merge_worktree_hash(std::optional<std::string> v) = 0;      // 39
    // Whether the program reads whole lines rather than single keys (nothing: not known).
    virtual std::optional<bool> reads_lines() const { return std::nullopt; }
};

}  // namespace vorn
