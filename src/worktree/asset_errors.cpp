/*
 * Scans the error text of a failed run with one regular expression per kind of tool and turns what
 * they capture into worktree-relative paths. Such a path is looked up at the same place in the
 * source folder; if it is absent there, its file name is searched for below that folder.
 * match_asset_errors drives this and drops duplicates, while the helpers answer with an empty
 * optional or false when the file system refuses, so one bad path is passed over and the scan goes
 * on.
 */
#include "worktree/asset_errors.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <set>
#include <utility>

#include "base/text.hpp"
#include "todos/regex.hpp"
#include "worktree/asset_links.hpp"
#include "worktree/links.hpp"

namespace vorn {
namespace fs = std::filesystem;

namespace {

struct Pattern {
    const char* label;
    const char* expression;
};

// Group 1 of every expression holds the path, which match_asset_errors relies on. Order matters: a
// path caught by two expressions is reported with the label of the earlier one. The array size is
// repeated in compiled_patterns, so the two must grow together.
constexpr std::array<Pattern, 6> kPatterns = {{
    {"node", R"RE((?i)ENOENT:\s*no such file or directory,\s*(?:open|access|stat|lstat|scandir)\s+'([^']+)')RE"},
    {"python", R"RE((?i)FileNotFoundError:\s*\[Errno 2\]\s*No such file or directory:\s*'([^']+)')RE"},
    {"rust", R"RE((?i)os error 2[^"]*"([^"]+)")RE"},
    {"go", R"RE((?i)open\s+([^:\s]+):\s*no such file or directory)RE"},
    {"sqlite", R"RE((?i)unable to open database file:?\s*([^\s]+))RE"},
    {"posix", R"RE((?i)cannot\s+(?:open|access|stat|read)\s+'?([^'\s:]+)'?:\s*No such file or directory)RE"},
}};

// Built once per process, on first use.
const std::array<std::unique_ptr<Pcre>, 6>& compiled_patterns() {
    // C++ makes the initialisation of a local static thread-safe, so concurrent first calls still
    // compile once.
    static const std::array<std::unique_ptr<Pcre>, 6> compiled = [] {
        std::array<std::unique_ptr<Pcre>, 6> out;
        for (std::size_t i = 0; i < kPatterns.size(); ++i) out[i] = std::make_unique<Pcre>(kPatterns[i].expression);
        return out;
    }();
    return compiled;
}

// The sqlite expression captures everything up to white space, quotes included; left on, they
// would become part of the path.
std::string_view strip_quotes(std::string_view s) {
    auto quote = [](char c) { return c == '"' || c == '\''; };
    while (!s.empty() && quote(s.front())) s.remove_prefix(1);
    while (!s.empty() && quote(s.back())) s.remove_suffix(1);
    return s;
}

std::string forward_slashes(std::string s) {
    std::replace(s.begin(), s.end(), '\\', '/');
    return s;
}

// The path below the worktree for an absolute path inside it; none when either side cannot
// be resolved or it lies elsewhere.
std::optional<std::string> below_worktree(const fs::path& worktree, const fs::path& absolute) {
    std::error_code ec;
    const fs::path root = fs::canonical(worktree, ec);
    if (ec) return std::nullopt;
    const fs::path target = fs::canonical(absolute, ec);
    if (ec) return std::nullopt;
    // Comparing component by component keeps /w/app2 from counting as inside /w/app, which a plain
    // string prefix test would accept.
    auto r = root.begin();
    auto t = target.begin();
    for (; r != root.end(); ++r, ++t) {
        if (t == target.end() || *r != *t) return std::nullopt;
    }
    fs::path rel;
    for (; t != target.end(); ++t) rel /= *t;
    return rel.generic_string();
}

bool exists_followed(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

bool skipped_dir_name(std::string_view name) {
    return std::find(SKIP_DIR_NAMES.begin(), SKIP_DIR_NAMES.end(), name) != SKIP_DIR_NAMES.end();
}

}  // namespace

