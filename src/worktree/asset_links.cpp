/*
 * Gives a worktree the data and secret files its checkout lacks by linking or copying them from
 * the workspace, and takes them away again. apply_asset_links merges two manifests, gathers
 * candidates from fixed folder names, a scan by extension, secret names, include patterns and
 * explicit links into one plan, then carries it out and stores what worked in the worktree's link
 * state. remove_tracked_links works from that state, so an entry that was not recorded stays. A
 * failure on one entry does not stop the rest.
 */
#include "worktree/asset_links.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "base/log.hpp"
#include "settings/preferences.hpp"
#include "base/text.hpp"

namespace vorn {

namespace fs = std::filesystem;

// Compared as whole paths from the workspace root, so "public/tiles" applies there and not to
// web/public/tiles. scan_asset_files does not enter these folders, since they are linked as one
// unit.
const std::array<std::string_view, 7> ASSET_DIRS = {"public/tiles", "data",   "assets",     "fixtures",
                                                    "seeds",        "models", "checkpoints"};
// Keep these in lower case with the dot: has_asset_extension lowers the file name, not the list.
// They are matched as endings, so ".sqlite" does not cover "app.sqlite3".
const std::array<std::string_view, 19> ASSET_EXTENSIONS = {
    ".pmtiles", ".mbtiles", ".parquet", ".sqlite", ".sqlite3", ".db",    ".onnx", ".gguf", ".safetensors", ".pt",
    ".pth",     ".bin",     ".gltf",    ".glb",    ".csv",     ".jsonl", ".mp4",  ".webm", ".wav"};
// Tested against entry names before their type is known, so a plain file called "build" or "out"
// is passed over too.
const std::array<std::string_view, 19> SKIP_DIR_NAMES = {
    "node_modules", ".next",       "dist",          "build",  "out",           "target", ".venv",
    "venv",         "__pycache__", ".pytest_cache", ".turbo", ".parcel-cache", ".cache", "coverage",
    ".worktrees",   "tmp",         ".git",          ".idea",  ".vscode"};
// Looked for directly in the workspace root. scan_asset_files passes over dot names, so these need
// their own list.
const std::array<std::string_view, 5> SECRET_FILE_NAMES = {".env", ".env.local", ".env.development", ".env.production",
                                                           ".envrc"};

namespace {

constexpr std::string_view kAssetLinksLog = "vorn_lib::worktree::asset_links";

// One element of the wrong type fails the whole list, and with it the manifest; the field name
// just serves the message.
Result<std::vector<std::string>, std::string> string_list(const nlohmann::json& v, std::string_view field) {
    if (!v.is_array()) return err_text("invalid type for `" + std::string(field) + "`: expected a sequence");
    std::vector<std::string> out;
    for (const auto& e : v) {
        if (!e.is_string()) return err_text("invalid type for `" + std::string(field) + "`: expected a string");
        out.push_back(e.get<std::string>());
    }
    return out;
}

// A null kind means the same as a missing one, whereas parse_mode refuses null.
Result<std::optional<ManifestKind>, std::string> parse_kind(const nlohmann::json& v) {
    if (v.is_null()) return std::optional<ManifestKind>{};
    if (!v.is_string()) return err_text("invalid type for `kind`: expected a string");
    const std::string k = v.get<std::string>();
    if (k == "secret") return std::optional<ManifestKind>(ManifestKind::Secret);
    if (k == "normal") return std::optional<ManifestKind>(ManifestKind::Normal);
    return err_text("unknown manifest kind: " + k);
}

Result<LinkMode, std::string> parse_mode(const nlohmann::json& v) {
    if (!v.is_string()) return err_text("invalid type for `mode`: expected a string");
    return parse_link_mode(v.get<std::string>());
}

// Accepts an object with named fields, or an array in the order path, mode, kind, such as ["data",
// "copy", "normal"]. The path is required in both forms. Array items left off at the end keep the
// defaults of ManifestLink, as absent object fields do.
Result<ManifestLink, std::string> parse_link(const nlohmann::json& v) {
    ManifestLink link;
    if (v.is_array()) {
        if (v.empty() || v.size() > 3)
            return err_text("invalid length " + std::to_string(v.size()) + " for ManifestLink");
        if (!v[0].is_string()) return err_text("invalid type for `path`: expected a string");
        link.path = v[0].get<std::string>();
        if (v.size() > 1) {
            TRY(link.mode, parse_mode(v[1]));
        }
        if (v.size() > 2) {
            TRY(link.kind, parse_kind(v[2]));
        }
        return link;
    }
    if (!v.is_object()) return err_text("invalid type: expected struct ManifestLink");
    auto p = v.find("path");
    if (p == v.end()) return err_text("missing field `path`");
    if (!p->is_string()) return err_text("invalid type for `path`: expected a string");
    link.path = p->get<std::string>();
    if (auto m = v.find("mode"); m != v.end()) {
        TRY(link.mode, parse_mode(*m));
    }
    if (auto k = v.find("kind"); k != v.end()) {
        TRY(link.kind, parse_kind(*k));
    }
    return link;
}

// utf8_lossy alters invalid bytes, so an unchanged result shows that the input was valid.
bool valid_utf8(const std::string& s) { return utf8_lossy(s) == s; }

bool in_list(std::string_view name, const auto& list) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

// Works on its own copy of the name and lowers just A to Z, whatever the locale, so "Model.ONNX"
// matches ".onnx".
bool has_asset_extension(std::string name) {
    for (char& c : name) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (std::string_view ext : ASSET_EXTENSIONS) {
        if (name.ends_with(ext)) return true;
    }
    return false;
}

std::string join_rel(const std::string& dir, const std::string& name) { return dir.empty() ? name : dir + "/" + name; }

// Entries of a folder with their lstat type; empty when the folder cannot be read.
struct Entry {
    std::string name;
    enum Type { Dir, Link, File, Other } type;
};
// lstat reports a link as Link even when it leads to a folder, which keeps the recursive scans
// from following links in circles. An entry whose lstat fails is still returned, as Other. readdir
// may reuse its buffer, so the name is copied at once.
std::vector<Entry> list_dir(const fs::path& dir) {
    std::vector<Entry> out;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        Entry::Type t = Entry::Other;
        if (::lstat((dir / name).c_str(), &st) == 0) {
            if (S_ISLNK(st.st_mode)) {
                t = Entry::Link;
            } else if (S_ISDIR(st.st_mode)) {
                t = Entry::Dir;
            } else if (S_ISREG(st.st_mode)) {
                t = Entry::File;
            }
        }
        out.push_back(Entry{std::move(name), t});
    }
    ::closedir(d);
    return out;
}

// The views point into the text behind s, which must outlive them. Empty segments are kept:
// "data/" gives "data" and "", and an empty string gives one empty segment, so the result always
// has at least one element.
std::vector<std::string_view> split_slash(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = s.find('/', start);
        if (end == std::string_view::npos) {
            out.push_back(s.substr(start));
            return out;
        }
        out.push_back(s.substr(start, end - start));
        start = end + 1;
    }
}

