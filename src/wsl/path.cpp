/*
 * Recognises WSL share paths and splits them, by text alone and without touching the file system.
 * Matching runs on a copy with every "/" turned into "\", so both spellings are accepted.
 * is_wsl_path looks at the prefix only, parse_wsl_path also checks what follows it, and
 * wsl_path_of folds each failure into nullopt.
 */
#include "wsl/path.hpp"

#include <pcre2.h>

#include <algorithm>
#include <memory>
#include <string_view>

#include "base/fatal.hpp"
#include "base/text.hpp"

namespace vorn {

namespace {

// Must stay lower-case: starts_with_nocase lowers the text but not the prefix.
constexpr std::string_view kLocalhostPrefix = "\\\\wsl.localhost\\";
constexpr std::string_view kDollarPrefix = "\\\\wsl$\\";

std::string backslashed(const std::filesystem::path& path) {
    std::string text = utf8_lossy(path.native());
    std::replace(text.begin(), text.end(), '/', '\\');
    return text;
}

// Both prefixes are ASCII, and no non-ASCII character lower-cases into one of their
// characters, so an ASCII case-insensitive comparison equals full Unicode lower-casing.
bool starts_with_nocase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

// The length doubles as the answer: 16 or 7 characters to skip, or 0 for a path that is not WSL.
std::size_t prefix_length(std::string_view text) {
    if (starts_with_nocase(text, kLocalhostPrefix)) return kLocalhostPrefix.size();
    if (starts_with_nocase(text, kDollarPrefix)) return kDollarPrefix.size();
    return 0;
}

// Letters and digits in the Unicode sense, plus "-", "." and "_".
bool valid_distro_name(std::string_view distro) {
    struct CodeFree {
        void operator()(pcre2_code* c) const { pcre2_code_free(c); }
    };
    // Compiled once, on first use, and then shared by all calls; the match data below is made anew
    // for each call.
    static const std::unique_ptr<pcre2_code, CodeFree> re = [] {
        int code = 0;
        PCRE2_SIZE offset = 0;
        constexpr std::string_view pattern = R"(^[\p{Alphabetic}\p{N}._-]+$)";
        // PCRE2_DOLLAR_ENDONLY keeps "$" from matching before a final newline, so "Ubuntu\n" is
        // refused.
        pcre2_code* c = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                      PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY, &code, &offset, nullptr);
        if (!c) fatal("distro name pattern does not compile");
        return std::unique_ptr<pcre2_code, CodeFree>(c);
    }();
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> md(
        pcre2_match_data_create_from_pattern(re.get(), nullptr), &pcre2_match_data_free);
    // Both "no match" and a matching error, such as malformed UTF-8, are negative and count as
    // invalid.
    return pcre2_match(re.get(), reinterpret_cast<PCRE2_SPTR>(distro.data()), distro.size(), 0, 0, md.get(), nullptr) >=
           0;
}

}  // namespace

bool is_wsl_path(const std::filesystem::path& path) { return prefix_length(backslashed(path)) > 0; }

AppResult<WslPath> parse_wsl_path(const std::filesystem::path& path) {
    // Keeps the caller's slashes for the error messages.
    const std::string shown = utf8_lossy(path.native());
    const std::string n = backslashed(path);
    const std::size_t prefix = prefix_length(n);
    if (prefix == 0) return Err{err::InvalidPath("Not a WSL path: " + shown)};
    const std::string_view rest = std::string_view(n).substr(prefix);
    const std::size_t sep = rest.find('\\');
    if (sep == std::string_view::npos) {
        return Err{err::InvalidPath("WSL path has no directory after distro name: " + shown)};
    }
    const std::string distro(rest.substr(0, sep));
    if (distro.empty()) return Err{err::InvalidPath("WSL path has empty distro name: " + shown)};
    if (!valid_distro_name(distro)) {
        return Err{err::InvalidPath("WSL distro name contains invalid characters: " + distro)};
    }
    // Taken from the separator on, so the result begins with "/": for \\wsl$\Ubuntu\home\me, rest
    // is Ubuntu\home\me, sep is 6 and the Linux path becomes /home/me.
    std::string linux_path(rest.substr(sep));
    std::replace(linux_path.begin(), linux_path.end(), '\\', '/');
    return WslPath{distro, std::move(linux_path)};
}

std::optional<WslPath> wsl_path_of(const std::filesystem::path& path) {
    if (!is_wsl_path(path)) return std::nullopt;
    auto parsed = parse_wsl_path(path);
    if (!parsed) return std::nullopt;
    return std::move(parsed).value();
}

}  // namespace vorn
