/*
 * Checks text for well-formed UTF-8, skipping quickly over ASCII, and measures a sequence cut off
 * at the end of a block.
 */
#include "todos/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace vorn {

namespace {
// Length of the well-formed sequence at s[i], 0 when ill-formed or cut off.
std::size_t seq_len(const unsigned char* p, std::size_t left) {
    const unsigned char c = p[0];
    if (c < 0x80) return 1;
    std::size_t len;
    // Bounds for the second byte, narrowed for four lead bytes to exclude overlong forms,
    // surrogates and values above U+10FFFF. For example, ED A0 80 would be U+D800 and fails
    // because A0 is above 9F.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    // Must come before p[1] is read, which may lie past the end.
    if (left < len) return 0;
    if (p[1] < lo || p[1] > hi) return 0;
    for (std::size_t k = 2; k < len; ++k)
        if ((p[k] & 0xC0) != 0x80) return 0;
    return len;
}
}  // namespace

bool utf8_well_formed(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    std::size_t n = s.size(), i = 0;
    while (i < n) {
        // ASCII runs eight bytes at a time.
        while (i + 8 <= n) {
            std::uint64_t w;
            std::memcpy(&w, p + i, 8);
            // The mask tests the top bit of all eight bytes, so byte order does not matter.
            if (w & 0x8080808080808080ULL) break;
            i += 8;
        }
        if (i >= n) break;
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        const std::size_t len = seq_len(p + i, n - i);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

std::size_t incomplete_utf8_tail(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
        const unsigned char c = p[n - back];
        if ((c & 0xC0) == 0x80) continue;  // continuation byte: look further back
        // For a tail of E2 82, the lead byte is found at back 2 and needs three bytes, so the
        // result is 2. With E2 82 AC it is found at back 3 and the result is 0.
        std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        return need > back ? back : 0;
    }
    return 0;
}

}  // namespace vorn
