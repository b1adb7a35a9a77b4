// Update versions, manifests and minisign signatures, with a key pair made here.
#include <sodium.h>

#include <gtest/gtest.h>

#include "host/updater.hpp"

namespace vorn {
namespace {

using updater::compare_versions;

// Tests the three things an update depends on: ordering versions, verifying minisign signatures
// and choosing the download from a manifest. Signer makes a fresh key pair with libsodium and
// writes key and signature texts in minisign's layout, so both genuine and altered input can be
// produced without stored keys. The signature tests parse the public key first and pass the result
// to verify_signature together with the signature text and the data.
TEST(UpdaterVersions, SemanticOrder) {
    struct Case {
        const char* a;
        const char* b;
        int sign;
    };
    // A leading v and the build part after + do not count. A pre-release sorts below its release,
    // a shorter list of identifiers below a longer one with the same start, and a number below a
    // word. Numbers compare by value, so beta.2 is below beta.11 although the text order is the
    // reverse.
    const Case cases[] = {
        {"0.2.4", "0.2.4", 0},
        {"0.2.5", "0.2.4", 1},
        {"0.10.0", "0.9.9", 1},
        {"1.0.0", "0.99.99", 1},
        {"v0.2.4", "0.2.4", 0},
        {"0.2.4+build.7", "0.2.4", 0},
        {"0.2.5-beta.1", "0.2.5", -1},
        {"0.2.5-alpha", "0.2.5-alpha.1", -1},
        {"0.2.5-alpha.1", "0.2.5-alpha.beta", -1},
        {"0.2.5-beta.2", "0.2.5-beta.11", -1},
        {"0.2.5-rc.1", "0.2.4", 1},
        {"10.0.0", "9.0.0", 1},
    };
    for (const auto& c : cases) {
        auto r = compare_versions(c.a, c.b);
        ASSERT_TRUE(r.ok()) << c.a << " " << c.b << ": " << r.error();
        // Reduces the result to -1, 0 or 1, since just its sign is of interest.
        EXPECT_EQ((*r > 0) - (*r < 0), c.sign) << c.a << " vs " << c.b;
        // Swapping the arguments must flip the sign, which catches a comparison that favours one
        // side.
        auto back = compare_versions(c.b, c.a);
        ASSERT_TRUE(back.ok());
        EXPECT_EQ((*back > 0) - (*back < 0), -c.sign) << c.b << " vs " << c.a;
    }
}

TEST(UpdaterVersions, RejectsWhatIsNotAVersion) {
    // Exactly three numbers are needed, without leading zeros, and a pre-release part may be
    // neither empty, as in "1.2.3-", nor contain an empty identifier, as in "a..b".
    for (const char* bad : {"", "1.2", "1.2.3.4", "01.2.3", "1.x.3", "1.2.3-", "1.2.3-a..b", "latest"}) {
        EXPECT_FALSE(compare_versions(bad, "0.2.4").ok()) << bad;
    }
}

std::string b64(const std::string& bytes) {
    // The length from libsodium includes the terminating zero: 3 bytes encode to 4 characters and
    // need 5.
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating zero
    return out;
}

// A key pair and the minisign texts made with it.
struct Signer {
    Signer() {
        // sodium_init returns 1 when it has already run, which happens with a second Signer, so
        // just a negative result is a failure. It has to come before the key and random calls.
        EXPECT_GE(sodium_init(), 0);
        crypto_sign_keypair(pk, sk);
        randombytes_buf(key_id, sizeof key_id);
    }

    // The length is given explicitly because a random id may contain zero bytes.
    std::string id() const { return std::string(reinterpret_cast<const char*>(key_id), sizeof key_id); }

    std::string public_key_file() const {
        // Two letters for the algorithm, 8 bytes of key id and 32 bytes of key make 42 bytes, or
        // 56 characters of base64.
        const std::string raw = "Ed" + id() + std::string(reinterpret_cast<const char*>(pk), sizeof pk);
        return "untrusted comment: minisign public key\n" + b64(raw) + "\n";
    }

    std::string sign(const std::string& data, bool prehashed, const std::string& comment = "timestamp:1 file:x") const {
        unsigned char sig[crypto_sign_BYTES];
        // In this mode the 64-byte BLAKE2b hash of the data is signed in place of the data itself.
        if (prehashed) {
            unsigned char digest[crypto_generichash_BYTES_MAX];
            crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                               nullptr, 0);
            crypto_sign_detached(sig, nullptr, digest, sizeof digest, sk);
        } else {
            crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(data.data()), data.size(), sk);
        }
        const std::string sig_bytes(reinterpret_cast<const char*>(sig), sizeof sig);
        // The tag tells the verifier which mode was used: ED for hashed data, Ed for the data as
        // it is.
        const std::string line = std::string(prehashed ? "ED" : "Ed") + id() + sig_bytes;
        // The second signature covers the first one together with the trusted comment, so a
        // comment cannot be changed or moved to another signature.
        const std::string signed_comment = sig_bytes + comment;
        unsigned char global[crypto_sign_BYTES];
        crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(signed_comment.data()),
                             signed_comment.size(), sk);
        return "untrusted comment: signature\n" + b64(line) + "\ntrusted comment: " + comment + "\n" +
               b64(std::string(reinterpret_cast<const char*>(global), sizeof global)) + "\n";
    }

    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    // Written into both the key and the signature, so a verifier can tell a wrong key from wrong
    // content.
    unsigned char key_id[8];
};

