#pragma once
// The agent record and its small value types.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/emitter.hpp"
#include "base/result.hpp"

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

// Names as written in records; readers accept exactly these.
const char* agent_type_name(AgentType t);
std::optional<AgentType> agent_type_from_name(std::string_view name);
const char* git_status_name(GitStatus s);
// Any unknown text reads as Unknown.
GitStatus git_status_from_name(std::string_view name);
const char* agent_state_name(AgentState::Type t);

// RFC 3339 in UTC ending in Z, with 0, 3, 6 or 9 fraction digits as the value needs.
std::string format_rfc3339_utc(std::chrono::system_clock::time_point t);
// Any UTC offset; the result is UTC.
Result<std::chrono::system_clock::time_point, std::string> parse_rfc3339(std::string_view text);

Json agent_state_to_json(const AgentState& s);
// All 16 keys in declaration order; fails when a path is not valid UTF-8.
Result<Json, std::string> agent_info_to_json(const AgentInfo& info);
// From an already parsed value (duplicate keys cannot be seen there any more).
Result<AgentInfo, std::string> agent_info_from_json(const Json& value);
// From JSON text: duplicate fields are refused and every message ends with the position.
Result<AgentInfo, std::string> agent_info_from_text(std::string_view text);

}  // namespace vorn
