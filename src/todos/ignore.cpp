/*
 * Walks a folder tree and hands each file that the ignore rules leave visible to a callback, which
 * can stop the walk. Ignore files are parsed into numbered patterns and sorted into lookup tables,
 * so that a path is tested against few candidates; a wildcard matcher settles what plain
 * comparisons cannot. The walker keeps a stack of rule sets that grows on entering a folder and
 * shrinks on leaving it, with nearer folders outranking farther ones. Each repository adds its own
 * exclude file, the user's excludes file and the tracked files that stay listed although a pattern
 * matches them.
 */
#include "todos/ignore.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <sstream>

#include "base/folders.hpp"
#include "base/text.hpp"
#include "git_ops/git.hpp"
#include "platform/bounded_read.hpp"
#include "platform/process.hpp"

namespace vorn {
namespace fs = std::filesystem;

// --- wildcard matching ------------------------------------------------------------------

namespace {

// `kNoMatch` lets an enclosing star try its next position. `kAbortAll` ends the whole attempt,
// because the text ran out or the pattern is malformed. `kAbortToStarStar` means a single star met
// a "/", so only a star that may cross folders can go on.
enum { kMatch = 0, kNoMatch = 1, kAbortAll = -1, kAbortToStarStar = -2 };
using uchar = unsigned char;

// Takes an unsigned character because the `<cctype>` functions are undefined for negative values
// other than `EOF`.
bool in_class(std::string_view name, uchar c) {
    if (name == "alnum") return std::isalnum(c);
    if (name == "alpha") return std::isalpha(c);
    if (name == "blank") return c == ' ' || c == '\t';
    if (name == "cntrl") return std::iscntrl(c);
    if (name == "digit") return std::isdigit(c);
    if (name == "graph") return std::isgraph(c);
    if (name == "lower") return std::islower(c);
    if (name == "print") return std::isprint(c);
    if (name == "punct") return std::ispunct(c);
    if (name == "space") return std::isspace(c);
    if (name == "upper") return std::isupper(c);
    if (name == "xdigit") return std::isxdigit(c);
    return false;
}

// Tells an unknown class name, which spoils the whole pattern, from a known class that merely
// lacks the character.
bool known_class(std::string_view name) {
    static constexpr std::string_view kNames[] = {"alnum", "alpha", "blank", "cntrl", "digit", "graph",
                                                  "lower", "print", "punct", "space", "upper", "xdigit"};
    for (auto n : kNames)
        if (n == name) return true;
    return false;
}

// Both strings are NUL-terminated.
int dowild(const uchar* p, const uchar* text, bool pathname, const uchar* pat_start) {
    uchar p_ch;
    // Pattern and text advance in step. Only a star recurses, trying the rest of the pattern at
    // successive places in the text.
    for (; (p_ch = *p) != '\0'; text++, p++) {
        uchar t_ch = *text;
        // The pattern still asks for a character. A star is let through because it may match
        // nothing.
        if (t_ch == '\0' && p_ch != '*') return kAbortAll;
        switch (p_ch) {
            case '\\':
                // The next character stands for itself. After a final backslash this reads the
                // terminator, which cannot equal `t_ch`, so the function returns before the loop
                // step could run past the end.
                p_ch = *++p;
                if (t_ch != p_ch) return kNoMatch;
                continue;
            default:
                if (t_ch != p_ch) return kNoMatch;
                continue;
            case '?':
                if (pathname && t_ch == '/') return kNoMatch;
                continue;
            case '*': {
                bool match_slash;
                if (*++p == '*') {
                    // `p` is on the second star, so this is the character before the first one, or
                    // a place before the pattern when the stars open it.
                    const uchar* prev_p = p - 2;
                    while (*++p == '*') {
                    }
                    if (!pathname) {
                        match_slash = true;
                    } else if ((prev_p < pat_start || *prev_p == '/') &&
                               (*p == '\0' || *p == '/' || (p[0] == '\\' && p[1] == '/'))) {
                        // "**/" also matches no folder at all.
                        if (p[0] == '/' && dowild(p + 1, text, pathname, pat_start) == kMatch) return kMatch;
                        match_slash = true;
                    } else {
                        match_slash = false;
                    }
                } else {
                    match_slash = !pathname;
                }
                if (*p == '\0') {
                    if (!match_slash && std::strchr(reinterpret_cast<const char*>(text), '/')) return kNoMatch;
                    return kMatch;
                }
                // A single star before "/" can only end at the next slash, so the text jumps there
                // without trying the places between.
                if (!match_slash && *p == '/') {
                    const char* slash = std::strchr(reinterpret_cast<const char*>(text), '/');
                    if (!slash) return kNoMatch;
                    text = reinterpret_cast<const uchar*>(slash);
                    break;  // the loop step matches the two slashes
                }
                // The remaining pattern is not empty and does not begin with a star, so it cannot
                // match empty text; reaching the end therefore aborts.
                for (;;) {
                    if (t_ch == '\0') break;
                    const int m = dowild(p, text, pathname, pat_start);
                    if (m != kNoMatch) {
                        // A star that crosses folders ignores `kAbortToStarStar` and moves on;
                        // every other abort or a match is final.
                        if (!match_slash || m != kAbortToStarStar) return m;
                    } else if (!match_slash && t_ch == '/') {
                        return kAbortToStarStar;
                    }
                    t_ch = *++text;
                }
                return kAbortAll;
            }
            case '[': {
                p_ch = *++p;
                // `^` and `!` both negate the set.
                if (p_ch == '^') p_ch = '!';
                const bool negated = p_ch == '!';
                if (negated) p_ch = *++p;
                uchar prev_ch = 0;
                bool matched = false;
                // The test for "]" comes after the first member, so `[]a]` holds "]" and "a". A
                // set that is never closed aborts the match.
                do {
                    if (!p_ch) return kAbortAll;
                    if (p_ch == '\\') {
                        p_ch = *++p;
                        if (!p_ch) return kAbortAll;
                        if (t_ch == p_ch) matched = true;
                    } else if (p_ch == '-' && prev_ch && p[1] && p[1] != ']') {
                        p_ch = *++p;
                        if (p_ch == '\\') {
                            p_ch = *++p;
                            if (!p_ch) return kAbortAll;
                        }
                        // In `[a-c]`, `prev_ch` is "a" and `p_ch` is "c". A dash that comes first
                        // or last in the set has no such pair and stands for itself.
                        if (t_ch <= p_ch && t_ch >= prev_ch) matched = true;
                        p_ch = 0;  // a range cannot start a further range
                    } else if (p_ch == '[' && p[1] == ':') {
                        const uchar* s = p += 2;
                        while ((p_ch = *p) && p_ch != ']') ++p;
                        if (!p_ch) return kAbortAll;
                        // For `[:alpha:]`, `s` is at the first "a" and `p` at the closing "]", 6
                        // characters on; without the colon the name has 5. For `[:]` the result is
                        // -1, so it is no class.
                        const std::ptrdiff_t len = p - s - 1;
                        if (len < 0 || p[-1] != ':') {
                            // No ":]": an ordinary "[" in the set.
                            p = s - 2;
                            p_ch = '[';
                            if (t_ch == p_ch) matched = true;
                        } else {
                            const std::string_view cls(reinterpret_cast<const char*>(s), static_cast<std::size_t>(len));
                            if (!known_class(cls)) return kAbortAll;
                            if (in_class(cls, t_ch)) matched = true;
                            p_ch = 0;
                        }
                    } else if (t_ch == p_ch) {
                        matched = true;
                    }
                    prev_ch = p_ch;
                    p_ch = *++p;
                } while (p_ch != ']');
                // With `pathname`, even a negated set such as `[!a]` does not match "/".
                if (matched == negated || (pathname && t_ch == '/')) return kNoMatch;
                continue;
            }
        }
    }
    // Left-over text is a plain mismatch, not an abort: for `*b` on `bab` the star first stops at
    // the leading "b", fails here, and succeeds at the last one.
    return *text ? kNoMatch : kMatch;
}

}  // namespace

bool wildmatch(std::string_view pattern, std::string_view text, bool pathname) {
    // The views need not end in a NUL, so both are copied into strings that do.
    const std::string p(pattern), t(text);
    const auto* pp = reinterpret_cast<const uchar*>(p.c_str());
    return dowild(pp, reinterpret_cast<const uchar*>(t.c_str()), pathname, pp) == kMatch;
}

// --- ignore files ---------------------------------------------------------------------

IgnoreRules IgnoreRules::parse(std::string_view text) {
    // Patterns keep the order of their lines, and a pattern's position is its rank: `match` lets
    // the highest number decide.
    IgnoreRules rules;
    text = strip_utf8_bom(text);  // as git reads its ignore files
    std::size_t pos = 0;
    // `<=` lets a last line without a line break through; after a closing break it yields one
    // empty line, which is skipped.
    while (pos <= text.size()) {
        std::size_t nl = text.find('\n', pos);
        if (nl == std::string_view::npos) nl = text.size();
        std::string line(text.substr(pos, nl - pos));
        pos = nl + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        // Trailing blanks go unless escaped with a backslash.
        std::size_t end = line.size();
        while (end > 0 && line[end - 1] == ' ') {
            std::size_t bs = 0;
            for (std::size_t k = end - 1; k > 0 && line[k - 1] == '\\'; --k) ++bs;
            if (bs % 2 == 1) break;
            --end;
        }
        line.resize(end);
        Pattern pat;
        // Marks are taken off from the outside in, so `!build/` becomes the name `build` with both
        // flags set.
        if (!line.empty() && line[0] == '!') {
            pat.negated = true;
            line.erase(0, 1);
        }
        if (!line.empty() && line.back() == '/') {
            pat.dir_only = true;
            line.pop_back();
        }
        if (line.empty()) continue;
        // Decided after the closing slash is gone but before the leading one is removed: `build/`
        // is tested against names at any depth, `/build` only against the path from the rules'
        // folder.
        pat.basename = line.find('/') == std::string::npos;
        if (line[0] == '/') line.erase(0, 1);
        // A line of slashes alone can be empty by now and names nothing.
        if (line.empty()) continue;
        pat.glob = std::move(line);
        rules.patterns_.push_back(std::move(pat));
    }
    // The tables store positions in `patterns_`, so they are built once the list is complete.
    rules.compile();
    return rules;
}

namespace {

// The backslash counts as special because the text of an escaped pattern differs from what it
// matches, which rules out plain comparison.
constexpr std::string_view kSpecial = "*?[\\";

bool has_wildcard(std::string_view g) { return g.find_first_of(kSpecial) != std::string_view::npos; }

// What follows the last "." of a name, or nothing when there is no ".".
std::optional<std::string_view> extension_of(std::string_view name) {
    // `a.tar.gz` gives `gz`, `.profile` gives `profile`, and `a.` gives an empty text, which is
    // still an extension.
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return std::nullopt;
    return name.substr(dot + 1);
}

// The text every match starts with: all before the first special character.
std::string_view leading_literal(std::string_view g) {
    return g.substr(0, std::min(g.find_first_of(kSpecial), g.size()));
}

// The text every match ends with: all after the last character that may belong to a
// wildcard or a class (an escaped character is itself, so it may stay in the tail).
std::string_view trailing_literal(std::string_view g) {
    // "]" is included so that `*.[ch]` has an empty tail instead of one that begins inside the
    // set.
    const std::size_t at = g.find_last_of("*?[]\\");
    return at == std::string_view::npos ? g : g.substr(at + 1);
}

// A folder or name of the pattern without wildcards. Outside "**", wildcards never match
// "/", and "**" only spans whole folders, so a match has this exact component too.
std::optional<std::string_view> literal_component(std::string_view g) {
    std::size_t start = 0;
    while (start <= g.size()) {
        std::size_t slash = g.find('/', start);
        if (slash == std::string_view::npos) slash = g.size();
        const std::string_view part = g.substr(start, slash - start);
        if (!part.empty() && !has_wildcard(part)) return part;
        start = slash + 1;
    }
    return std::nullopt;
}

}  // namespace

// `lengths` stays sorted and free of duplicates, so a lookup needs one probe for each distinct
// length instead of one for each pattern.
void IgnoreRules::PrefixIndex::add(std::string key, std::uint32_t i) {
    const auto at = std::lower_bound(lengths.begin(), lengths.end(), key.size());
    if (at == lengths.end() || *at != key.size()) lengths.insert(at, key.size());
    map[std::move(key)].push_back(i);
}

// Puts each pattern into exactly one table, under a text that any match must contain. A table only
// proposes candidates; `matches` still decides. Numbers are added in rising order, which `match`
// relies on when it reads the lists from the back.
void IgnoreRules::compile() {
    for (std::uint32_t i = 0; i < patterns_.size(); ++i) {
        Pattern& p = patterns_[i];
        const std::string_view g = p.glob;
        if (!has_wildcard(g)) {
            p.kind = Kind::Literal;
            // Without special characters the whole name or path is the key, so one hash lookup
            // finds the pattern.
            p.fixed = p.glob;
            (p.basename ? by_name_ : by_path_)[p.fixed].push_back(i);
            continue;
        }
        // In a name (no "/"), "*" matches any run of characters, so "*tail" is a suffix test
        // and "head*" a prefix test.
        if (p.basename && g.size() > 1 && g.front() == '*' && !has_wildcard(g.substr(1))) {
            // `*.log` gets the tail `.log`; having no leading text, it ends up below in the table
            // for the extension `log`. A lone `*` fails the size test and is left to the wildcard
            // matcher.
            p.kind = Kind::Suffix;
            p.fixed = p.glob.substr(1);
        } else if (p.basename && g.size() > 1 && g.back() == '*' && !has_wildcard(g.substr(0, g.size() - 1))) {
            p.kind = Kind::Prefix;
            // `tmp*` gets the head `tmp`, which is also its key in the prefix table.
            p.fixed = p.glob.substr(0, g.size() - 1);
        }
        if (const std::string_view head = leading_literal(g); !head.empty()) {
            (p.basename ? by_name_prefix_ : by_path_prefix_).add(std::string(head), i);
            continue;
        }
        // Only patterns for whole paths are looked up by folder name; a name pattern has no
        // components.
        if (!p.basename) {
            if (const auto part = literal_component(g)) {
                by_component_[std::string(*part)].push_back(i);
                continue;
            }
        }
        const std::string_view tail = trailing_literal(g);
        // A tail without "/" lies wholly in the last component, so its last dot is also the last
        // dot of any name that matches.
        if (tail.find('/') == std::string_view::npos) {
            if (const auto ext = extension_of(tail)) {
                by_extension_[std::string(*ext)].push_back(i);
                continue;
            }
        }
        // Nothing fixed to look up, as with `*~`, so these are considered for every path.
        others_.push_back(i);
    }
}

// The path being matched, with a NUL-terminated copy made only when a wildcard pattern is
// tried (the wildcard matcher reads C strings).
struct IgnoreRules::Subject {
    // `base` has to be a view into the end of `rel`, because `terminate` works out its place by
    // subtracting the pointers.
    std::string_view rel, base;
    const char* rel_z = nullptr;
    const char* base_z = nullptr;

