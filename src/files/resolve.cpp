/*
 * Splits the relative path on slashes into a stack of components, settles "." and ".." on that
 * stack, and only then appends what is left to the root, so the input's ".." components never
 * reach the joined path.
 */
#include "files/resolve.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

namespace vorn {

namespace fs = std::filesystem;

namespace {

std::string slashed(std::string text) {
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

}  // namespace

AppResult<fs::path> resolve_in_worktree(const fs::path& root, const std::string& rel) {
    if (rel.empty()) return Err{err::PathEscape("empty path")};
    if (rel.front() == '/') return Err{err::PathEscape("absolute path: " + rel)};

    std::vector<std::string_view> parts;
    const std::string_view text(rel);
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('/', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view part = text.substr(start, end - start);
        if (part == "..") {
            // Checked at each step, not on the final result: "a/../../b" drops a, then fails at
            // the second "..".
            if (parts.empty()) return Err{err::PathEscape("escape via ..: " + rel)};
            parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = end + 1;
    }

    // With no parts left, as for "." or "a/..", the result is root itself.
    fs::path joined = root;
    for (auto part : parts) joined /= fs::path(part);
    if (!slashed(joined.native()).starts_with(slashed(root.native()))) {
        return Err{err::PathEscape("resolved path escapes worktree: " + rel)};
    }
    return joined;
}

}  // namespace vorn
