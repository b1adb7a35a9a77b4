#pragma once
// Rolls an update back after a crash loop: every start is recorded; three starts of the
// running version within a minute, while another version is the last known stable one,
// restore the installation copied aside before the update. A version that keeps running
// for a minute becomes the stable one.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/emitter.hpp"
#include "base/runtime.hpp"
#include "error/app_error.hpp"

namespace vorn {

struct LaunchEntry {
    std::uint64_t timestamp = 0;
    std::string version;
    bool operator==(const LaunchEntry&) const = default;
};

struct RollbackInfo {
    std::string current_version;
    std::string previous_version;
    bool operator==(const RollbackInfo&) const = default;
};

Json rollback_info_json(const RollbackInfo& info);

inline constexpr std::size_t kMaxLaunches = 10;
inline constexpr std::uint64_t kCrashWindowSecs = 60;
inline constexpr std::size_t kCrashLoopStarts = 3;
inline constexpr std::uint64_t kForgetAfterSecs = 120;

// Where the guard keeps its files: the per-user data folder.
AppResult<std::filesystem::path> crash_guard_dir();

// Never fails: a missing or damaged file is an empty list.
std::vector<LaunchEntry> load_launches(const std::filesystem::path& dir);
AppResult<Unit> save_launches(const std::filesystem::path& dir, const std::vector<LaunchEntry>& launches);

// Records a start, unless it is the first one after an update (the marker is consumed).
// Returns the entry it recorded.
AppResult<std::optional<LaunchEntry>> record_launch(const std::filesystem::path& dir, const std::string& version,
                                                    std::uint64_t now);
// A start that ended in an orderly way was no crash: its entry is dropped again.
void forget_launch(const std::filesystem::path& dir, const LaunchEntry& entry);

std::optional<RollbackInfo> check_crash_loop(const std::filesystem::path& dir, const std::string& version,
                                             std::uint64_t now);

// Writes the stable version and forgets starts older than two minutes.
AppResult<Unit> write_stable(const std::filesystem::path& dir, const std::string& version, std::uint64_t now);
// Waits `delay`, then write_stable; failures are logged.
Task<void> mark_stable(std::string version, std::chrono::milliseconds delay = std::chrono::seconds(60));

// The installation: the running program and the folder it lies in, which may be shared with
// other programs (~/.local/bin). Backup and rollback touch only our own files in it: the
// program and the pty guard beside it. Only a folder the user may write can be rolled back;
// elsewhere (a system folder, a read-only image) rollback is off.
struct Installation {
    std::filesystem::path exe;
    std::filesystem::path dir;
};
AppResult<Installation> installation_of(const std::filesystem::path& exe);
AppResult<Installation> current_installation();

// Copies a folder; links are copied as links. Stops at the first failure.
AppResult<Unit> copy_dir_recursive(const std::filesystem::path& from, const std::filesystem::path& to);

// Copies our own files of the installation to "previous-version" (through a temporary folder,
// so a failed copy never replaces a good backup) and leaves the just-updated marker.
AppResult<Unit> backup_installation(const std::filesystem::path& dir, const Installation& inst);

// A started rollback script, waiting for the write end of its stdin pipe to close, which
// happens when this process ends.
struct StartedRollback {
    pid_t pid = 0;
    int release_fd = -1;
    std::filesystem::path script;
};
AppResult<StartedRollback> start_rollback(const std::filesystem::path& dir, const Installation& inst,
                                          const RollbackInfo& info, const std::filesystem::path& temp_dir);
// start_rollback for the running program, then ends the process with code 0. Returns
// only on failure.
AppError execute_rollback(const std::filesystem::path& dir, const RollbackInfo& info);

// The record of a finished rollback, once: the file is deleted when read.
AppResult<std::optional<RollbackInfo>> take_rollback_info(const std::filesystem::path& dir);

// The start-up sequence: record this start, roll back on a crash loop, then start the
// stable marker on the runtime.
void run_crash_guard(Runtime& rt);
// Called when the program ends in an orderly way.
void crash_guard_clean_exit();

}  // namespace vorn
