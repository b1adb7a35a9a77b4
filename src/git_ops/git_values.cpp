#include "git_ops/git_values.hpp"

#include <algorithm>
#include <string>

namespace vorn {

namespace {

// Long enough for any real name; a longer value is refused rather than handed on.
constexpr std::size_t kMaxName = 1024;
constexpr std::size_t kMaxPath = 4096;
constexpr std::size_t kQuoted = 200;

bool has_control(std::string_view v) {
    return std::any_of(v.begin(), v.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

bool contains(std::string_view v, std::string_view piece) { return v.find(piece) != std::string_view::npos; }

// What every kind refuses: nothing, an option's shape, control characters, no end.
bool plain(std::string_view v, std::size_t max) {
    return !v.empty() && v.size() <= max && v.front() != '-' && !has_control(v);
}

bool branch_name(std::string_view v) {
    if (!plain(v, kMaxName)) return false;
    if (v.front() == '/' || v.front() == '.' || v.back() == '/' || v.back() == '.' || v == "@") return false;
    if (v.ends_with(".lock") || contains(v, ".lock/")) return false;
    for (std::string_view seq : {"..", "@{", "//", "/."}) {
        if (contains(v, seq)) return false;
    }
    return std::none_of(v.begin(), v.end(), [](char c) {
        return c == ' ' || c == '~' || c == '^' || c == ':' || c == '?' || c == '*' || c == '[' || c == '\\';
    });
}

bool revision(std::string_view v) {
    if (!plain(v, kMaxName)) return false;
    // No ranges, no "rev:path" objects, no patterns: one revision only.
    if (contains(v, "..") || contains(v, "//")) return false;
    return std::none_of(v.begin(), v.end(),
                        [](char c) { return c == ' ' || c == ':' || c == '?' || c == '*' || c == '[' || c == '\\'; });
}

bool commit(std::string_view v) {
    return v.size() >= 4 && v.size() <= 40 && std::all_of(v.begin(), v.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

bool repo_path(std::string_view v) {
    // A leading "-" is a file name here: paths always follow "--". "\\" and "C:" count as
    // well, so a Windows-shaped path cannot climb out either.
    // Tabs and other control characters are legal in file names; only NUL cannot be passed.
    if (v.empty() || v.size() > kMaxPath || v.find('\0') != std::string_view::npos || v.front() == '/' ||
        v.front() == '\\')
        return false;
    std::size_t start = 0;
    while (start <= v.size()) {
        std::size_t end = v.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = v.size();
        if (v.substr(start, end - start) == "..") return false;
        start = end + 1;
    }
    return v.size() == 1 || v[1] != ':';
}

std::string_view kind_name(GitValue kind) {
    switch (kind) {
        case GitValue::Branch: return "branch name";
        case GitValue::Remote: return "remote name";
        case GitValue::Ref: return "revision";
        case GitValue::Commit: return "commit hash";
        case GitValue::Path: return "path";
    }
    return "value";
}

}  // namespace

bool is_git_value(GitValue kind, std::string_view value) {
    switch (kind) {
        case GitValue::Branch:
        case GitValue::Remote: return branch_name(value);
        case GitValue::Ref: return revision(value);
        case GitValue::Commit: return commit(value);
        case GitValue::Path: return repo_path(value);
    }
    return false;
}

AppResult<Unit> check_git_value(GitValue kind, std::string_view value) {
    if (is_git_value(kind, value)) return Unit{};
    std::string shown(value.substr(0, kQuoted));
    if (value.size() > kQuoted) shown += "…";
    return Err{err::InvalidPath("Invalid " + std::string(kind_name(kind)) + ": " + shown)};
}

}  // namespace vorn
