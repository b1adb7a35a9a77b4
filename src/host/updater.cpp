/*
 * Holds the checks an update has to pass: ordering two version strings, reading a minisign public
 * key, verifying a downloaded file against its signature, and picking the entry for one platform
 * out of a JSON manifest. Nothing here touches the network or the disk; callers pass in text and
 * bytes and get a value or an error message back. parse_public_key has to succeed first, since
 * verify_signature needs the key id and key it extracts. Keys and signatures go through the same
 * unwrapping and line splitting, so both are accepted as plain minisign text or as base64 of that
 * text.
 */
#include "host/updater.hpp"

#include <sodium.h>
#include <sys/utsname.h>

#include <cctype>
#include <cstdlib>
#include <fmt/format.h>

#include "host/csp.hpp"

namespace vorn::updater {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

bool sodium_ready() {
    // sodium_init returns 1 when the library was already initialised, so only a negative result is
    // a failure. The static keeps the first outcome for the life of the process.
    static const bool ok = sodium_init() >= 0;
    return ok;
}

std::optional<std::string> base64_decode(std::string_view text) {
    // Decoded bytes are fewer than the base64 characters they come from, so a buffer of the
    // input's size is enough; it is cut to the real length afterwards.
    std::string out(text.size(), '\0');
    std::size_t len = 0;
    // Spaces and line breaks are skipped. With no end pointer given, any other stray character
    // makes the whole decode fail instead of stopping early.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), " \t\r\n",
                          &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
        return std::nullopt;
    }
    out.resize(len);
    return out;
}

// The views point into the given text, which has to outlive them. A final newline adds no empty
// line: "a\r\nb\n" gives "a" and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// Text that is not yet the minisign layout is taken as its base64 form.
std::optional<std::string> unwrap(std::string_view text) {
    text = trim(text);
    if (text.starts_with(kUntrusted)) return std::string(text);
    auto decoded = base64_decode(text);
    if (decoded && trim(*decoded).starts_with(kUntrusted)) return decoded;
    return std::nullopt;
}

struct Identifier {
    bool numeric;
    std::string_view text;
};

bool all_digits(std::string_view s) {
    // An empty string is no number, which is what makes parse_version refuse "1..3".
    if (s.empty()) return false;
    for (char c : s) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

// Keeps empty pieces, so "1..3" gives three parts with an empty one in the middle, and an empty
// input gives one empty part.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    for (;;) {
        const auto p = s.find(sep);
        out.push_back(s.substr(0, p));
        if (p == std::string_view::npos) break;
        s.remove_prefix(p + 1);
    }
    return out;
}

// Numbers without leading zeros compare by length first, then as text.
int compare_numeric(std::string_view a, std::string_view b) {
    // Working on the digits as text means no number can overflow. 10 against 9 is decided by two
    // digits against one, where plain text order would put 10 first.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

// A parsed version holds only views into the text it was parsed from, so that text has to stay
// alive while it is used.
struct Version {
    std::array<std::string_view, 3> core;
    std::vector<std::string_view> pre;
};

Result<Version, std::string> parse_version(std::string_view text) {
    std::string_view s = trim(text);
    if (!s.empty() && (s.front() == 'v' || s.front() == 'V')) s.remove_prefix(1);
    // Build metadata plays no part in the order. It is cut before the dash is looked for, so the
    // dash in "1.2.3+a-b" does not start a pre-release.
    if (auto plus = s.find('+'); plus != std::string_view::npos) s = s.substr(0, plus);
    std::string_view pre;
    if (auto dash = s.find('-'); dash != std::string_view::npos) {
        pre = s.substr(dash + 1);
        s = s.substr(0, dash);
        if (pre.empty()) return err_text(fmt::format("Invalid version {}", text));
    }
    // "v1.2.3-rc.1+5" arrives here as "1.2.3", with "rc.1" set aside in pre.
    const auto parts = split(s, '.');
    if (parts.size() != 3) return err_text(fmt::format("Invalid version {}", text));
    Version v;
    for (std::size_t i = 0; i < 3; ++i) {
        if (!all_digits(parts[i]) || (parts[i].size() > 1 && parts[i][0] == '0'))
            return err_text(fmt::format("Invalid version {}", text));
        v.core[i] = parts[i];
    }
    if (!pre.empty()) {
        for (auto id : split(pre, '.')) {
            if (id.empty()) return err_text(fmt::format("Invalid version {}", text));
            for (char c : id) {
                if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-')
                    return err_text(fmt::format("Invalid version {}", text));
            }
            v.pre.push_back(id);
        }
    }
    return v;
}

}  // namespace

