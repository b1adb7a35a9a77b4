/*
 * Adds links to a worktree that already exists and swaps a tracked link for a real file. Both
 * entry points check the path text, then what it leads to, then change the disk, and record the
 * outcome last, so a refused request leaves the records as they were. An install writes two of
 * them: the worktree's link state, which remove_tracked_links reads, and the workspace's local
 * manifest, which apply_asset_links reads on its next run.
 */
#include "worktree/asset_install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "base/log.hpp"
#include "platform/atomic_file.hpp"
#include "base/json_text.hpp"

namespace vorn {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kAssetInstallLog = "vorn_lib::worktree::asset_links";

// A path that is already listed keeps its entry, mode and kind included; "data/" and "data" count
// as the same path. Creating the folder and writing are best effort: a failure is not passed on,
// and the link itself stays.
void append_to_local_manifest(const fs::path& workspace, const std::string& rel, LinkMode mode) {
    const fs::path file = workspace / kLocalManifest;
    // Read and rewritten under the file's lock: installs side by side each keep their entry.
    std::lock_guard lk(file_lock(file));
    Manifest m;
    if (entry_exists(file)) {
        auto loaded = load_manifest(file);
        // A damaged manifest is the user's to repair; writing a fresh one would lose it.
        if (!loaded) {
            log::warn(kAssetInstallLog, "append_to_local_manifest: {} left unchanged, {} not recorded", file.string(),
                      rel);
            return;
        }
        m = std::move(*loaded);
        if (m.version == 0) m.version = 1;
    }
    const std::string wanted = trim_trailing_slashes(rel);
    const bool known = std::any_of(m.links.begin(), m.links.end(),
                                   [&](const ManifestLink& l) { return trim_trailing_slashes(l.path) == wanted; });
    if (!known) m.links.push_back(ManifestLink{rel, mode, std::nullopt});
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    (void)write_file_atomic(file, manifest_text(m), true);
}

// Edits the parsed JSON in place rather than going through TrackedLinks, so other fields survive.
// An unreadable or misshapen state file is left alone. Call it once the copy is in place: with
// mode "copy", remove_tracked_links expects a regular file and would leave a link behind.
void set_state_mode_copy(const fs::path& worktree, const std::string& rel) {
    const fs::path file = worktree_state_path(worktree);
    std::lock_guard lk(file_lock(file));
    auto bytes = read_file_bytes(file, kLinkStateLimit);
    if (!bytes) return;
    nlohmann::json v = parse_json_bounded<nlohmann::json>(*bytes);
    if (v.is_discarded() || !v.is_object()) return;
    auto t = v.find("tracked");
    if (t == v.end() || !t->is_array()) return;
    const std::string wanted = normalize_rel_path(rel);
    for (auto& e : *t) {
        if (!e.is_object()) continue;
        auto r = e.find("rel_path");
        if (r == e.end() || !r->is_string() || normalize_rel_path(r->get<std::string>()) != wanted) continue;
        e["mode"] = "copy";
    }
    (void)write_file_atomic(file, v.dump(2, ' ', false, nlohmann::json::error_handler_t::replace), true);
}

// A copy of the open file `in` as a new file beside `target`, renamed over it: the link is
// replaced in one step and nothing is ever written through it. Streamed, never held whole.
std::error_code replace_with_copy(const fs::path& target, int in, const struct stat& st) {
    // The temporary file must share the target's folder, because rename works only within one file
    // system. mkostemp fills in the six X characters in place.
    std::string tmpl = (target.parent_path() / ("." + target.filename().string() + ".vorn-copy-XXXXXX")).string();
    const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) return {errno, std::generic_category()};
    const fs::path tmp = tmpl;
    // The first error is kept and later steps are skipped, apart from the close. mkostemp creates
    // the file with mode 0600, so the source's mode is set explicitly. fsync comes before rename
    // so that a crash does not leave the target name on unwritten data, and close is checked
    // because some file systems report write errors only there.
    int failed = copy_contents(in, fd, static_cast<std::uint64_t>(st.st_size)).value();
    if (!failed && ::fchmod(fd, st.st_mode & 07777) != 0) failed = errno;
    if (!failed && ::fsync(fd) != 0) failed = errno;
    if (::close(fd) != 0 && !failed) failed = errno;
    if (!failed && ::rename(tmp.c_str(), target.c_str()) != 0) failed = errno;
    // The rename did not happen, so the target is still the old link and just the temporary file
    // has to go.
    if (failed) {
        ::unlink(tmp.c_str());
        return {failed, std::generic_category()};
    }
    return {};
}

}  // namespace