bool segment_match(std::string_view pat, std::string_view seg) {
    if (pat == "*") return true;
    const std::size_t star = pat.find('*');
    if (star == std::string_view::npos) return pat == seg;
    const std::string_view prefix = pat.substr(0, star);
    const std::string_view suffix = pat.substr(star + 1);
    // The length test stops prefix and suffix from sharing characters: "ab*ba" must not match
    // "aba", which has 3 characters where 4 are needed.
    return seg.size() >= prefix.size() + suffix.size() && seg.starts_with(prefix) && seg.ends_with(suffix);
}

// Memoised on (pattern segment, path segment): a manifest from the repository may stack
// "**" segments, which would otherwise cost time exponential in their number.
bool match_segments(const std::vector<std::string_view>& pat, std::size_t pi, const std::vector<std::string_view>& path,
                    std::size_t si, std::vector<signed char>& memo) {
    // memo has a row per pattern index and a column per path index, both one more than the segment
    // counts because either index may stand at the end; -1 means not yet worked out. It must not
    // be resized during the recursion, since this is a reference into it.
    signed char& known = memo[pi * (path.size() + 1) + si];
    if (known >= 0) return known != 0;
    bool result = false;
    if (pi == pat.size()) {
        result = si == path.size();
    } else if (pat[pi] == "**") {
        for (std::size_t k = si; k <= path.size() && !result; ++k) result = match_segments(pat, pi + 1, path, k, memo);
    } else if (si < path.size()) {
        result = segment_match(pat[pi], path[si]) && match_segments(pat, pi + 1, path, si + 1, memo);
    }
    known = result ? 1 : 0;
    return result;
}

struct PlanEntry {
    std::string rel;
    bool dir = false;
    LinkMode mode = LinkMode::Symlink;
};

