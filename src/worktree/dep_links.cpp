/*
 * Walks DEP_LINK_TABLE to link a workspace's dependency folders into a worktree, and walks it
 * again to unlink them. apply_dep_links takes a row only if the source folder exists, the
 * destination is free and markers_agree finds no difference; a row that fails is passed over and
 * the next one still gets its turn. remove_dep_links needs no record of what was linked, since it
 * looks at the table's folders in the worktree and takes away those that are symbolic links.
 */
#include "worktree/dep_links.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "base/log.hpp"
#include "worktree/links.hpp"

namespace vorn {

namespace fs = std::filesystem;

// The order counts: "vendor/bundle" comes before "vendor". Once the ruby row has made a real
// vendor folder to hold its link, the go row finds its destination taken and leaves it alone.
const std::array<DepLinkRow, 6> DEP_LINK_TABLE = {{
    {"node", "node_modules", {"package.json", "package-lock.json", "pnpm-lock.yaml", "yarn.lock"}},
    {"rust", "target", {"Cargo.toml", "Cargo.lock", "", ""}},
    {"python", ".venv", {"pyproject.toml", "requirements.txt", "poetry.lock", ""}},
    {"python", "venv", {"pyproject.toml", "requirements.txt", "poetry.lock", ""}},
    {"ruby", "vendor/bundle", {"Gemfile", "Gemfile.lock", "", ""}},
    {"go", "vendor", {"go.mod", "go.sum", "", ""}},
}};

namespace {

constexpr std::string_view kDepLinksLog = "vorn_lib::worktree::dep_links";

bool is_regular(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// A marker missing on both sides is no difference, so a row with none of its markers present
// agrees. With equal package.json files but a yarn.lock in the workspace alone, the answer is
// false.
bool markers_agree(const DepLinkRow& row, const fs::path& workspace, const fs::path& worktree) {
    for (std::string_view marker : row.markers) {
        if (marker.empty()) continue;
        const fs::path a = workspace / marker;
        const fs::path b = worktree / marker;
        const bool ra = is_regular(a);
        const bool rb = is_regular(b);
        if (!ra && !rb) continue;
        if (ra != rb) return false;
        // Lock files of large projects run to tens of megabytes; a bigger one is not shared.
        auto ba = read_file_bytes(a, 64ull << 20);
        auto bb = read_file_bytes(b, 64ull << 20);
        // A file that cannot be read counts as different, because sameness was not shown.
        if (!ba || !bb || *ba != *bb) return false;
    }
    return true;
}

}  // namespace

void apply_dep_links(const fs::path& workspace, const fs::path& worktree) {
    for (const DepLinkRow& row : DEP_LINK_TABLE) {
        const fs::path source = workspace / row.folder;
        const fs::path dest = worktree / row.folder;
        std::error_code ec;
        if (!fs::is_directory(source, ec)) continue;
        // Whatever the worktree already has at that place is kept, never replaced by a link.
        if (entry_exists(dest)) continue;
        if (!markers_agree(row, workspace, worktree)) {
            log::info(kDepLinksLog, "shareDepLinks: skipping {} ({}) — manifest drift between source and worktree",
                      row.ecosystem, row.folder);
            continue;
        }
        // A folder the branch tracks as a link out of the worktree must not receive ours.
        if (!is_within(worktree, dest.parent_path())) {
            log::warn(kDepLinksLog, "shareDepLinks: failed to link {} ({}): destination leads outside the worktree",
                      row.ecosystem, row.folder);
            continue;
        }
        // Only a nested folder such as vendor/bundle needs a parent made; for a plain name the
        // parent is the worktree itself.
        if (dest.parent_path() != worktree) {
            fs::create_directories(dest.parent_path(), ec);
            if (ec) {
                log::warn(kDepLinksLog, "shareDepLinks: failed to create parent for {}: {}", dest.string(),
                          ec.message());
                continue;
            }
        }
        if (auto err = create_junction(source, dest)) {
            log::warn(kDepLinksLog, "shareDepLinks: failed to link {} ({}): {}", row.ecosystem, row.folder,
                      err.message());
            continue;
        }
        log::info(kDepLinksLog, "shareDepLinks: linked {} {} → {}", row.ecosystem, dest.string(), source.string());
    }
}

void remove_dep_links(const fs::path& worktree) {
    for (const DepLinkRow& row : DEP_LINK_TABLE) {
        const fs::path target = worktree / row.folder;
        struct stat st {};
        // lstat looks at the entry itself and does not follow it, so a real folder fails the link
        // test and stays.
        if (::lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;
        // The link entry itself must sit inside the worktree (vendor may be a link out).
        if (!is_within(worktree, target.parent_path())) continue;
        // unlink takes away the link alone; the workspace folder it points to keeps its contents.
        if (::unlink(target.c_str()) != 0) {
            log::warn(kDepLinksLog,
                      "shareDepLinks: failed to unlink {} — {}. Worktree removal may leave a stale directory; user can "
                      "delete it manually.",
                      target.string(), std::error_code(errno, std::generic_category()).message());
            continue;
        }
        log::info(kDepLinksLog, "shareDepLinks: unlinked {}", target.string());
    }
}

}  // namespace vorn
