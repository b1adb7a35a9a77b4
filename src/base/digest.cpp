/*
 * Hashes bytes with libsodium's SHA-256, handing the raw digest to the hex and base64 forms, and
 * takes random bytes and the comparison of secrets from the same library.
 */
#include "base/digest.hpp"

#include <sodium.h>

namespace vorn {
namespace {

bool sodium_ready() {
    // The static runs sodium_init once even when threads arrive together; it gives 1 when the
    // library was already set up, so only a negative result is a failure.
    static const bool ok = sodium_init() >= 0;
    return ok;
}

}  // namespace

std::array<unsigned char, 32> sha256(std::string_view bytes) {
    static_assert(crypto_hash_sha256_BYTES == 32);
    std::array<unsigned char, 32> out{};
    crypto_hash_sha256(out.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    return out;
}

std::string sha256_hex(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    const auto digest = sha256(bytes);
    std::string out;
    out.reserve(digest.size() * 2);
    for (unsigned char b : digest) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 15]);
    }
    return out;
}

std::string sha256_base64(std::string_view bytes) {
    const auto digest = sha256(bytes);
    // The macro counts the terminating NUL: 32 bytes become 44 characters, so the buffer starts at
    // 45.
    std::string out(sodium_base64_ENCODED_LEN(digest.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), digest.data(), digest.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

bool secure_random(unsigned char* out, std::size_t size) {
    if (!sodium_ready()) return false;
    randombytes_buf(out, size);
    return true;
}

bool equal_secret(std::string_view a, std::string_view b) {
    // sodium_memcmp takes one length for both sides, so the sizes must agree first.
    if (a.size() != b.size()) return false;
    return a.empty() || sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace vorn
