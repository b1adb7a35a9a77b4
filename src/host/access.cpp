/*
 * Decides whether a request may use the local server, from its target, Cookie header, Host and
 * Origin. The check looks for the token in the query first and falls back to the cookie, whose
 * name carries the port. Query and cookie parsing work on views of the input and copy just the
 * value they return. The policy keeps no state beyond its token and port, so its answers don't
 * depend on earlier calls.
 */
#include "host/access.hpp"

#include <fmt/format.h>

#include "base/digest.hpp"
#include "base/fatal.hpp"

namespace vorn {
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Malformed escapes stay as they are instead of failing: "%41+%zz" becomes "A %zz".
std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Both digits must lie inside the input, so a trailing "%4" is copied literally.
        if (s[i] == '%' && i + 2 < s.size()) {
            const int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(s[i] == '+' ? ' ' : s[i]);
    }
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

AccessPolicy::AccessPolicy(std::string token, std::uint16_t port) : token_(std::move(token)), port_(port) {}

bool AccessPolicy::token_matches(std::string_view candidate) const {
    // An empty token would match an empty candidate.
    return !token_.empty() && equal_secret(candidate, token_);
}

// A token in the query decides alone: a wrong one gives Wrong even when the cookie is good. An
// empty "?token=" also counts as present, so it gives Wrong and not Missing.
Access AccessPolicy::check(std::string_view target, std::string_view cookie_header) const {
    if (auto q = query_param(target, "token")) return token_matches(*q) ? Access::GrantedByQuery : Access::Wrong;
    if (auto c = cookie_value(cookie_header, cookie_name())) return token_matches(*c) ? Access::Granted : Access::Wrong;
    return Access::Missing;
}

// The whole string must match, port included, so a bare "localhost" is refused.
bool AccessPolicy::host_allowed(std::string_view host) const {
    return host == fmt::format("127.0.0.1:{}", port_) || host == fmt::format("localhost:{}", port_);
}

bool AccessPolicy::origin_allowed(std::string_view origin) const {
    return origin == fmt::format("http://127.0.0.1:{}", port_) || origin == fmt::format("http://localhost:{}", port_);
}

std::string AccessPolicy::cookie_name() const { return fmt::format("vorn_token_{}", port_); }

// The token goes in unescaped; a ';' in it would end the value early, which the alphabet of
// is_valid_token rules out.
std::string AccessPolicy::set_cookie_header() const {
    return fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict", cookie_name(), token_);
}

std::string generate_token() {
    unsigned char bytes[16];
    if (!secure_random(bytes, sizeof bytes)) fatal("no random bytes for the bridge token");
    std::string out;
    out.reserve(2 * sizeof bytes);
    // Two digits per byte keep the length fixed: 10 becomes "0a".
    for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
    return out;
}

bool is_valid_token(std::string_view token) {
    if (token.empty()) return false;
    for (char c : token) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '.' || c == '_' || c == '~';
        if (!ok) return false;
    }
    return true;
}

std::string_view target_path(std::string_view target) { return target.substr(0, target.find_first_of("?#")); }

// A key without '=' yields an empty string, while an absent key yields nothing.
std::optional<std::string> query_param(std::string_view target, std::string_view key) {
    const auto q = target.find('?');
    if (q == std::string_view::npos) return std::nullopt;
    std::string_view query = target.substr(q + 1);
    // The fragment is cut first so that it can't leak into the last value.
    query = query.substr(0, query.find('#'));
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        const auto eq = pair.find('=');
        const std::string_view k = pair.substr(0, eq);
        // Names are decoded before comparing, so "tok%65n" matches "token".
        if (percent_decode(k) != key) continue;
        return eq == std::string_view::npos ? std::string{} : percent_decode(pair.substr(eq + 1));
    }
    return std::nullopt;
}

std::optional<std::string> cookie_value(std::string_view cookie_header, std::string_view name) {
    while (!cookie_header.empty()) {
        const auto semi = cookie_header.find(';');
        const std::string_view pair = trim(cookie_header.substr(0, semi));
        cookie_header = semi == std::string_view::npos ? std::string_view{} : cookie_header.substr(semi + 1);
        // The first '=' splits the pair, so "a=b=c" has the value "b=c".
        const auto eq = pair.find('=');
        if (eq == std::string_view::npos || trim(pair.substr(0, eq)) != name) continue;
        std::string_view value = trim(pair.substr(eq + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        return std::string(value);
    }
    return std::nullopt;
}

}  // namespace vorn
