#pragma once
// The saved session: session.json in the data folder, with every agent's record, what the
// interface keeps for it, the chain links and the workspace order.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/chain.hpp"
#include "agent/records.hpp"
#include "base/emitter.hpp"
#include "base/runtime.hpp"
#include "error/app_error.hpp"

namespace vorn {

inline constexpr std::string_view kSessionFile = "session.json";

struct PersistedAgent {
    AgentInfo info;
    std::optional<std::uint32_t> pid;
    std::optional<std::string> title;
    std::vector<std::string> terminal_buffer;
    std::optional<std::int64_t> last_activity_at;
    std::vector<std::string> user_input_history;
    std::optional<std::int64_t> task_started_at;
};

struct SessionData {
    std::vector<PersistedAgent> agents;
    std::vector<ChainLink> chains;
    std::string saved_at;
    std::vector<std::string> workspace_order;
};

Result<Json, std::string> chain_link_to_json(const ChainLink& link);
Result<ChainLink, std::string> chain_link_from_json(const Json& value);
Result<Json, std::string> persisted_agent_to_json(const PersistedAgent& agent);
Result<PersistedAgent, std::string> persisted_agent_from_json(const Json& value);
Result<Json, std::string> session_to_json(const SessionData& data);
// From the file's text: duplicate fields are refused and messages end with the position.
Result<SessionData, std::string> session_from_text(std::string_view text);

// The current time in UTC as RFC 3339 with the offset written +00:00.
std::string session_timestamp_now();

std::filesystem::path session_path(const std::filesystem::path& data_dir);
// Serialises (two-space indent, no final line feed) and replaces the file atomically.
AppResult<Unit> write_session(const std::filesystem::path& data_dir, const SessionData& data);
// The same off the caller's path: written on `pool` while the caller goes on. Saves that
// arrive while one is written are gathered, and only the latest is written next; each file
// written is whole (written as write_session does). Answers the failure of an earlier
// background save not told yet (it is logged as well). Every other reader and writer of the
// file writes a waiting save first, so none reads or replaces an older file than was saved.
std::optional<AppError> save_session_in_background(asio::thread_pool& pool, const std::filesystem::path& data_dir,
                                                   SessionData data);
// Writes every save still waiting now (at exit).
void finish_session_saves();
// Forgets the saves of `data_dir` not written yet: its file is being removed. Hold
// session_file_lock().
void drop_session_saves(const std::filesystem::path& data_dir);
// The lock every writer of the file holds while writing.
std::mutex& session_file_lock();

// The file as restoring reads it. A file that cannot be read whole is moved aside (see
// keep_aside) and never written over: when it still is a JSON object, every record that
// reads is kept and written back as the new file, and `problems` says what was left out.
struct SessionLoad {
    SessionData data;
    std::vector<std::string> problems;
    std::filesystem::path kept_as;
};
// The sentence added to a message when the damaged file was moved aside.
std::string kept_aside_note(const std::filesystem::path& kept_as);
// StaleSession "No session file found" when there is none; CorruptSession when nothing of
// it could be read (the text then says where the file went, or that it stayed in place).
AppResult<SessionLoad> load_session(const std::filesystem::path& data_dir);

// Drops the agent and the chain links waiting on it; a missing or unreadable-as-session
// file is left alone.
AppResult<Unit> prune_session_agent(const std::filesystem::path& data_dir, const std::string& id);

// Puts a just started agent into the saved session at once (its record and process id; what
// the page saved of it stays), so a kill before the page's next save still finds it and its
// worktree is never taken for an orphan. A missing file is started with it; a file that does
// not read as a session is left alone for the restore to keep aside and report.
AppResult<Unit> record_session_agent(const std::filesystem::path& data_dir, const AgentInfo& info,
                                     std::optional<std::uint32_t> pid);

}  // namespace vorn