Json missing_file_hit_json(const MissingFileHit& hit) {
    Json o = Json::object();
    o["rel_path"] = hit.rel_path;
    o["source_rel"] = hit.source_rel;
    o["source_abs"] = hit.source_abs;
    o["from_pattern"] = hit.from_pattern;
    o["is_dir"] = hit.is_dir;
    return o;
}

std::optional<std::string> find_by_file_name(const fs::path& root, std::string_view name) {
    constexpr int kMaxDepth = 6;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    // The folder pushed last is read next, so among several matches the one returned depends on
    // directory order, not on depth.
    std::vector<std::pair<fs::path, int>> stack{{root, 0}};
    while (!stack.empty()) {
        auto [folder, depth] = std::move(stack.back());
        stack.pop_back();
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        // The root has depth 0 and folders of depth 6 are still read, so a match can lie seven
        // components down.
        if (depth > kMaxDepth) continue;
        std::error_code ec;
        fs::directory_iterator it(folder, ec);
        if (ec) continue;
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            const std::string entry_name = it->path().filename().string();
            if (!utf8_valid(entry_name) || skipped_dir_name(entry_name)) continue;
            if (entry_name == name) {
                const fs::path rel = it->path().lexically_relative(root);
                if (rel.empty()) return std::nullopt;
                return rel.generic_string();
            }
            std::error_code sec;
            // symlink_status does not follow links, so linked folders are not entered and a link
            // cycle cannot trap the search.
            if (it->symlink_status(sec).type() == fs::file_type::directory) stack.emplace_back(it->path(), depth + 1);
        }
    }
    return std::nullopt;
}

std::vector<MissingFileHit> match_asset_errors(std::string_view error_output, const fs::path& worktree,
                                               const fs::path& source) {
    std::vector<MissingFileHit> hits;
    std::set<std::string> seen;
    // Match offsets refer to this converted text, whose length can differ from error_output, so
    // captures are cut from it.
    const std::string subject = utf8_lossy(error_output);
    const auto& patterns = compiled_patterns();
    for (std::size_t p = 0; p < kPatterns.size(); ++p) {
        std::size_t offset = 0;
        while (offset <= subject.size()) {
            const int rc = pcre_match(*patterns[p], subject, offset, true);
            if (rc < 0) break;
            const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(thread_match_data());
            const std::size_t match_end = ov[1];
            // An empty match would leave the offset where it was and loop forever, hence the extra
            // step of one.
            offset = match_end > ov[0] ? match_end : match_end + 1;
            if (rc < 2 || ov[2] == PCRE2_UNSET) continue;
            const std::string_view captured = strip_quotes(std::string_view(subject).substr(ov[2], ov[3] - ov[2]));

            std::string rel;
            if (!captured.empty() && captured.front() == '/') {
                auto below = below_worktree(worktree, fs::path(std::string(captured)));
                if (!below) continue;
                rel = forward_slashes(std::move(*below));
            } else {
                rel = forward_slashes(std::string(captured));
            }
            if (!is_safe_rel_path(rel)) continue;
            // Recorded before the lookups, so a path repeated in the output costs at most one
            // search of the source, even when nothing is found.
            if (!seen.insert(rel).second) continue;

            const fs::path at_source = source / rel;
            if (exists_followed(at_source)) {
                if (exists_followed(worktree / rel)) continue;
                hits.push_back({rel, rel, at_source.string(), kPatterns[p].label, is_dir_followed(at_source)});
                continue;
            }
            // If data/a.csv is absent at the source but samples/a.csv exists, the hit has rel_path
            // data/a.csv and source_rel samples/a.csv. A path ending in a slash has an empty file
            // name and is dropped.
            const fs::path last = fs::path(rel).filename();
            if (last.empty()) continue;
            auto found = find_by_file_name(source, last.string());
            if (!found) continue;
            const fs::path found_abs = source / *found;
            hits.push_back({rel, *found, found_abs.string(), kPatterns[p].label, is_dir_followed(found_abs)});
        }
    }
    return hits;
}

}  // namespace vorn
