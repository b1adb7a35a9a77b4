/*
 * Checks the SHA-256 helpers against known answers, the comparison of secrets, and the source of
 * random bytes.
 */
#include <gtest/gtest.h>

#include "base/digest.hpp"

namespace vorn {
namespace {

TEST(Digest, Sha256MatchesPublishedVectors) {
    struct Case {
        std::string input, hex, base64;
    };
    // Both encodings hold the same 32 bytes, as 64 hex digits or 44 base64 characters. The last
    // input is 56 bytes long, and with the padding and the length field it no longer fits one
    // 64-byte block.
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
         "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU="},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
         "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0="},
        // Two blocks.
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1",
         "JI1qYdIGOLjlwCaTDD5gOaM85Flk/yFn9uzt1BnbBsE="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(sha256_hex(c.input), c.hex);
        EXPECT_EQ(sha256_base64(c.input), c.base64);
    }
    // Bytes after a NUL count.
    EXPECT_NE(sha256_hex(std::string("a\0b", 3)), sha256_hex("a"));
}

TEST(Digest, SecretsCompareByEveryByte) {
    EXPECT_TRUE(equal_secret("s3cret", "s3cret"));
    EXPECT_TRUE(equal_secret("", ""));
    EXPECT_FALSE(equal_secret("s3cret", "s3creT"));
    // A secret that is merely a prefix of the other must not match.
    EXPECT_FALSE(equal_secret("s3cret", "s3cre"));
    EXPECT_FALSE(equal_secret("", "x"));
}

TEST(Digest, RandomBytesFillTheBuffer) {
    unsigned char a[32] = {}, b[32] = {};
    // Both buffers start as zeros, so a call that reported success without writing would leave
    // them equal and fail the last check.
    ASSERT_TRUE(secure_random(a, sizeof a));
    ASSERT_TRUE(secure_random(b, sizeof b));
    EXPECT_NE(std::string(reinterpret_cast<char*>(a), sizeof a), std::string(reinterpret_cast<char*>(b), sizeof b));
}

}  // namespace
}  // namespace vorn