Settings configured_settings() {
    Settings s;
    s.endpoint = std::string(kUpdateServiceOrigin) + "/v1/manifest.json";
    // A variable that is set but empty counts as unset.
    if (const char* e = std::getenv("VORN_UPDATER_ENDPOINT"); e && *e) s.endpoint = e;
    if (const char* k = std::getenv("VORN_UPDATER_PUBKEY"); k && *k) s.pubkey = k;
    return s;
}

Result<int, std::string> compare_versions(std::string_view a, std::string_view b) {
    TRY(const Version va, parse_version(a));
    TRY(const Version vb, parse_version(b));
    for (std::size_t i = 0; i < 3; ++i) {
        if (int c = compare_numeric(va.core[i], vb.core[i]); c != 0) return c;
    }
    // A pre-release comes before its release.
    if (va.pre.empty() || vb.pre.empty()) {
        if (va.pre.empty() && vb.pre.empty()) return 0;
        return va.pre.empty() ? 1 : -1;
    }
    const std::size_t n = std::min(va.pre.size(), vb.pre.size());
    // The first differing identifier decides. Two numbers compare by value, so rc.2 comes before
    // rc.10; a number comes before a word; two words compare by their bytes.
    for (std::size_t i = 0; i < n; ++i) {
        const bool na = all_digits(va.pre[i]), nb = all_digits(vb.pre[i]);
        int c;
        if (na && nb) {
            c = compare_numeric(va.pre[i], vb.pre[i]);
        } else if (na != nb) {
            c = na ? -1 : 1;
        } else {
            const int r = va.pre[i].compare(vb.pre[i]);
            c = r < 0 ? -1 : (r > 0 ? 1 : 0);
        }
        if (c != 0) return c;
    }
    // All shared identifiers are equal, so the shorter list comes first: 1.0.0-rc before
    // 1.0.0-rc.1.
    if (va.pre.size() == vb.pre.size()) return 0;
    return va.pre.size() < vb.pre.size() ? -1 : 1;
}

Result<PublicKey, std::string> parse_public_key(std::string_view text) {
    if (!sodium_ready()) return err_text("Cannot initialise the signature library");
    // Text that unwrap does not recognise is taken as the bare key line itself, so a key can be
    // given without its comment line.
    std::string_view line = trim(text);
    std::optional<std::string> file = unwrap(text);
    if (file) {
        auto ls = lines_of(*file);
        if (ls.size() < 2) return err_text("Invalid public key: missing key line");
        line = trim(ls[1]);
    }
    auto raw = base64_decode(line);
    // 2 bytes of algorithm, 8 of key id and 32 of key make 42.
    if (!raw || raw->size() != 42) return err_text("Invalid public key: not a minisign key");
    if (raw->compare(0, 2, "Ed") != 0) return err_text("Invalid public key: unsupported algorithm");
    PublicKey k;
    std::copy(raw->begin() + 2, raw->begin() + 10, k.key_id.begin());
    std::copy(raw->begin() + 10, raw->end(), k.key.begin());
    return k;
}