bool is_file_followed(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// A copied folder keeps links inside it as links.
std::error_code copy_dir(const fs::path& source, const fs::path& dest) {
    std::error_code ec;
    fs::copy(source, dest, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    return ec;
}

}  // namespace

// Takes an object with named fields, or an array in the order version, links, excludeHeuristic,
// includeHeuristic. Both are first reduced to four pointers into v, null where a field is absent,
// so one set of checks serves both. An absent field keeps the default of Manifest, and the first
// error rejects the whole document.
Result<Manifest, std::string> parse_manifest(std::string_view bytes) {
    TRY(nlohmann::json v, parse_json_strict(bytes));
    Manifest m;
    const nlohmann::json* version = nullptr;
    const nlohmann::json* links = nullptr;
    const nlohmann::json* exclude = nullptr;
    const nlohmann::json* include = nullptr;
    if (v.is_array()) {
        if (v.size() > 4) return err_text("invalid length for Manifest");
        if (v.size() > 0) version = &v[0];
        if (v.size() > 1) links = &v[1];
        if (v.size() > 2) exclude = &v[2];
        if (v.size() > 3) include = &v[3];
    } else if (v.is_object()) {
        auto pick = [&](const char* key) -> const nlohmann::json* {
            auto it = v.find(key);
            return it == v.end() ? nullptr : &*it;
        };
        version = pick("version");
        links = pick("links");
        exclude = pick("excludeHeuristic");
        include = pick("includeHeuristic");
    } else {
        return err_text("invalid type: expected struct Manifest");
    }
    if (version) {
        // is_number_unsigned turns away -1 and 1.0; the bound turns away 4294967296, which the
        // conversion would cut to 0.
        if (!version->is_number_unsigned() || version->get<std::uint64_t>() > 0xffffffffULL)
            return err_text("invalid type for `version`: expected u32");
        m.version = version->get<std::uint32_t>();
    }
    if (links) {
        if (!links->is_array()) return err_text("invalid type for `links`: expected a sequence");
        for (const auto& e : *links) {
            TRY(ManifestLink l, parse_link(e));
            m.links.push_back(std::move(l));
        }
    }
    if (exclude) {
        TRY(m.exclude_heuristic, string_list(*exclude, "excludeHeuristic"));
    }
    if (include) {
        TRY(m.include_heuristic, string_list(*include, "includeHeuristic"));
    }
    return m;
}

// An unreadable file and a malformed one both give an empty optional, but just the malformed one
// is logged here. A caller that must tell a missing file from a damaged one tests for the file
// first, as append_to_local_manifest does.
std::optional<Manifest> load_manifest(const fs::path& file) {
    auto bytes = read_file_bytes(file, kLinkStateLimit);
    if (!bytes) return std::nullopt;
    auto m = parse_manifest(*bytes);
    if (!m) {
        log::warn(kAssetLinksLog, "shareAssetLinks: malformed manifest at {}: {} — falling back to heuristic-only",
                  file.string(), m.error());
        return std::nullopt;
    }
    return std::move(m).value();
}

// With both manifests present, a local link replaces the main one of the same path as a whole, and
// links come out sorted by path. The pattern lists are not merged: a non-empty local list takes
// the place of the main one, so an empty local list cannot clear it.
Manifest combine_manifests(std::optional<Manifest> main, std::optional<Manifest> local) {
    if (!main && !local) return Manifest{};
    if (!local) return std::move(*main);
    if (!main) return std::move(*local);
    std::map<std::string, ManifestLink> by_path;
    for (auto& l : main->links) by_path[l.path] = l;
    for (auto& l : local->links) by_path[l.path] = l;
    Manifest out;
    out.version = main->version;
    for (auto& [path, link] : by_path) out.links.push_back(std::move(link));
    out.exclude_heuristic = local->exclude_heuristic.empty() ? main->exclude_heuristic : local->exclude_heuristic;
    out.include_heuristic = local->include_heuristic.empty() ? main->include_heuristic : local->include_heuristic;
    return out;
}

bool glob_match(std::string_view pattern, std::string_view path) {
    const auto pat = split_slash(pattern);
    const auto segs = split_slash(path);
    std::vector<signed char> memo((pat.size() + 1) * (segs.size() + 1), -1);
    return match_segments(pat, 0, segs, 0, memo);
}

bool matches_any(const std::vector<std::string>& patterns, std::string_view path) {
    return std::any_of(patterns.begin(), patterns.end(), [&](const std::string& p) { return glob_match(p, path); });
}

// Called with depth 0 for the root, it reads folders down to depth 3: a/b/c/x.db is found,
// a/b/c/d/x.db is not. Links are neither followed nor collected, and an ASSET_DIRS folder is
// passed over even when excludeHeuristic keeps it from being linked.
void scan_asset_files(const fs::path& root, const std::string& rel_dir, int depth, std::vector<std::string>& out) {
    if (depth > 3) return;
    for (const Entry& e : list_dir(rel_dir.empty() ? root : root / rel_dir)) {
        if (!valid_utf8(e.name)) continue;
        if (in_list(e.name, SKIP_DIR_NAMES) || e.name.starts_with(".")) continue;
        const std::string rel = join_rel(rel_dir, e.name);
        if (e.type == Entry::Dir) {
            if (in_list(rel, ASSET_DIRS)) continue;
            scan_asset_files(root, rel, depth + 1, out);
        } else if (e.type == Entry::File) {
            if (has_asset_extension(e.name)) out.push_back(rel);
        }
    }
}

// Reads folders of depth 0 to 6, so hits have at most seven components. Unlike scan_asset_files it
// admits dot names outside SKIP_DIR_NAMES, reports folders and links as well as files, and goes on
// into a folder that matched.
void scan_include_pattern(const fs::path& root, const std::string& rel_dir, int depth, std::string_view pattern,
                          std::vector<std::string>& out) {
    if (depth == 7) return;
    for (const Entry& e : list_dir(rel_dir.empty() ? root : root / rel_dir)) {
        if (!valid_utf8(e.name) || in_list(e.name, SKIP_DIR_NAMES)) continue;
        const std::string rel = join_rel(rel_dir, e.name);
        if (glob_match(pattern, rel)) out.push_back(rel);
        if (e.type == Entry::Dir) scan_include_pattern(root, rel, depth + 1, pattern, out);
    }
}

void apply_asset_links(const fs::path& workspace, const fs::path& worktree) {
    if (!read_bool_pref("shareAssetLinks", true)) return;
    const bool include_secrets = read_bool_pref("shareAssetLinksIncludeSecrets", true);
    const Manifest manifest =
        combine_manifests(load_manifest(workspace / kMainManifest), load_manifest(workspace / kLocalManifest));

    std::map<std::string, PlanEntry> plan;
    // Precedence lives in these two helpers: put overwrites an entry already planned, add keeps
    // it. If "data" was planned as a symlink and a manifest lists it with mode copy, the later put
    // wins and the folder is copied.
    const auto put = [&](PlanEntry e) { plan[e.rel] = e; };
    const auto add = [&](PlanEntry e) { plan.emplace(e.rel, e); };

    for (std::string_view dir : ASSET_DIRS) {
        const std::string rel(dir);
        if (is_dir_followed(workspace / rel) && !entry_exists(worktree / rel) &&
            !matches_any(manifest.exclude_heuristic, rel)) {
            put({rel, true, LinkMode::Symlink});
        }
    }

    std::vector<std::string> found;
    scan_asset_files(workspace, "", 0, found);
    for (const auto& rel : found) {
        if (matches_any(manifest.exclude_heuristic, rel) || entry_exists(worktree / rel)) continue;
        add({rel, false, LinkMode::Symlink});
    }

    if (include_secrets) {
        for (std::string_view name : SECRET_FILE_NAMES) {
            const std::string rel(name);
            if (is_file_followed(workspace / rel) && !entry_exists(worktree / rel))
                add({rel, false, LinkMode::Symlink});
        }
    }

    for (const auto& pattern : manifest.include_heuristic) {
        std::vector<std::string> hits;
        scan_include_pattern(workspace, "", 0, pattern, hits);
        for (const auto& rel : hits) {
            if (matches_any(manifest.exclude_heuristic, rel) || entry_exists(worktree / rel)) continue;
            // The scan returns names without types, and a link to a folder must be handled as a
            // folder, so the type is looked up here.
            add({rel, is_dir_followed(workspace / rel), LinkMode::Symlink});
        }
    }

    // Explicit links come last and are not filtered by excludeHeuristic, so naming a path outranks
    // both the heuristics and the exclusions.
    for (const ManifestLink& link : manifest.links) {
        if (!is_safe_rel_path(link.path)) {
            log::warn(kAssetLinksLog, "shareAssetLinks: rejecting manifest path {} (absolute or traversal)",
                      debug_quoted(link.path));
            continue;
        }
        // An unset kind compares unequal to Secret, so such a link passes whatever the preference
        // says.
        if (link.kind == ManifestKind::Secret && !include_secrets) continue;
        const std::string rel = trim_trailing_slashes(link.path);
        if (rel.empty() || !entry_exists(workspace / rel)) continue;
        // The text check above cannot see a link inside the workspace that leads out of it; this
        // one resolves the path.
        if (!is_within(workspace, workspace / rel)) {
            log::warn(kAssetLinksLog, "shareAssetLinks: rejecting manifest path {} — resolves outside source root",
                      debug_quoted(link.path));
            continue;
        }
        const bool dir = is_dir_followed(workspace / rel) || link.path.ends_with("/");
        if (entry_exists(worktree / rel)) continue;
        put({rel, dir, link.mode});
    }

    TrackedLinks linked;
    for (const auto& [key, entry] : plan) {
        const fs::path source = workspace / entry.rel;
        const fs::path dest = worktree / entry.rel;
        // The map is sorted, so "data" comes before "data/x.db". Once data is linked, x.db is
        // visible through it, and this second test keeps the loop from creating a link inside the
        // workspace's own folder.
        if (entry_exists(dest)) continue;
        const fs::path parent = dest.parent_path();
        // A folder the branch tracks as a link out of the worktree must not receive ours.
        if (!is_within(worktree, parent)) {
            log::warn(kAssetLinksLog, "shareAssetLinks: failed to link {}: destination leads outside the worktree",
                      dest.string());
            continue;
        }
        if (parent != worktree && !entry_exists(parent)) {
            std::error_code ec;
            fs::create_directories(parent, ec);
            if (ec) continue;
        }
        LinkMode used = entry.mode;
        std::error_code err;
        if (entry.dir) {
            err = entry.mode == LinkMode::Copy ? copy_dir(source, dest) : create_junction(source, dest);
        } else if (entry.mode == LinkMode::Copy) {
            err = copy_file_exclusive(source, dest);
        } else {
            auto r = link_file(source, dest);
            if (r) {
                // The mode used is recorded instead of the planned one, because
                // remove_tracked_links decides by it which file type it may delete.
                used = *r;
            } else {
                err = r.error();
            }
        }
        if (err) {
            log::warn(kAssetLinksLog, "shareAssetLinks: failed to link {}: {}", dest.string(), err.message());
            continue;
        }
        log::info(kAssetLinksLog, "shareAssetLinks: linked {} ({}) → {}", dest.string(), link_mode_debug(used),
                  source.string());
        linked[entry.rel] = TrackedLink{entry.rel, used};
    }
    // Added to what the state holds by then, never over a link recorded meanwhile.
    update_worktree_state(worktree, [&](TrackedLinks& state) {
        for (auto& [rel, link] : linked) state[rel] = std::move(link);
    });
}

void remove_tracked_links(const fs::path& worktree) {
    const TrackedLinks state = load_worktree_state(worktree);
    for (const auto& [key, link] : state) {
        const std::string rel = trim_trailing_slashes(key);
        const fs::path target = worktree / rel;
        // The state file is writable by the agent: only safe paths whose entry sits inside
        // the worktree are considered, and only links and regular files are removed.
        if (rel.empty() || !is_safe_rel_path(link.rel_path) || !is_within(worktree, target.parent_path())) {
            log::warn(kAssetLinksLog, "shareAssetLinks: failed to unlink {}: path leaves the worktree",
                      target.string());
            continue;
        }
        struct stat st {};
        bool remove = false;
        if (::lstat(target.c_str(), &st) == 0) {
            // The type on disk must fit the recorded mode: a link that was since replaced by a
            // real file stays, and so does a copied folder, which is not a regular file.
            remove = link.mode == LinkMode::Copy ? S_ISREG(st.st_mode) : S_ISLNK(st.st_mode);
        }
        if (remove && ::unlink(target.c_str()) != 0) {
            log::warn(kAssetLinksLog, "shareAssetLinks: failed to unlink {}: {}", target.string(),
                      std::error_code(errno, std::generic_category()).message());
            continue;
        }
        log::info(kAssetLinksLog, "shareAssetLinks: unlinked {}", target.string());
    }
    const fs::path state_file = worktree_state_path(worktree);
    // Comes after the loop, which needs nothing more from the state, and happens even when an
    // entry could not be unlinked. The folder is resolved first, as it could be a link leading out
    // of the worktree.
    if (is_within(worktree, state_file.parent_path())) ::unlink(state_file.c_str());
}

}  // namespace vorn
