#pragma once
// Read-modify-write of a file someone else may write too (an agent appending to TODOS.md with
// `>>`, git or an editor changing the exclude file): the edit is redone on the new content
// whenever the file changed after it was read, and the file is replaced atomically.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>

namespace vorn {

// Gets the content as read (nullopt: no file) and answers the new content, or nullopt to
// leave the file as it is. May be called several times; it must depend on its argument only.
using FileEdit = std::function<std::optional<std::string>(const std::optional<std::string>& current)>;

struct FileEditOutcome {
    std::error_code error;
    // What the file holds now as far as this edit knows: the written text, or (nothing
    // written) the content the edit left alone.
    std::optional<std::string> content;
    bool written = false;
};

// Under the in-process lock of the path and an advisory lock of its folder (other programs of
// ours). The file is always replaced as a whole (temporary file, flushed, renamed), so a full
// disk or a kill leaves the earlier content: a change seen before the rename (the file
// replaced, grown, shrunk or touched) makes it read again; a write into the replaced file by
// someone who had it open before the rename (an append that came a moment late) is seen after
// the rename, and the edit is redone on that file's content; one later still is taken over by
// the next edit of the path (or settle_late_appends). Gives up with
// errc::resource_unavailable_try_again after `attempts` rounds.
FileEditOutcome edit_file_atomic(const std::filesystem::path& path, const FileEdit& edit, int attempts = 32);

// Puts back, at the end of the file, what others wrote into a file that an edit here replaced
// after that edit's last look. Does nothing when no such file is still watched.
FileEditOutcome settle_late_appends(const std::filesystem::path& path);

}  // namespace vorn