std::string manifest_text(const Manifest& m) {
    // ordered_json keeps insertion order, so the keys come out in this sequence instead of
    // alphabetically.
    nlohmann::ordered_json doc;
    doc["version"] = m.version;
    doc["links"] = nlohmann::ordered_json::array();
    for (const auto& l : m.links) {
        nlohmann::ordered_json e;
        e["path"] = l.path;
        e["mode"] = link_mode_text(l.mode);
        if (l.kind) e["kind"] = *l.kind == ManifestKind::Secret ? "secret" : "normal";
        doc["links"].push_back(std::move(e));
    }
    doc["excludeHeuristic"] = m.exclude_heuristic;
    doc["includeHeuristic"] = m.include_heuristic;
    // Invalid UTF-8 is replaced here; the default handler would throw.
    return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<LinkMode, std::string> install_asset_link(const fs::path& worktree, const fs::path& workspace,
                                                 const std::string& given_rel, bool is_dir) {
    if (!is_safe_rel_path(given_rel)) return err_text("invalid path: " + given_rel);
    const std::string rel = normalize_rel_path(given_rel);
    const fs::path source = workspace / rel;
    const fs::path dest = worktree / rel;
    std::error_code ec;
    // exists follows links, so a dangling link in the workspace counts as missing.
    if (!fs::exists(source, ec)) return err_text("source missing: " + rel);
    if (!is_within(workspace, source)) return err_text("path resolves outside source root: " + rel);
    if (entry_exists(dest)) return err_text("worktree already has: " + rel);
    if (!is_within(worktree, dest)) return err_text("destination resolves outside worktree: " + rel);
    const fs::path parent = dest.parent_path();
    if (parent != worktree && !fs::exists(parent, ec)) {
        fs::create_directories(parent, ec);
        if (ec) return err_text("mkdir parent: " + ec.message());
    }
    LinkMode mode = LinkMode::Symlink;
    if (is_dir) {
        if (auto e = create_junction(source, dest)) return err_text(e.message());
    } else {
        auto linked = link_file(source, dest);
        if (!linked) return err_text(linked.error().message());
        // link_file reports the mode it used, and both records below must carry that one.
        mode = *linked;
    }
    update_worktree_state(worktree, [&](TrackedLinks& state) { state[rel] = TrackedLink{rel, mode}; });
    append_to_local_manifest(workspace, rel, mode);
    return mode;
}

Result<Unit, std::string> convert_link_to_copy(const fs::path& worktree, const std::string& given_rel) {
    const std::string rel = normalize_rel_path(given_rel);
    if (!is_safe_rel_path(rel)) return err_text("invalid rel_path: " + rel);
    const fs::path target = worktree / rel;
    std::error_code ec;
    // This follows the link, so one whose target is gone is refused here.
    if (!fs::exists(target, ec)) return err_text("path does not exist: " + rel);
    // Only a link that we made, and that sits inside the worktree, is replaced.
    const TrackedLinks state = load_worktree_state(worktree);
    const auto tracked = state.find(normalize_rel_path(rel));
    // A link already converted has mode Copy in the state, so a second call is refused.
    const bool is_tracked_link = tracked != state.end() && tracked->second.mode == LinkMode::Symlink;
    if (!is_tracked_link || !fs::is_symlink(fs::symlink_status(target, ec)) ||
        !is_within(worktree, target.parent_path()))
        return err_text("not a tracked link: " + rel);
    // Through the link; non-blocking so that a FIFO is refused, not waited on.
    const int in = ::open(target.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (in < 0) return err_text("read: " + std::error_code(errno, std::generic_category()).message());
    struct stat st {};
    // Checked on the open descriptor, so the file examined is the one copied even if the path
    // changes meanwhile.
    if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        // A folder gives EISDIR, so a tracked folder link cannot be converted; a FIFO or device
        // gives EINVAL.
        const int e = ::fstat(in, &st) != 0 ? errno : (S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
        ::close(in);
        return err_text("read: " + std::error_code(e, std::generic_category()).message());
    }
    const std::error_code copied = replace_with_copy(target, in, st);
    ::close(in);
    if (copied) return err_text("write: " + copied.message());
    set_state_mode_copy(worktree, rel);
    return Unit{};
}

}  // namespace vorn