    void terminate() {
        // One buffer per thread is reused to spare an allocation per path. The pointers hold until
        // the next `terminate` on that thread.
        thread_local std::string copy;
        copy.assign(rel);
        rel_z = copy.c_str();
        // For `src/a.c` the name starts at offset 4; being the end of the path, it shares the
        // terminator.
        base_z = rel_z + (base.data() - rel.data());
    }
};

bool IgnoreRules::matches(const Pattern& p, Subject& s) const {
    // A name pattern sees only the last component, any other pattern the whole relative path.
    const std::string_view text = p.basename ? s.base : s.rel;
    switch (p.kind) {
        case Kind::Literal: return text == p.fixed;
        case Kind::Suffix: return text.ends_with(p.fixed);
        case Kind::Prefix: return text.starts_with(p.fixed);
        case Kind::Glob: break;
    }
    // Done at most once per subject, however many wildcard patterns are tried.
    if (!s.rel_z) s.terminate();
    const auto* pat = reinterpret_cast<const uchar*>(p.glob.c_str());
    const auto* z = reinterpret_cast<const uchar*>(p.basename ? s.base_z : s.rel_z);
    return dowild(pat, z, true, pat) == kMatch;
}

// Expects a path relative to the rules' folder, without a closing slash. `None` means that no
// pattern spoke and lower-ranked rules may decide; `Keep` and `Ignore` are both final answers.
IgnoreRules::Verdict IgnoreRules::match(std::string_view rel, bool is_dir) const {
    const std::size_t slash = rel.rfind('/');
    Subject s{rel, slash == std::string_view::npos ? rel : rel.substr(slash + 1)};
    // The last matching pattern decides: find the highest-numbered one among the candidates.
    std::int64_t best = -1;
    const auto consider = [&](const std::vector<std::uint32_t>& list) {
        // Lists rise, so reading from the back can stop at the first number not above `best`. With
        // `*.log` as 0 and `!keep.log` as 1, the path `keep.log` finds 1 by name; the extension
        // list holding 0 is then left at once, and the verdict is `Keep`.
        for (auto it = list.rbegin(); it != list.rend() && static_cast<std::int64_t>(*it) > best; ++it) {
            const Pattern& p = patterns_[*it];
            // A pattern such as `build/` passes over a plain file named `build`.
            if (p.dir_only && !is_dir) continue;
            if (!matches(p, s)) continue;
            best = *it;
            return;
        }
    };
    const auto probe = [&](const Index& index, std::string_view key) {
        if (index.empty()) return;
        if (auto it = index.find(key); it != index.end()) consider(it->second);
    };
    const auto probe_prefixes = [&](const PrefixIndex& index, std::string_view text) {
        for (const std::size_t len : index.lengths) {
            // Lengths rise, so the remaining ones do not fit either.
            if (len > text.size()) break;
            probe(index.map, text.substr(0, len));
        }
    };
    probe(by_name_, s.base);
    probe(by_path_, rel);
    if (!by_extension_.empty()) {
        // A name without a dot cannot match a pattern filed by extension, because that pattern's
        // fixed tail contains one.
        if (auto ext = extension_of(s.base)) probe(by_extension_, *ext);
    }
    probe_prefixes(by_name_prefix_, s.base);
    probe_prefixes(by_path_prefix_, rel);
    if (!by_component_.empty()) {
        // For `a/b/c` this looks up `a`, `b` and `c` in turn.
        for (std::size_t start = 0; start < rel.size();) {
            std::size_t end = rel.find('/', start);
            if (end == std::string_view::npos) end = rel.size();
            probe(by_component_, rel.substr(start, end - start));
            start = end + 1;
        }
    }
    consider(others_);
    if (best < 0) return Verdict::None;
    // The winner's sign settles it, whatever the patterns before it said.
    return patterns_[static_cast<std::size_t>(best)].negated ? Verdict::Keep : Verdict::Ignore;
}

// --- git locations --------------------------------------------------------------------

namespace {

bool exists_no_follow(const fs::path& p) {
    struct stat st {};
    // `lstat` looks at the entry itself, so a link counts even when its target is gone.
    return ::lstat(p.c_str(), &st) == 0;
}

// Ignore files, git's small pointer files and configuration: a file past this limit, or a
// device or FIFO in its place, is not read.
std::optional<std::string> slurp(const fs::path& p) {
    // The limit is 4 × 1048576 = 4194304 bytes. Any failure becomes an empty answer, so callers
    // treat an unreadable file like a missing one.
    auto bytes = read_file_bounded(p, BoundedRead{4ull << 20, true});
    if (!bytes) return std::nullopt;
    return std::move(bytes).value();
}

std::string trim_ascii(std::string s) {
    const auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    const auto e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

std::string lower_ascii(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

fs::path expand_home(const std::string& v) {
    // Only a leading `~/` is replaced; without a home folder the text stays as written.
    if (v.starts_with("~/")) {
        if (auto h = home_dir()) return *h / v.substr(2);
    }
    return fs::path(v);
}

// core.excludesFile of one config file, when it sets it.
std::optional<std::string> config_excludes(const fs::path& file) {
    const auto text = slurp(file);
    if (!text) return std::nullopt;
    // Overwritten by each further assignment, so the last one in the file wins.
    std::optional<std::string> found;
    bool in_core = false;
    std::istringstream in(*text);
    std::string line;
    while (std::getline(in, line)) {
        line = trim_ascii(line);
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        if (line[0] == '[') {
            const auto close = line.find(']');
            // For `[core]` the bracket closes at 5, which leaves the 4 characters between. Without
            // a closing bracket the name is empty, and so not `core`.
            std::string sect = lower_ascii(trim_ascii(line.substr(1, close == std::string::npos ? 0 : close - 1)));
            in_core = sect == "core";
            // A setting may follow the heading on the same line, as in `[core] excludesFile = x`,
            // so the rest is read on.
            if (close != std::string::npos) line = trim_ascii(line.substr(close + 1));
            else continue;
            if (line.empty()) continue;
        }
        if (!in_core) continue;
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        // Section and key are compared in lower case, since git ignores their case; the value
        // keeps its spelling.
        if (lower_ascii(trim_ascii(line.substr(0, eq))) != "excludesfile") continue;
        std::string value = trim_ascii(line.substr(eq + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        found = value;
    }
    return found;
}

fs::path xdg_config_home() {
    // An empty or relative value is passed over in favour of the home folder. Without a home
    // folder the answer is an empty path, which callers test for.
    if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x && fs::path(x).is_absolute()) return fs::path(x);
    if (auto h = home_dir()) return *h / ".config";
    return {};
}

// The repository's git folder (where info/exclude and config live) for a work tree root.
std::optional<fs::path> git_common_dir(const fs::path& work_root) {
    const fs::path dotgit = work_root / ".git";
    struct stat st {};
    if (::stat(dotgit.c_str(), &st) != 0) return std::nullopt;
    fs::path gitdir = dotgit;
    // In linked work trees and submodules `.git` is a small file such as `gitdir:
    // ../r/.git/worktrees/w`; a relative target counts from the work tree.
    if (!S_ISDIR(st.st_mode)) {
        const auto text = slurp(dotgit);
        if (!text || !text->starts_with("gitdir:")) return std::nullopt;
        fs::path target = trim_ascii(text->substr(7));
        gitdir = target.is_absolute() ? target : work_root / target;
    }
    // A linked work tree's own folder names the shared one here: `../..` from
    // `/r/.git/worktrees/w` leads to `/r/.git`.
    if (const auto common = slurp(gitdir / "commondir")) {
        fs::path c = trim_ascii(*common);
        return c.is_absolute() ? c : gitdir / c;
    }
    return gitdir;
}

// Tracked files that an ignore pattern matches, relative to the repository root, in byte
// order. git never counts a tracked file as ignored; git itself names them (usually none),
// so the walk needs no copy of the whole index.
std::shared_ptr<std::vector<std::string>> tracked_but_ignored(const fs::path& work_root) {
    // A folder marked only by `.jj` ends here, without starting git.
    if (!exists_no_follow(work_root / ".git")) return nullptr;
    // `-z` separates the names with NUL bytes and leaves them unquoted, so unusual characters
    // arrive as they are.
    GitArgs args = {"ls-files", "-z", "--cached", "--ignored", "--exclude-standard"};
    ProcessSpec spec = git_process(work_root, std::move(args));
    spec.time_limit = std::chrono::seconds(60);
    auto r = run_process(spec);
    // A failed or overlong run counts as no tracked files, and the walk goes on with the ignore
    // rules alone.
    if (!r.ok() || r->exit_code != 0 || r->out.empty()) return nullptr;
    auto out = std::make_shared<std::vector<std::string>>();
    std::size_t pos = 0;
    while (pos < r->out.size()) {
        std::size_t end = r->out.find('\0', pos);
        if (end == std::string::npos) end = r->out.size();
        if (end > pos) out->emplace_back(r->out, pos, end - pos);
        pos = end + 1;
    }
    // `Walker::tracked` searches this list by halves, which needs exactly this order.
    std::sort(out->begin(), out->end());
    return out->empty() ? nullptr : out;
}

// `prefix` and `base` turn a path of the walk into one of the repository, from opposite sides.
// Walking `/r/src` in repository `/r`, the prefix `src/` makes `a.c` into `src/a.c`. For a
// repository nested at `lib/`, `base` is 4 and cuts `lib/x.c` down to `x.c`.
struct Repo {
    std::shared_ptr<IgnoreRules> exclude;               // info/exclude
    std::shared_ptr<IgnoreRules> global;                // the user's excludes file
    std::shared_ptr<std::vector<std::string>> tracked;  // tracked files ignore patterns match
    std::string prefix;                                 // from the repository root down to the walk's root
    std::size_t base = 0;                               // length of the repository root relative to the walk's root
};

std::shared_ptr<IgnoreRules> load_rules(const fs::path& p) {
    const auto text = slurp(p);
    if (!text) return nullptr;
    auto r = std::make_shared<IgnoreRules>(IgnoreRules::parse(*text));
    // Empty rule sets are dropped as well, so the walker's stack holds no entry that could never
    // decide.
    return r->empty() ? nullptr : r;
}

// Runs git and reads several files, so it is called once per repository met, not per folder.
Repo load_repo(const fs::path& work_root) {
    Repo r;
    const auto common = git_common_dir(work_root);
    if (common) r.exclude = load_rules(*common / "info" / "exclude");
    if (auto g = global_excludes_file(common)) r.global = load_rules(*g);
    r.tracked = tracked_but_ignored(work_root);
    return r;
}

// One ignore file on the walker's stack. Files above the root lengthen the path with `prefix`,
// files found during the walk shorten it by `strip`.
struct Matcher {
    std::shared_ptr<IgnoreRules> rules;
    std::string prefix;     // path from the rules' folder down to the root (ancestors only)
    std::size_t strip = 0;  // length of the rules' folder relative to the root
    int repo = -1;          // -1: an .ignore file, which applies in and out of repositories
};

// Serves one walk. `matchers_` is a stack ordered from lowest to highest rank. `repos_` only
// grows, and is referred to by index because growing may move its elements.
class Walker {
public:
    Walker(const std::vector<std::string>& skipped, const std::function<bool(const WalkEntry&)>& cb)
        : skipped_(skipped), cb_(cb) {}

    void run(const fs::path& root) {
        // The steps below climb by the path's text, so it has to be absolute and free of `..`
        // first.
        const fs::path abs = fs::absolute(root).lexically_normal();
        // Ignore files of the folders above the root, and the repository the root is in.
        std::vector<fs::path> ancestors;
        for (fs::path p = abs.parent_path(); !p.empty(); p = p.parent_path()) {
            ancestors.push_back(p);
            // The parent of `/` is `/` itself; without this test the loop would not end.
            if (p == p.parent_path()) break;
        }
        std::optional<fs::path> repo_root;
        // The nearest repository wins: the root itself, then the folders above from the inside
        // out.
        if (exists_no_follow(abs / ".git") || exists_no_follow(abs / ".jj")) {
            repo_root = abs;
        } else {
            for (const auto& a : ancestors) {
                if (exists_no_follow(a / ".git") || exists_no_follow(a / ".jj")) {
                    repo_root = a;
                    break;
                }
            }
        }
        int repo = -1;
        if (repo_root) {
            repos_.push_back(load_repo(*repo_root));
            if (*repo_root != abs) repos_.back().prefix = abs.lexically_relative(*repo_root).generic_string() + "/";
            repo = 0;
        }
        // Farthest folder first, so that nearer rules land later on the stack and are asked
        // earlier.
        for (auto it = ancestors.rbegin(); it != ancestors.rend(); ++it) {
            std::string prefix = abs.lexically_relative(*it).generic_string() + "/";
            // All ancestors lie on one line to the root, so comparing lengths is enough to tell
            // whether a folder is at or below the repository root. `.gitignore` files above it do
            // not count, `.ignore` files do.
            const bool inside_repo = repo_root && (it->native().size() >= repo_root->native().size());
            if (inside_repo) {
                if (auto r = load_rules(*it / ".gitignore")) matchers_.push_back({r, prefix, 0, repo});
            }
            if (auto r = load_rules(*it / ".ignore")) matchers_.push_back({r, prefix, 0, -1});
        }
        std::string path = abs.string();
        std::string rel;
        walk(path, rel, repo, true, false);
    }

private:
    struct Ent {
        std::string name;
        unsigned char type;
    };

    bool ignored(std::string_view rel, bool is_dir, int repo) {
        std::string buf;
        // From the highest rank down; the first set with a verdict ends the search, so a `Keep`
        // from a nearer folder overrides an `Ignore` from farther up.
        for (auto it = matchers_.rbegin(); it != matchers_.rend(); ++it) {
            // Rules from another repository's `.gitignore` are skipped, which keeps the outer ones
            // from reaching into a nested repository.
            if (it->repo != -1 && it->repo != repo) continue;
            std::string_view r = rel.substr(it->strip);
            if (!it->prefix.empty()) {
                buf.assign(it->prefix);
                buf.append(r);
                r = buf;
            }
            const auto v = it->rules->match(r, is_dir);
            if (v != IgnoreRules::Verdict::None) return v == IgnoreRules::Verdict::Ignore;
        }
        // Asked only when no ignore file has spoken: the repository's exclude file first, then the
        // user's.
        if (repo >= 0) {
            const Repo& rp = repos_[static_cast<std::size_t>(repo)];
            for (const auto* rules : {rp.exclude.get(), rp.global.get()}) {
                if (!rules) continue;
                // Relative to the repository root.
                std::string_view r = rel.substr(rp.base);
                if (!rp.prefix.empty()) {
                    buf.assign(rp.prefix);
                    buf.append(r);
                    r = buf;
                }
                const auto v = rules->match(r, is_dir);
                if (v != IgnoreRules::Verdict::None) return v == IgnoreRules::Verdict::Ignore;
            }
        }
        return false;
    }

    // A tracked file (is_dir false), or a folder holding one, among those ignore patterns
    // match: git lists it all the same.
    bool tracked(std::string_view rel, bool is_dir, int repo) const {
        if (repo < 0) return false;
        const Repo& rp = repos_[static_cast<std::size_t>(repo)];
        if (!rp.tracked) return false;
        std::string key = rp.prefix;
        key.append(rel.substr(rp.base));
        const auto& list = *rp.tracked;
        if (!is_dir) return std::binary_search(list.begin(), list.end(), key);
        // The slash keeps similar names apart: `lib-old/a` sorts before `lib/`, and a search for
        // bare `lib` could stop there. With the slash, the first entry not below the key shows
        // whether anything lies in the folder.
        key.push_back('/');
        const auto it = std::lower_bound(list.begin(), list.end(), key);
        return it != list.end() && it->starts_with(key);
    }

    // Returns false when the callback stopped the walk. Below an ignored folder that holds
    // tracked files (`tracked_only`), only those files and the folders leading to them count.
    bool walk(std::string& path, std::string& rel, int repo, bool is_root, bool tracked_only) {
        DIR* d = ::opendir(path.c_str());
        // A folder that cannot be opened is passed over without ending the walk.
        if (!d) return true;
        // All names are collected before any is judged, because the folder's ignore files may turn
        // up last. It also lets the handle close before descending, so deep trees do not pile up
        // open folders.
        std::vector<Ent> ents;
        bool has_git = false, has_ignore = false, has_gitignore = false;
        while (dirent* e = ::readdir(d)) {
            const char* n = e->d_name;
            if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
            if (n[0] == '.') {
                if (std::strcmp(n, ".git") == 0 || std::strcmp(n, ".jj") == 0) has_git = true;
                else if (std::strcmp(n, ".ignore") == 0) has_ignore = true;
                else if (std::strcmp(n, ".gitignore") == 0) has_gitignore = true;
                // Names with a leading dot are neither reported nor entered; the ones tested above
                // only set flags.
                continue;  // hidden
            }
            ents.push_back({n, e->d_type});
        }
        ::closedir(d);

        const std::size_t saved = matchers_.size();
        if (!is_root && has_git) {
            // A nested repository: the outer one's git rules stop here.
            repos_.push_back(load_repo(path));
            // `rel` ends in "/" here, so cutting this length leaves a path without a leading
            // slash.
            repos_.back().base = rel.size();
            // `repo` is a copy, so the caller goes on with its own repository afterwards.
            repo = static_cast<int>(repos_.size()) - 1;
        }
        // Checked from the back: .ignore outranks .gitignore of the same folder.
        if (has_gitignore && repo >= 0) {
            if (auto r = load_rules(path + "/.gitignore")) matchers_.push_back({r, {}, rel.size(), repo});
        }
        if (has_ignore) {
            if (auto r = load_rules(path + "/.ignore")) matchers_.push_back({r, {}, rel.size(), -1});
        }

        // `path` and `rel` are buffers shared by the whole recursion; each entry cuts them back to
        // these lengths before adding its name.
        const std::size_t path_len = path.size(), rel_len = rel.size();
        bool keep_going = true;
        for (const Ent& e : ents) {
            // Comes before all ignore rules, so a skipped name stays out even when git tracks it.
            if (is_skipped(e.name)) continue;
            unsigned char type = e.type;
            path.resize(path_len);
            path += '/';
            path += e.name;
            // Some file systems leave the type out of the listing. Whatever is neither folder nor
            // file is then labelled a link, which the next test drops.
            if (type == DT_UNKNOWN) {
                struct stat st {};
                if (::lstat(path.c_str(), &st) != 0) continue;
                type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
            }
            if (type != DT_DIR && type != DT_REG) continue;  // links and special files
            rel.resize(rel_len);
            rel += e.name;
            const bool is_dir = type == DT_DIR;
            bool only_tracked = tracked_only;
            if (tracked_only) {
                // The folder as a whole is already ignored, so the rules are not asked again;
                // being tracked is the only way through.
                if (!tracked(rel, is_dir, repo)) continue;
            } else if (matchers_.size() + (repo >= 0 ? 1 : 0) > 0 && ignored(rel, is_dir, repo)) {
                if (!tracked(rel, is_dir, repo)) continue;
                // An ignored folder is entered only for its tracked files, and the setting passes
                // on to everything below it.
                only_tracked = is_dir;
            }
            if (is_dir) {
                rel += '/';
                // A stop from the callback travels up through every level as `false`.
                if (!walk(path, rel, repo, false, only_tracked)) {
                    keep_going = false;
                    break;
                }
            } else {
                const WalkEntry we{path, rel};
                if (!cb_(we)) {
                    keep_going = false;
                    break;
                }
            }
        }
        path.resize(path_len);
        rel.resize(rel_len);
        // Drops this folder's ignore files, so they do not apply to its siblings.
        matchers_.resize(saved);
        return keep_going;
    }

    bool is_skipped(const std::string& name) const {
        // Compared with the bare name, so a skipped name counts at any depth, for files and
        // folders alike.
        for (const auto& s : skipped_)
            if (s == name) return true;
        return false;
    }

    const std::vector<std::string>& skipped_;
    const std::function<bool(const WalkEntry&)>& cb_;
    std::vector<Matcher> matchers_;
    std::vector<Repo> repos_;
};

}  // namespace

std::optional<fs::path> global_excludes_file(const std::optional<fs::path>& repo_git_dir) {
    std::optional<std::string> value;
    // A file that does not set the key leaves the earlier value standing, so the calls below run
    // from the weakest source to the strongest, the repository's own configuration.
    const auto take = [&](const fs::path& f) {
        if (auto v = config_excludes(f)) value = v;
    };
    take("/etc/gitconfig");
    const fs::path xdg = xdg_config_home();
    if (!xdg.empty()) take(xdg / "git" / "config");
    if (auto h = home_dir()) take(*h / ".gitconfig");
    if (repo_git_dir) take(*repo_git_dir / "config");
    // A configured value replaces the default location, even when it is empty.
    if (value) return expand_home(*value);
    if (xdg.empty()) return std::nullopt;
    return xdg / "git" / "ignore";
}

void walk_files(const fs::path& root, const std::vector<std::string>& skipped_names,
                const std::function<bool(const WalkEntry&)>& on_file) {
    // The walker keeps references to both arguments; they stay valid because `run` finishes the
    // whole walk before this function returns.
    Walker w(skipped_names, on_file);
    w.run(root);
}

}  // namespace vorn
