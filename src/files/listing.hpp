#pragma once
// The file browser's listing: the tracked and untracked paths git reports (so .gitignore
// is honoured unless hidden files are asked for), with their leading folders, bounded in
// time and in count.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "base/emitter.hpp"
#include "base/runtime.hpp"
#include "error/app_error.hpp"

namespace vorn {

inline constexpr std::size_t LIST_FILES_CAP = 50'000;
inline constexpr std::chrono::seconds LIST_FILES_TIMEOUT{10};
// A folder whose last change is older than this when it is read is not read again by the
// next listing of its tree while its identity and times stay the same.
inline constexpr std::chrono::seconds LIST_FILES_FOLDER_SETTLE{1};

struct FileEntry {
    std::string path;
    bool is_dir = false;
    bool is_symlink = false;
    bool operator==(const FileEntry&) const = default;
};

struct ListFilesResult {
    std::vector<FileEntry> files;  // ascending byte order of path
    bool truncated = false;        // the cap was reached
};

Json to_json(const ListFilesResult& r);
// The same record as to_json(r).dump(), written straight into the text.
std::string to_json_text(const ListFilesResult& r);

// The entries for git's NUL-separated output, at most `cap` of them. `is_link(path)`
// tells whether a listed file is a symbolic link. Exposed for tests.
template <class IsLink>
ListFilesResult entries_from_listing(std::string_view nul_separated, std::size_t cap, IsLink is_link);

Task<AppResult<ListFilesResult>> list_files(Runtime& rt, std::filesystem::path folder, bool show_hidden);
// The same listing as to_json_text(list_files(...)), written from git's output without an
// entry of its own per path.
Task<AppResult<std::string>> list_files_json_text(Runtime& rt, std::filesystem::path folder, bool show_hidden);

}  // namespace vorn

#include "files/listing_impl.hpp"
