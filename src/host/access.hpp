#pragma once
// Who may talk to the headless server: a secret token (from the page URL, the bridge URL or
// the cookie set from the page URL), a loopback Host and, on the bridge, a loopback Origin.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorn {

enum class Access {
    Granted,         // by the cookie
    GrantedByQuery,  // by ?token=; the page answer sets the cookie
    Missing,         // no token at all: 401
    Wrong,           // a token that does not match: 403
};

class AccessPolicy {
public:
    AccessPolicy(std::string token, std::uint16_t port);

    const std::string& token() const { return token_; }
    std::uint16_t port() const { return port_; }

    // Compares in constant time for tokens of the right length.
    bool token_matches(std::string_view candidate) const;
    // From the request target ("/path?token=…") and the Cookie header (may be empty).
    Access check(std::string_view target, std::string_view cookie_header) const;

    // "127.0.0.1:N" or "localhost:N"; a rebinding attack arrives with another name.
    bool host_allowed(std::string_view host) const;
    // "http://127.0.0.1:N" or "http://localhost:N".
    bool origin_allowed(std::string_view origin) const;

    // Named per port so several servers on one machine keep their own cookie.
    std::string cookie_name() const;
    std::string set_cookie_header() const;

private:
    std::string token_;
    std::uint16_t port_;
};

// A fresh random token: 32 lowercase hex characters.
std::string generate_token();
// A token we can put in a URL and a cookie without escaping.
bool is_valid_token(std::string_view token);

// The path part of a request target (before '?' or '#').
std::string_view target_path(std::string_view target);
// The first value of a query parameter, percent-decoded.
std::optional<std::string> query_param(std::string_view target, std::string_view key);
// The value of a cookie in a Cookie header.
std::optional<std::string> cookie_value(std::string_view cookie_header, std::string_view name);

}  // namespace vorn
