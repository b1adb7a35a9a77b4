/*
 * Pins the exact texts an AppError gives: the display form, the quoted debug form, and the kind
 * and text chosen for a system error number. Kinds that put a fixed prefix before one string are
 * checked from a table, while those with several fields, no field or another layout are built by
 * named factory functions. For system errors the number picks the kind, the kind picks the prefix,
 * and the system's own message becomes the text.
 */
#include <gtest/gtest.h>

#include "error/app_error.hpp"

#include <cerrno>
#include <string>
#include <utility>

namespace vorn {
namespace {

// Each row uses the text x, so the expected string shows the kind's prefix, a colon, a space and
// the text unchanged. The table does not notice a new kind by itself; it needs a row of its own.
TEST(AppError, DisplayTextsOfEveryKind) {
    struct Case {
        ErrorKind kind;
        const char* text;
    };
    const Case cases[] = {
        {ErrorKind::BinaryNotFound, "Agent binary not found: x"},
        {ErrorKind::PermissionDenied, "Permission denied: x"},
        {ErrorKind::SpawnFailed, "Failed to spawn agent process: x"},
        {ErrorKind::InvalidPath, "Invalid path: x"},
        {ErrorKind::PipeBroken, "Pipe broken to agent process: x"},
        {ErrorKind::GitCommandFailed, "Git command failed: x"},
        {ErrorKind::NotGitRepo, "Not a git repository: x"},
        {ErrorKind::WorktreeExists, "Worktree already exists: x"},
        {ErrorKind::DiskFull, "Disk full: x"},
        {ErrorKind::GitLocked, "Git index locked: x"},
        {ErrorKind::DirtyWorktree, "Worktree has uncommitted changes: x"},
        {ErrorKind::WorktreeGone, "Worktree directory missing: x"},
        {ErrorKind::ChainPredecessorFailed, "Chain predecessor failed: x"},
        {ErrorKind::InvalidChainConfig, "Invalid chain configuration: x"},
        {ErrorKind::MergeConflict, "Merge conflict: x"},
        {ErrorKind::NothingToCommit, "Nothing to commit: x"},
        {ErrorKind::PushRejected, "Push rejected: x"},
        {ErrorKind::ForgeNotAvailable, "Forge CLI not available: x"},
        {ErrorKind::BranchNotFound, "Branch not found: x"},
        {ErrorKind::MergeInProgress, "Merge already in progress: x"},
        {ErrorKind::BranchAlreadyCheckedOut, "Branch already checked out: x"},
        {ErrorKind::NoRemote, "No remote configured: x"},
        {ErrorKind::WslDistroNotRunning, "WSL distro not running: x"},
        {ErrorKind::StaleSession, "Session data is stale: x"},
        {ErrorKind::CorruptSession, "Corrupt session data: x"},
        {ErrorKind::PathEscape, "Path escapes worktree: x"},
        {ErrorKind::FileTooLarge, "File too large: x"},
        {ErrorKind::FileOpTimeout, "File operation timed out: x"},
    };
    for (const auto& c : cases) {
        // The kind's name is printed on failure, since the rows share one assertion.
        EXPECT_EQ(AppError(c.kind, "x").to_string(), c.text) << error_kind_name(c.kind);
    }
}

TEST(AppError, KindsWithStructuredPayloads) {
    EXPECT_EQ(AppError::wsl_not_installed().to_string(), "WSL2 is not installed");
    // A kind without a payload has neither a colon in its display text nor parentheses in its
    // debug form.
    EXPECT_EQ(AppError::wsl_not_installed().debug(), "WslNotInstalled");
    // Size first, path second: the reverse of the order the kind holds them.
    EXPECT_EQ(AppError::todos_file_too_large("/w/TODOS.md", 2000000).to_string(),
              "TODOS.md too large (2000000 bytes): /w/TODOS.md");
    EXPECT_EQ(AppError::todos_parse_error("/w/TODOS.md", 7, "bad heading").to_string(),
              "TODOS.md parse warning at /w/TODOS.md:7: bad heading");
    EXPECT_EQ(AppError::todos_symlink_escape("/w/TODOS.md").to_string(),
              "TODOS.md path escapes workspace (symlink?): /w/TODOS.md");
    EXPECT_EQ(AppError::todos_file_missing("/w/TODOS.md").to_string(), "TODOS.md not found: /w/TODOS.md");
}

TEST(AppError, DebugFormQuotesTheText) {
    EXPECT_EQ(err::StaleSession("Failed to create data dir: Not a directory").debug(),
              "StaleSession(\"Failed to create data dir: Not a directory\")");
    // Quotes inside the text are escaped with a backslash, so a "b" is shown as "a \"b\"" between
    // the outer quotes.
    EXPECT_EQ(err::GitLocked("a \"b\"").debug(), "GitLocked(\"a \\\"b\\\"\")");
}

TEST(AppError, FromIoFollowsTheSystemErrorKind) {
    // A missing file reads as a missing agent binary here, so this mapping suits errors from
    // starting a program.
    const AppError nf = app_error_from_errno(ENOENT);
    EXPECT_EQ(nf.kind(), ErrorKind::BinaryNotFound);
    EXPECT_EQ(nf.to_string(), "Agent binary not found: No such file or directory");
    EXPECT_EQ(app_error_from_errno(EACCES).kind(), ErrorKind::PermissionDenied);
    // A broken pipe becomes SpawnFailed even though a PipeBroken kind exists; that kind is not
    // chosen from the error number.
    EXPECT_EQ(app_error_from_errno(EPIPE).kind(), ErrorKind::SpawnFailed);
    // text() is the bare message, without the prefix that to_string() puts before it.
    EXPECT_EQ(app_error_from_errno(EPIPE).text(), "Broken pipe");
    // A file operation's failure reads as what happened, never as a program that did not start.
    const std::pair<int, std::string> named[] = {
        {ENAMETOOLONG, "Invalid path: File name too long"}, {ENOTDIR, "Invalid path: Not a directory"},
        {EISDIR, "Invalid path: Is a directory"},           {ELOOP, "Invalid path: Too many levels of symbolic links"},
        {ENOSPC, "Disk full: No space left on device"},     {EDQUOT, "Disk full: Disk quota exceeded"},
    };
    // The part after the prefix is the C library's wording, so these strings match only where it
    // uses exactly these messages.
    for (const auto& [e, text] : named) EXPECT_EQ(app_error_from_errno(e).to_string(), text);
}

}  // namespace
}  // namespace vorn
