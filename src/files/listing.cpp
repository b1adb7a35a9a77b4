#include "files/listing.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <unordered_map>

#include "base/raw_json.hpp"
#include "files/content.hpp"
#include "git_ops/git.hpp"
#include "base/text.hpp"
#include "wsl/path.hpp"

namespace vorn {

namespace fs = std::filesystem;

bool listing_piece_is_utf8(std::string_view piece) { return utf8_valid(piece); }

Json to_json(const ListFilesResult& r) {
    Json files = Json::array();
    for (const auto& e : r.files) {
        Json j = Json::object();
        j["path"] = e.path;
        j["is_dir"] = e.is_dir;
        j["is_symlink"] = e.is_symlink;
        files.push_back(std::move(j));
    }
    Json out = Json::object();
    out["files"] = std::move(files);
    out["truncated"] = r.truncated;
    return out;
}

namespace {

template <class Entries>
std::string listing_text(const Entries& files, bool truncated) {
    std::string out;
    std::size_t need = 40 + kRawJsonEnvelopeRoom;
    for (const auto& e : files) need += e.path.size() + 50;
    out.reserve(need);
    out.append(R"({"files":[)");
    bool first = true;
    for (const auto& e : files) {
        out.append(first ? R"({"path":)" : R"(,{"path":)");
        first = false;
        append_json_string(out, e.path);
        out.append(e.is_dir ? R"(,"is_dir":true)" : R"(,"is_dir":false)");
        out.append(e.is_symlink ? R"(,"is_symlink":true})" : R"(,"is_symlink":false})");
    }
    out.append(R"(],"truncated":)");
    append_json_bool(out, truncated);
    out.push_back('}');
    return out;
}

}  // namespace

std::string to_json_text(const ListFilesResult& r) { return listing_text(r.files, r.truncated); }

namespace {

// Tells which listed files are symbolic links. One lstat per file costs a system call
// each; reading a folder once gives the type of every name in it. A folder that cannot be
// read, or whose file system does not report types, falls back to lstat per file.
class LinkProbe {
public:
    explicit LinkProbe(int root) : root_(root) {}

    bool operator()(std::string_view path) {
        const std::size_t slash = path.rfind('/');
        // git lists a nested repository as "name/": the link test follows it, as lstat does.
        if (slash + 1 == path.size()) return lstat_at(path);
        const std::string_view dir = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
        if (current_ == nullptr || dir != current_dir_) {
            current_ = &folder(dir);
            current_dir_.assign(dir);
        }
        if (!current_->typed) return lstat_at(path);
        const std::string_view name = path.substr(slash + 1);
        return std::find(current_->links.begin(), current_->links.end(), name) != current_->links.end();
    }

private:
    struct Folder {
        bool typed = false;              // every name came with its type
        std::vector<std::string> links;  // the names that are links
    };

    bool lstat_at(std::string_view path) {
        name_.assign(path);
        struct stat st {};
        return ::fstatat(root_, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
    }

    const Folder& folder(std::string_view dir) {
        if (auto it = folders_.find(dir); it != folders_.end()) return it->second;
        Folder f;
        name_.assign(dir.empty() ? std::string_view(".") : dir);
        const int fd = ::openat(root_, name_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (DIR* d = fd >= 0 ? ::fdopendir(fd) : nullptr) {
            f.typed = true;
            errno = 0;
            while (const dirent* e = ::readdir(d)) {
                if (e->d_type == DT_UNKNOWN) f.typed = false;
                if (e->d_type == DT_LNK) f.links.emplace_back(e->d_name);
            }
            if (errno != 0) f.typed = false;
            ::closedir(d);
        } else if (fd >= 0) {
            ::close(fd);
        }
        if (!f.typed) f.links.clear();
        return folders_.emplace(std::string(dir), std::move(f)).first->second;
    }

    struct Hash : std::hash<std::string_view> {
        using is_transparent = void;
    };

    int root_;
    std::unordered_map<std::string, Folder, Hash, std::equal_to<>> folders_;
    const Folder* current_ = nullptr;
    std::string current_dir_;
    std::string name_;
};

}  // namespace

namespace {

// git's listing of the folder's files; its output, or the error to answer with.
Task<AppResult<ProcessOutput>> run_listing_git(Runtime& rt, const fs::path& folder, bool show_hidden) {
    GitArgs args = {"ls-files", "-z", "--cached", "--others"};
    if (!show_hidden) args.push_back("--exclude-standard");
    GitRawOptions options;
    options.time_limit = LIST_FILES_TIMEOUT;
    auto result = co_await run_git_raw(rt, folder, std::move(args), std::move(options));
    if (!result) co_return Err{std::move(result).error()};
    if (result->timed_out) co_return Err{err::FileOpTimeout("git ls-files exceeded 10s")};
    if (!result->success()) co_return Err{classify_git_error(utf8_lossy(result->err))};
    co_return std::move(result).value();
}

// `use(entries)` over git's output, with the link test relative to the folder. A WSL folder
// has no native path to test, so its files are never links here.
template <class Use>
auto with_listed_entries(const fs::path& folder, std::string_view output, Use use) {
    const bool native = !wsl_path_of(folder);
    const int dirfd = native ? ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC) : -1;
    if (dirfd < 0) return use(listed_entries(output, LIST_FILES_CAP, [](std::string_view) { return false; }));
    auto result = use(listed_entries(output, LIST_FILES_CAP, LinkProbe(dirfd)));
    ::close(dirfd);
    return result;
}

}  // namespace

Task<AppResult<ListFilesResult>> list_files(Runtime& rt, fs::path folder, bool show_hidden) {
    CO_TRY(ProcessOutput out, co_await run_listing_git(rt, folder, show_hidden));
    auto body = [&] {
        return with_listed_entries(folder, out.out, [](const ListedEntries& listed) { return owned_listing(listed); });
    };
    co_return co_await run_blocking(rt.blocking(), body);
}

Task<AppResult<std::string>> list_files_json_text(Runtime& rt, fs::path folder, bool show_hidden) {
    CO_TRY(ProcessOutput out, co_await run_listing_git(rt, folder, show_hidden));
    auto body = [&] {
        return with_listed_entries(folder, out.out, [](const ListedEntries& listed) {
            return listing_text(listed.files, listed.truncated);
        });
    };
    co_return co_await run_blocking(rt.blocking(), body);
}

}  // namespace vorn
