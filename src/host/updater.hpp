#pragma once
// Self-update: the release manifest, version order, and the minisign signature every
// downloaded update must carry from the configured key.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/emitter.hpp"
#include "base/result.hpp"

namespace vorn::updater {

// The release manifest's location and the signing key (the key file's two-line text,
// base64-encoded once more). Both can be replaced through VORN_UPDATER_ENDPOINT and
// VORN_UPDATER_PUBKEY; without a key, nothing can be verified and nothing is offered.
struct Settings {
    std::string endpoint;
    std::string pubkey;
};
Settings configured_settings();

// Semantic versions ("1.2.3", "v1.2.3-beta.2+build"): <0, 0, >0; an error for a text that
// is not a version.
Result<int, std::string> compare_versions(std::string_view a, std::string_view b);

struct PublicKey {
    std::array<unsigned char, 8> key_id{};
    std::array<unsigned char, 32> key{};
};
// Accepts the key line alone, the two-line key file, or that file base64-encoded.
Result<PublicKey, std::string> parse_public_key(std::string_view text);

// Checks a minisign signature (the .minisig text, or that text base64-encoded) over `data`:
// the key id, the signature (plain Ed25519 or over the BLAKE2b-512 of the data) and the
// global signature over the trusted comment.
Result<Unit, std::string> verify_signature(const PublicKey& key, std::string_view signature_text,
                                           std::string_view data);

struct Release {
    std::string version;
    std::string notes;
    std::string pub_date;
    std::string url;
    std::string signature;
};
// The manifest's entry for this platform ("linux-<arch>"), or the manifest's own url and
// signature when it has no platform table.
Result<Release, std::string> parse_manifest(const Json& manifest, std::string_view platform_key);

std::string platform_key();

}  // namespace vorn::updater
