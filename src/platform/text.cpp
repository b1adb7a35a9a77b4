/*
 * Turns arbitrary bytes into valid UTF-8 and strips Unicode white space from both ends of a text.
 * utf8_lossy checks each sequence with sequence_length and either copies it or puts a replacement
 * in its place. trim_whitespace reads code points with decode_at, which checks nothing, so bytes
 * of unknown origin must go through utf8_lossy first. No state is kept between calls.
 */
#include "platform/text.hpp"

#include <cstddef>
#include <cstdint>

namespace vorn {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence starting at s[i], or 0 when it is ill-formed; `taken`
// receives how many bytes belong to the maximal ill-formed prefix (at least 1).
std::size_t sequence_length(std::string_view s, std::size_t i, std::size_t& taken) {
    const auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
    const std::uint8_t lead = b(i);
    taken = 1;
    if (lead < 0x80) return 1;
    std::size_t len = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        len = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        len = 3;
        if (lead == 0xE0) lo = 0xA0;  // overlong
        if (lead == 0xED) hi = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        len = 4;
        if (lead == 0xF0) lo = 0x90;  // overlong
        if (lead == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
        // Continuation bytes 80 to BF, the overlong leads C0 and C1, and F5 to FF cannot start a
        // sequence.
        return 0;
    }
    for (std::size_t k = 1; k < len; ++k) {
        // Cut off by the end of the input: `taken` already counts the bytes that fitted, so one
        // replacement stands for all of them.
        if (i + k >= s.size()) return 0;
        const std::uint8_t c = b(i + k);
        const bool fits = k == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
        if (!fits) return 0;
        // For E2 82 41 the 82 fits and `taken` becomes 2, then 41 does not fit: one replacement
        // covers E2 82 and the next round starts at 41.
        taken = k + 1;
    }
    return len;
}

// Decodes the code point at s[i] (valid UTF-8 assumed) and its length.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
    const auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<std::uint8_t>(s[k])); };
    const char32_t lead = b(i);
    if (lead < 0x80) {
        len = 1;
        return lead;
    }
    if (lead < 0xE0) {
        len = 2;
        return ((lead & 0x1F) << 6) | (b(i + 1) & 0x3F);
    }
    if (lead < 0xF0) {
        len = 3;
        return ((lead & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
    }
    len = 4;
    return ((lead & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F);
}

bool is_white_space(char32_t c) {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
        case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t taken = 0;
        const std::size_t len = sequence_length(bytes, i, taken);
        if (len > 0) {
            out.append(bytes.substr(i, len));
            i += len;
        } else {
            out.append(kReplacement);
            i += taken;
        }
    }
    return out;
}

// The result is a view into `text`, empty when all of it is white space, and is valid only as long
// as those bytes live.
std::string_view trim_whitespace(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t len = 0;
        if (!is_white_space(decode_at(text, begin, len))) break;
        begin += len;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Step back to the start of the last code point.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) --start;
        // For the bytes 61 C2 A0 the step back passes A0 and stops at C2, which decodes to U+00A0,
        // so `end` drops from 3 to 1.
        std::size_t len = 0;
        if (!is_white_space(decode_at(text, start, len))) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

}  // namespace vorn
