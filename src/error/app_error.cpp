/*
 * Turns a failure into an AppError and an AppError into text. A kind's numeric value indexes two
 * parallel tables, one for names and one for message templates, while the payload sits in shared
 * text, path and number fields whose meaning depends on the kind. The factories fill just the
 * fields their kind uses, and to_string and debug must read those same fields back. System errors
 * enter through app_error_from_errno or app_error_from_io, which choose a kind from the code.
 */
#include "error/app_error.hpp"

#include "base/text.hpp"

#include <fmt/format.h>

#include <cerrno>

namespace vorn {
namespace {

// Entries must follow the order of ErrorKind, since the enum value is the index: WslNotInstalled
// is 22 and so is its name here. An entry too many fails to compile, but one too few leaves a null
// pointer at the end.
constexpr const char* kNames[kErrorKindCount] = {
    "BinaryNotFound",
    "PermissionDenied",
    "SpawnFailed",
    "InvalidPath",
    "PipeBroken",
    "GitCommandFailed",
    "NotGitRepo",
    "WorktreeExists",
    "DiskFull",
    "GitLocked",
    "DirtyWorktree",
    "WorktreeGone",
    "ChainPredecessorFailed",
    "InvalidChainConfig",
    "MergeConflict",
    "NothingToCommit",
    "PushRejected",
    "ForgeNotAvailable",
    "BranchNotFound",
    "MergeInProgress",
    "BranchAlreadyCheckedOut",
    "NoRemote",
    "WslNotInstalled",
    "WslDistroNotRunning",
    "StaleSession",
    "CorruptSession",
    "PathEscape",
    "FileTooLarge",
    "FileOpTimeout",
    "TodosFileTooLarge",
    "TodosSymlinkEscape",
    "TodosParseError",
    "TodosFileMissing",
};

// Same order as ErrorKind. The number and order of placeholders must also fit the arguments
// to_string passes for that kind; as the templates are chosen at run time, a placeholder without
// an argument throws instead of failing to compile.
constexpr const char* kTemplates[kErrorKindCount] = {
    "Agent binary not found: {}",
    "Permission denied: {}",
    "Failed to spawn agent process: {}",
    "Invalid path: {}",
    "Pipe broken to agent process: {}",
    "Git command failed: {}",
    "Not a git repository: {}",
    "Worktree already exists: {}",
    "Disk full: {}",
    "Git index locked: {}",
    "Worktree has uncommitted changes: {}",
    "Worktree directory missing: {}",
    "Chain predecessor failed: {}",
    "Invalid chain configuration: {}",
    "Merge conflict: {}",
    "Nothing to commit: {}",
    "Push rejected: {}",
    "Forge CLI not available: {}",
    "Branch not found: {}",
    "Merge already in progress: {}",
    "Branch already checked out: {}",
    "No remote configured: {}",
    "WSL2 is not installed",
    "WSL distro not running: {}",
    "Session data is stale: {}",
    "Corrupt session data: {}",
    "Path escapes worktree: {}",
    "File too large: {}",
    "File operation timed out: {}",
    "TODOS.md too large ({} bytes): {}",
    "TODOS.md path escapes workspace (symlink?): {}",
    "TODOS.md parse warning at {}:{}: {}",
    "TODOS.md not found: {}",
};

}  // namespace

// No range check: the kind must be one of the declared enumerators.
const char* error_kind_name(ErrorKind kind) { return kNames[static_cast<int>(kind)]; }

// Sets text only, so a kind whose message needs a path or number must come from its own factory;
// otherwise it would print an empty path or 0.
AppError::AppError(ErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

AppError AppError::wsl_not_installed() {
    AppError e;
    e.kind_ = ErrorKind::WslNotInstalled;
    return e;
}

AppError AppError::todos_file_too_large(std::filesystem::path path, std::uint64_t size) {
    // The private default constructor starts with kind GitCommandFailed, so each factory has to
    // overwrite the kind.
    AppError e;
    e.kind_ = ErrorKind::TodosFileTooLarge;
    e.path_ = std::move(path);
    e.number_ = size;
    return e;
}

AppError AppError::todos_symlink_escape(std::filesystem::path path) {
    AppError e;
    e.kind_ = ErrorKind::TodosSymlinkEscape;
    e.path_ = std::move(path);
    return e;
}

AppError AppError::todos_parse_error(std::filesystem::path path, std::uint64_t line, std::string reason) {
    AppError e;
    e.kind_ = ErrorKind::TodosParseError;
    e.path_ = std::move(path);
    e.number_ = line;
    e.text_ = std::move(reason);
    return e;
}

AppError AppError::todos_file_missing(std::filesystem::path path) {
    AppError e;
    e.kind_ = ErrorKind::TodosFileMissing;
    e.path_ = std::move(path);
    return e;
}

std::string AppError::to_string() const {
    const fmt::string_view tmpl = kTemplates[static_cast<int>(kind_)];
    switch (kind_) {
        case ErrorKind::WslNotInstalled: return std::string(tmpl.data(), tmpl.size());
        case ErrorKind::TodosFileTooLarge: return fmt::format(fmt::runtime(tmpl), number_, path_.string());
        case ErrorKind::TodosSymlinkEscape:
        case ErrorKind::TodosFileMissing: return fmt::format(fmt::runtime(tmpl), path_.string());
        case ErrorKind::TodosParseError: return fmt::format(fmt::runtime(tmpl), path_.string(), number_, text_);
        default: return fmt::format(fmt::runtime(tmpl), text_);
    }
}

std::string AppError::debug() const {
    const std::string name = error_kind_name(kind_);
    switch (kind_) {
        case ErrorKind::WslNotInstalled: return name;
        case ErrorKind::TodosFileTooLarge:
            return fmt::format("{}({}, {})", name, debug_quoted(path_.string()), number_);
        case ErrorKind::TodosSymlinkEscape:
        case ErrorKind::TodosFileMissing: return fmt::format("{}({})", name, debug_quoted(path_.string()));
        case ErrorKind::TodosParseError:
            return fmt::format("{} {{ path: {}, line: {}, reason: {} }}", name, debug_quoted(path_.string()), number_,
                               debug_quoted(text_));
        default: return fmt::format("{}({})", name, debug_quoted(text_));
    }
}

AppError app_error_from_io(std::error_code ec) {
    const std::string text = ec.message();
    // Comparing with std::errc goes through the error category, so both system and generic codes
    // match. The test order does not matter, as the conditions are distinct; whatever matches none
    // becomes SpawnFailed.
    if (ec == std::errc::no_such_file_or_directory) return AppError(ErrorKind::BinaryNotFound, text);
    if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted)
        return AppError(ErrorKind::PermissionDenied, text);
    // Named for what failed, not as a program that could not start.
    if (ec == std::errc::no_space_on_device || ec.value() == EDQUOT) return AppError(ErrorKind::DiskFull, text);
    if (ec == std::errc::filename_too_long || ec == std::errc::not_a_directory || ec == std::errc::is_a_directory ||
        ec == std::errc::too_many_symbolic_link_levels)
        return AppError(ErrorKind::InvalidPath, text);
    return AppError(ErrorKind::SpawnFailed, text);
}

AppError app_error_from_errno(int errnum) {
    // Takes the number by value, so callers should pass errno before another call can change it.
    // ENOTDIR, for example, ends up as InvalidPath with the system's message.
    return app_error_from_io(std::error_code(errnum, std::generic_category()));
}

}  // namespace vorn
