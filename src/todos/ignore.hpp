#pragma once
// Ignore files as git reads them (.gitignore, .ignore, info/exclude, the global excludes
// file) and a walker over a folder tree that honours them.
#include <boost/unordered/unordered_flat_map.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn {

// git's wildcard matching; with `pathname`, "*", "?" and classes never match "/", and
// "**" between slashes matches any number of folders.
bool wildmatch(std::string_view pattern, std::string_view text, bool pathname = true);

class IgnoreRules {
public:
    enum class Verdict { None, Ignore, Keep };

    static IgnoreRules parse(std::string_view text);
    bool empty() const { return patterns_.empty(); }
    // `rel` is the path relative to the folder the rules belong to, with "/" separators.
    // The last matching pattern decides.
    Verdict match(std::string_view rel, bool is_dir) const;

private:
    enum class Kind : std::uint8_t { Literal, Suffix, Prefix, Glob };
    struct Pattern {
        std::string glob;
        bool negated = false;
        bool dir_only = false;
        bool basename = false;  // no "/" inside: matched against the last component
        Kind kind = Kind::Glob;
        std::string fixed;  // Literal: the whole name; Suffix: after the "*"; Prefix: before it
    };
    struct Hash : std::hash<std::string_view> {
        using is_transparent = void;
    };
    using Index = boost::unordered_flat_map<std::string, std::vector<std::uint32_t>, Hash, std::equal_to<>>;
    // Patterns keyed by the literal text every match starts with, probed once per length.
    struct PrefixIndex {
        Index map;
        std::vector<std::size_t> lengths;  // ascending, distinct
        void add(std::string key, std::uint32_t i);
    };
    struct Subject;

    void compile();
    bool matches(const Pattern& p, Subject& s) const;

    std::vector<Pattern> patterns_;
    // Looked up by what can match: exact names and paths, file extensions, literal leading
    // text of the name or the path, and a literal folder or name anywhere in the path. Each
    // list holds pattern numbers in ascending order; the rest (others_) are tried one by one.
    Index by_name_, by_path_, by_extension_, by_component_;
    PrefixIndex by_name_prefix_, by_path_prefix_;
    std::vector<std::uint32_t> others_;
};

struct WalkEntry {
    const std::string& path;  // full path
    std::string_view rel;     // relative to the root
};

// Depth-first over regular files below root, each folder's entries in the order the file
// system lists them. Skips hidden names (leading "."), the given names, ignored entries,
// and links. The callback returns false to stop the walk.
void walk_files(const std::filesystem::path& root, const std::vector<std::string>& skipped_names,
                const std::function<bool(const WalkEntry&)>& on_file);

// Where git looks for the user's global excludes (core.excludesFile, else
// $XDG_CONFIG_HOME/git/ignore); `repo_git_dir` adds the repository's own config.
std::optional<std::filesystem::path> global_excludes_file(const std::optional<std::filesystem::path>& repo_git_dir);

}  // namespace vorn
