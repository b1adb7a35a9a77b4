#pragma once
// SHA-256 and random bytes, from the one crypto library the program loads anyway.
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace vorn {

std::array<unsigned char, 32> sha256(std::string_view bytes);
// Lower-case hex of the SHA-256 of the bytes: 64 characters.
std::string sha256_hex(std::string_view bytes);
// Standard base64 (with padding) of the SHA-256 of the bytes.
std::string sha256_base64(std::string_view bytes);
// Fills the buffer from the system's secure random source; false when that cannot be used.
bool secure_random(unsigned char* out, std::size_t size);
// Compares in time that depends only on the size, for secrets.
bool equal_secret(std::string_view a, std::string_view b);

}  // namespace vorn
