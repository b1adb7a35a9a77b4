#pragma once
// The content security policy under which the interface runs; both hosts send it with the page.
#include <span>
#include <string>
#include <string_view>

namespace vorn {

// Origin of the update service; the policy lets the page reach it and the updater's
// manifest lives under it.
inline constexpr std::string_view kUpdateServiceOrigin = "https://updates.vorn.dev";

inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; "
    "img-src 'self' data: blob: asset: http://asset.localhost ipc: http://ipc.localhost; "
    "style-src 'self' 'unsafe-inline'; "
    "script-src 'self' 'wasm-unsafe-eval'; "
    "font-src 'self' data:; "
    "connect-src 'self' ipc: http://ipc.localhost https://updates.vorn.dev; "
    "worker-src 'self' blob:; "
    "child-src 'self' blob:; "
    "object-src 'none'; "
    "base-uri 'self'; "
    "frame-ancestors 'none'";
static_assert(kContentSecurityPolicy.find(kUpdateServiceOrigin) != std::string_view::npos);

// The policy with extra sources (script hashes such as 'sha256-…') appended to script-src.
std::string content_security_policy(std::span<const std::string> script_sources);

}  // namespace vorn