TEST(UpdaterSignature, PublicKeyInEveryForm) {
    Signer s;
    const std::string file = s.public_key_file();
    // Drops the comment line and leaves the bare base64 key with its newline.
    const std::string line = file.substr(file.find('\n') + 1);
    // Accepted are the key file itself, the whole file encoded once more in base64, and the key
    // line alone.
    for (const std::string& form : {file, b64(file), line}) {
        auto k = updater::parse_public_key(form);
        ASSERT_TRUE(k.ok()) << k.error();
        EXPECT_EQ(std::memcmp(k->key.data(), s.pk, sizeof s.pk), 0);
        EXPECT_EQ(std::memcmp(k->key_id.data(), s.key_id, sizeof s.key_id), 0);
    }
    // The configured form: the key file once more in base64, 152 characters for a real key.
    EXPECT_FALSE(updater::parse_public_key("untrusted comment: x\nAAAA\n").ok());
    EXPECT_FALSE(updater::parse_public_key("not base64 at all!").ok());
}

TEST(UpdaterSignature, AcceptsOnlyTheSignedBytes) {
    Signer s;
    auto key = updater::parse_public_key(b64(s.public_key_file()));
    ASSERT_TRUE(key.ok());
    // Ends in bytes that are not printable, as the content is binary and not text.
    const std::string data = "the update package\x01\x02";
    for (bool prehashed : {false, true}) {
        const std::string sig = s.sign(data, prehashed);
        EXPECT_TRUE(updater::verify_signature(*key, sig, data).ok()) << prehashed;
        // Like the key, the signature text may come wrapped in base64 once more.
        EXPECT_TRUE(updater::verify_signature(*key, b64(sig), data).ok()) << prehashed;
        auto changed = updater::verify_signature(*key, sig, data + "x");
        ASSERT_FALSE(changed.ok());
        EXPECT_EQ(changed.error(), "The update's signature does not match its content");
    }
}

TEST(UpdaterSignature, RefusesAnotherKeyAndAnAlteredComment) {
    Signer s, other;
    auto key = updater::parse_public_key(s.public_key_file());
    ASSERT_TRUE(key.ok());
    const std::string data = "payload";

    // The ids of the two signers differ, so this is reported as another key and not as changed
    // content.
    auto foreign = updater::verify_signature(*key, other.sign(data, true), data);
    ASSERT_FALSE(foreign.ok());
    EXPECT_EQ(foreign.error(), "The signature was made with another key");

    // Same key id, other secret key: the signature itself fails.
    std::memcpy(other.key_id, s.key_id, sizeof s.key_id);
    EXPECT_FALSE(updater::verify_signature(*key, other.sign(data, true), data).ok());

    std::string sig = s.sign(data, true, "timestamp:1 file:good");
    // Both words have 9 characters and the signature over the data stays valid. What fails is the
    // second signature, hence the separate message.
    sig.replace(sig.find("file:good"), 9, "file:evil");
    auto altered = updater::verify_signature(*key, sig, data);
    ASSERT_FALSE(altered.ok());
    EXPECT_EQ(altered.error(), "The signature's trusted comment was altered");

    EXPECT_FALSE(updater::verify_signature(*key, "garbage", data).ok());
    const std::string good = s.sign(data, false);
    // The signature over the data is still complete here, but a text without its trusted comment
    // and second signature is refused.
    EXPECT_FALSE(updater::verify_signature(*key, good.substr(0, good.find("trusted comment")), data).ok());
}

TEST(UpdaterManifest, PicksThisPlatform) {
    const Json m = {{"version", "0.3.0"},
                    {"notes", "Fixes"},
                    {"pub_date", "2026-01-01T00:00:00Z"},
                    {"platforms",
                     {{"linux-x86_64", {{"url", "https://u/x86.AppImage"}, {"signature", "S1"}}},
                      {"linux-aarch64", {{"url", "https://u/arm.AppImage"}, {"signature", "S2"}}}}}};
    // Asks for the second of the two entries, so returning the first one found would fail.
    auto r = updater::parse_manifest(m, "linux-aarch64");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->version, "0.3.0");
    EXPECT_EQ(r->url, "https://u/arm.AppImage");
    EXPECT_EQ(r->signature, "S2");
    EXPECT_EQ(r->notes, "Fixes");

    // A platforms table without the wanted entry is an error that names the platform.
    auto missing = updater::parse_manifest(m, "linux-riscv64");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "No update for platform linux-riscv64");

    // With no platforms table, url and signature are read from the top level, whatever platform is
    // asked for.
    const Json flat = {{"version", "0.3.0"}, {"url", "https://u/p"}, {"signature", "S"}};
    EXPECT_TRUE(updater::parse_manifest(flat, "linux-x86_64").ok());
    // Differs from the flat manifest above in the scheme alone: a download has to use https.
    const Json plain_http = {{"version", "0.3.0"}, {"url", "http://u/p"}, {"signature", "S"}};
    EXPECT_FALSE(updater::parse_manifest(plain_http, "linux-x86_64").ok());
    // The version is required, and the manifest has to be an object, so an array is refused as
    // well.
    EXPECT_FALSE(updater::parse_manifest(Json{{"url", "https://u/p"}, {"signature", "S"}}, "linux-x86_64").ok());
    EXPECT_FALSE(updater::parse_manifest(Json::array(), "linux-x86_64").ok());
}

}  // namespace
}  // namespace vorn
