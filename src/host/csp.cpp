/*
 * Splices extra script sources into the fixed policy, inside its script-src directive.
 */
#include "host/csp.hpp"

namespace vorn {

std::string content_security_policy(std::span<const std::string> script_sources) {
    std::string policy(kContentSecurityPolicy);
    if (script_sources.empty()) return policy;
    constexpr std::string_view kScript = "script-src 'self' 'wasm-unsafe-eval'";
    std::string extra;
    for (const auto& s : script_sources) extra += " " + s;
    // kScript must match the header's text exactly, since find gives the insertion point.
    policy.insert(policy.find(kScript) + kScript.size(), extra);
    return policy;
}

}  // namespace vorn