Result<Unit, std::string> verify_signature(const PublicKey& key, std::string_view signature_text,
                                           std::string_view data) {
    if (!sodium_ready()) return err_text("Cannot initialise the signature library");
    auto file = unwrap(signature_text);
    if (!file) return err_text("Invalid signature: not a minisign signature");
    const auto ls = lines_of(*file);
    // Four lines are needed: a comment, the signature, the trusted comment, and a second signature
    // covering the first one and that comment.
    if (ls.size() < 4 || !ls[2].starts_with(kTrusted)) return err_text("Invalid signature: incomplete");
    auto sig = base64_decode(trim(ls[1]));
    // 2 bytes of algorithm, 8 of key id and 64 of signature make 74.
    if (!sig || sig->size() != 74) return err_text("Invalid signature: bad signature line");
    auto global = base64_decode(trim(ls[3]));
    if (!global || global->size() != crypto_sign_BYTES)
        return err_text("Invalid signature: bad trusted comment signature");

    const std::string alg = sig->substr(0, 2);
    if (alg != "Ed" && alg != "ED") return err_text("Invalid signature: unsupported algorithm");
    // Comparing key ids first lets a signature from a different key get its own message instead of
    // looking like damaged content.
    if (sig->compare(2, 8, std::string(key.key_id.begin(), key.key_id.end())) != 0)
        return err_text("The signature was made with another key");
    const auto* sig_bytes = reinterpret_cast<const unsigned char*>(sig->data() + 10);

    int rc;
    // "ED" signs the 64-byte BLAKE2b hash of the data, "Ed" the data itself, so the two letters
    // decide what is verified.
    if (alg == "ED") {
        unsigned char digest[crypto_generichash_BYTES_MAX];
        crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                           nullptr, 0);
        rc = crypto_sign_verify_detached(sig_bytes, digest, sizeof digest, key.key.data());
    } else {
        rc = crypto_sign_verify_detached(sig_bytes, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                                         key.key.data());
    }
    if (rc != 0) return err_text("The update's signature does not match its content");

    // The trusted comment is signed together with the signature, so it cannot be swapped.
    const std::string_view comment = ls[2].substr(kTrusted.size());
    // Rebuilds the signed message: the 64 raw signature bytes without algorithm and key id,
    // followed directly by the comment text without its prefix.
    std::string signed_comment(sig->data() + 10, crypto_sign_BYTES);
    signed_comment.append(comment);
    if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                    reinterpret_cast<const unsigned char*>(signed_comment.data()),
                                    signed_comment.size(), key.key.data()) != 0) {
        return err_text("The signature's trusted comment was altered");
    }
    return Unit{};
}

Result<Release, std::string> parse_manifest(const Json& m, std::string_view platform) {
    if (!m.is_object()) return err_text("Invalid update manifest: not an object");
    // A missing field and one that is not a string both come back empty, so the checks below treat
    // them alike.
    auto text = [](const Json& o, const char* key) -> std::string {
        auto it = o.find(key);
        return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    Release r;
    r.version = text(m, "version");
    if (r.version.empty()) return err_text("Invalid update manifest: missing version");
    r.notes = text(m, "notes");
    r.pub_date = text(m, "pub_date");
    // Without a "platforms" object the url and signature are read from the top level. With one,
    // only the entry for this platform counts, and a missing entry is an error, not a fall back to
    // the top level.
    const Json* entry = &m;
    if (auto p = m.find("platforms"); p != m.end()) {
        if (!p->is_object()) return err_text("Invalid update manifest: platforms is not an object");
        auto e = p->find(std::string(platform));
        if (e == p->end() || !e->is_object()) return err_text(fmt::format("No update for platform {}", platform));
        entry = &*e;
    }
    r.url = text(*entry, "url");
    r.signature = text(*entry, "signature");
    if (r.url.empty() || r.signature.empty()) return err_text("Invalid update manifest: missing url or signature");
    if (!r.url.starts_with("https://")) return err_text("Invalid update manifest: the download is not over https");
    return r;
}

std::string platform_key() {
    // On an x86_64 machine this gives "linux-x86_64".
    struct utsname u {};
    if (uname(&u) != 0) return "linux-unknown";
    return fmt::format("linux-{}", u.machine);
}

}  // namespace vorn::updater
