#include "files/listing.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "files/content.hpp"
#include "files/git_raw.hpp"
#include "git_ops/git.hpp"
#include "platform/text.hpp"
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

Task<AppResult<ListFilesResult>> list_files(Runtime& rt, fs::path folder, bool show_hidden) {
    GitRawRun run{folder, {"ls-files", "-z", "--cached", "--others"}, {}, LIST_FILES_TIMEOUT};
    if (!show_hidden) run.args.push_back("--exclude-standard");
    auto result = co_await run_git_raw(rt, std::move(run));
    if (!result) co_return Err{std::move(result).error()};
    const ProcessOutput& out = result.value();
    if (out.timed_out) co_return Err{err::FileOpTimeout("git ls-files exceeded 10s")};
    if (!out.success()) co_return Err{classify_git_error(utf8_lossy(out.err))};

    // The link test is one lstat per file, relative to an open folder; a WSL folder has
    // no native path to test, so its files are never links here.
    const bool native = !wsl_path_of(folder);
    const int dirfd = native ? ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC) : -1;
    auto body = [&, dirfd]() {
        std::string name;
        return entries_from_listing(out.out, LIST_FILES_CAP, [&](std::string_view piece) {
            if (dirfd < 0) return false;
            name.assign(piece);
            struct stat st {};
            return ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
        });
    };
    ListFilesResult listing = co_await run_blocking(rt.blocking(), body);
    if (dirfd >= 0) ::close(dirfd);
    co_return listing;
}

}  // namespace vorn
