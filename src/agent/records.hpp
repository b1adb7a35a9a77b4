#pragma once
// The agent record and its small value types.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace vorn {

enum class AgentType : std::uint8_t { ClaudeCode = 0, Codex = 1, KimiCode = 2 };

enum class GitStatus : std::uint8_t {
    None = 0,
    Committed = 1,
    Merging = 2,
    Merged = 3,
    Conflicted = 4,
    PrCreated = 5,
    PrClosed = 6,
    Unknown = 7,
};

struct AgentState {
    enum class Type : std::uint8_t { Init, Idle, Error };
    Type type = Type::Init;
    std::string message;  // only for Error
    bool operator==(const AgentState&) const = default;
};

struct AgentInfo {
    std::string id;
    std::string name;
    AgentState state;
    AgentType agent_type = AgentType::ClaudeCode;
    std::optional<std::string> workspace_path;
    std::optional<std::string> worktree_path;
    std::chrono::system_clock::time_point started_at{};
    std::uint64_t files_changed = 0;
    std::optional<std::string> source_branch;
    std::optional<std::string> worktree_branch;
    GitStatus git_status = GitStatus::None;
    std::optional<std::string> commit_hash;
    std::optional<std::string> pr_url;
    std::optional<std::string> pre_merge_hash;
    std::optional<std::int64_t> merge_timestamp;
    std::optional<std::string> post_merge_worktree_hash;
};

}  // namespace vorn
