#pragma once
// The one error type of the native side; its display texts are what the interface sees.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "base/result.hpp"
#include "base/text.hpp"

namespace vorn {

enum class ErrorKind : std::uint8_t {
    BinaryNotFound,
    PermissionDenied,
    SpawnFailed,
    InvalidPath,
    PipeBroken,
    GitCommandFailed,
    NotGitRepo,
    WorktreeExists,
    DiskFull,
    GitLocked,
    DirtyWorktree,
    WorktreeGone,
    ChainPredecessorFailed,
    InvalidChainConfig,
    MergeConflict,
    NothingToCommit,
    PushRejected,
    ForgeNotAvailable,
    BranchNotFound,
    MergeInProgress,
    BranchAlreadyCheckedOut,
    NoRemote,
    WslNotInstalled,
    WslDistroNotRunning,
    StaleSession,
    CorruptSession,
    PathEscape,
    FileTooLarge,
    FileOpTimeout,
    TodosFileTooLarge,
    TodosSymlinkEscape,
    TodosParseError,
    TodosFileMissing,
};

inline constexpr int kErrorKindCount = 33;

const char* error_kind_name(ErrorKind kind);

class AppError {
public:
    // Kinds with one text payload.
    AppError(ErrorKind kind, std::string text);
    static AppError wsl_not_installed();
    static AppError todos_file_too_large(std::filesystem::path path, std::uint64_t size);
    static AppError todos_symlink_escape(std::filesystem::path path);
    static AppError todos_parse_error(std::filesystem::path path, std::uint64_t line, std::string reason);
    static AppError todos_file_missing(std::filesystem::path path);

    ErrorKind kind() const { return kind_; }
    // The text payload (or the reason of a parse error); empty for kinds without text.
    const std::string& text() const { return text_; }
    const std::filesystem::path& path() const { return path_; }
    std::uint64_t number() const { return number_; }

    // Display text, as shown to the user.
    std::string to_string() const;
    // Kind name with payload, e.g. StaleSession("...").
    std::string debug() const;

    bool operator==(const AppError&) const = default;

private:
    AppError() = default;
    ErrorKind kind_ = ErrorKind::GitCommandFailed;
    std::string text_;
    std::filesystem::path path_;
    std::uint64_t number_ = 0;
};

// Shorthands for the common kinds.
#define VORN_ERR_CTOR(Name) \
    inline AppError Name(std::string text) { return AppError(ErrorKind::Name, std::move(text)); }
namespace err {
VORN_ERR_CTOR(BinaryNotFound)
VORN_ERR_CTOR(PermissionDenied)
VORN_ERR_CTOR(SpawnFailed)
VORN_ERR_CTOR(InvalidPath)
VORN_ERR_CTOR(PipeBroken)
VORN_ERR_CTOR(GitCommandFailed)
VORN_ERR_CTOR(NotGitRepo)
VORN_ERR_CTOR(WorktreeExists)
VORN_ERR_CTOR(DiskFull)
VORN_ERR_CTOR(GitLocked)
VORN_ERR_CTOR(DirtyWorktree)
VORN_ERR_CTOR(WorktreeGone)
VORN_ERR_CTOR(ChainPredecessorFailed)
VORN_ERR_CTOR(InvalidChainConfig)
VORN_ERR_CTOR(MergeConflict)
VORN_ERR_CTOR(NothingToCommit)
VORN_ERR_CTOR(PushRejected)
VORN_ERR_CTOR(ForgeNotAvailable)
VORN_ERR_CTOR(BranchNotFound)
VORN_ERR_CTOR(MergeInProgress)
VORN_ERR_CTOR(BranchAlreadyCheckedOut)
VORN_ERR_CTOR(NoRemote)
VORN_ERR_CTOR(WslDistroNotRunning)
VORN_ERR_CTOR(StaleSession)
VORN_ERR_CTOR(CorruptSession)
VORN_ERR_CTOR(PathEscape)
VORN_ERR_CTOR(FileTooLarge)
VORN_ERR_CTOR(FileOpTimeout)
}  // namespace err
#undef VORN_ERR_CTOR

// A system error: not found -> BinaryNotFound, permission denied -> PermissionDenied,
// anything else -> SpawnFailed; the text is the system's message.
AppError app_error_from_io(std::error_code ec);
AppError app_error_from_errno(int errnum);

template <class T>
using AppResult = Result<T, AppError>;

}  // namespace vorn
