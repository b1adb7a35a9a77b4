#include "base/raw_json.hpp"

#include <malloc.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#include "base/text.hpp"

namespace vorn {

namespace {

// The one member of the object that carries JSON text. No command answers with an object
// keyed by a NUL, so the marker cannot be mistaken for an answer.
const std::string kRawJsonKey("\0raw_json", 9);

const std::string* raw_member(const Json& value) {
    if (!value.is_object() || value.size() != 1) return nullptr;
    auto it = value.find(kRawJsonKey);
    if (it == value.end()) return nullptr;
    return it->get_ptr<const std::string*>();
}

}  // namespace

Json raw_json(std::string text) {
    Json j = Json::object();
    j[kRawJsonKey] = std::move(text);
    return j;
}

const std::string* raw_json_text(const Json& value) { return raw_member(value); }

std::optional<std::string> take_raw_json_text(Json& value) {
    // The value is ours to change: only the view of it was const.
    auto* text = const_cast<std::string*>(raw_member(value));
    if (!text) return std::nullopt;
    std::string out = std::move(*text);
    value = Json();
    return out;
}

Json expand_raw_json(Json value) {
    const auto* text = raw_json_text(value);
    if (!text) return value;
    return Json::parse(*text);
}

namespace {

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHigh = 0x8080808080808080ULL;

// The high bit set in each of the eight bytes JSON escapes: a control character, '"' or '\\'.
// Exact on "none", which is what matters.
std::uint64_t escape_bits(std::uint64_t w) {
    const auto has_zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
    const std::uint64_t below_space = (w - kOnes * 0x20) & ~w & kHigh;
    return below_space | has_zero(w ^ (kOnes * '"')) | has_zero(w ^ (kOnes * '\\'));
}

bool escaped_byte(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// What JSON writes for an escaped byte; a \u form is built in `buf`.
std::string_view escape_of(unsigned char c, char (&buf)[6]) {
    static constexpr char kHex[] = "0123456789abcdef";
    switch (c) {
        case '"': return "\\\"";
        case '\\': return "\\\\";
        case '\b': return "\\b";
        case '\t': return "\\t";
        case '\n': return "\\n";
        case '\f': return "\\f";
        case '\r': return "\\r";
        default:
            buf[0] = '\\';
            buf[1] = 'u';
            buf[2] = '0';
            buf[3] = '0';
            buf[4] = kHex[c >> 4];
            buf[5] = kHex[c & 0xF];
            return {buf, 6};
    }
}

// Where the bytes from `i` on that need no escape end: at the next byte to escape, or the end.
std::size_t plain_run_end(std::string_view s, std::size_t i) {
    for (; i + 8 <= s.size(); i += 8) {
        std::uint64_t w;
        std::memcpy(&w, s.data() + i, 8);
        if (escape_bits(w) != 0) break;
    }
    while (i < s.size() && !escaped_byte(static_cast<unsigned char>(s[i]))) ++i;
    return i;
}

char* put_text(char* at, std::string_view s) {
    std::memcpy(at, s.data(), s.size());
    return at + s.size();
}

}  // namespace

std::size_t json_string_growth(std::string_view s) {
    std::size_t growth = 0;
    char buf[6];
    for (std::size_t i = plain_run_end(s, 0); i < s.size(); i = plain_run_end(s, i + 1)) {
        growth += escape_of(static_cast<unsigned char>(s[i]), buf).size() - 1;
    }
    return growth;
}

char* write_json_string(char* at, std::string_view s) {
    *at++ = '"';
    char buf[6];
    std::size_t i = 0;
    for (;;) {
        const std::size_t end = plain_run_end(s, i);
        at = put_text(at, s.substr(i, end - i));
        if (end == s.size()) break;
        at = put_text(at, escape_of(static_cast<unsigned char>(s[end]), buf));
        i = end + 1;
    }
    *at++ = '"';
    return at;
}

namespace {

// The length of the well-formed UTF-8 sequence at p[0] (a byte from 0x80 up) within `left`
// bytes, or 0: the checks of the lenient decoding, inline for the common case.
std::size_t well_formed_length(const unsigned char* p, std::size_t left) {
    const unsigned char lead = p[0];
    const auto cont = [](unsigned char c) { return (c & 0xC0) == 0x80; };
    if (lead >= 0xC2 && lead <= 0xDF) return left >= 2 && cont(p[1]) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        if (left < 3 || !cont(p[2])) return 0;
        const unsigned char lo = lead == 0xE0 ? 0xA0 : 0x80, hi = lead == 0xED ? 0x9F : 0xBF;
        return p[1] >= lo && p[1] <= hi ? 3 : 0;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        if (left < 4 || !cont(p[2]) || !cont(p[3])) return 0;
        const unsigned char lo = lead == 0xF0 ? 0x90 : 0x80, hi = lead == 0xF4 ? 0x8F : 0xBF;
        return p[1] >= lo && p[1] <= hi ? 4 : 0;
    }
    return 0;
}

// A mask of the bytes among the 16 at `p` that need more than a copy: a control character,
// '"', '\\', or a byte from 0x80 up.
unsigned care_mask16(const unsigned char* p) {
#if defined(__SSE2__)
    // Compared signed, the bytes from 0x80 up are below 0x20 as well.
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i low = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
    const __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
    const __m128i backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(low, _mm_or_si128(quote, backslash))));
#else
    unsigned mask = 0;
    for (unsigned k = 0; k < 16; ++k) {
        if (p[k] < 0x20 || p[k] >= 0x80 || p[k] == '"' || p[k] == '\\') mask |= 1u << k;
    }
    return mask;
#endif
}

// What JSON writes for each ASCII byte that needs an escape, padded so that one 8-byte
// store writes any of them; `len` 0 for bytes kept as they are.
struct AsciiEscape {
    char text[8];
    unsigned char len;
};
constexpr std::array<AsciiEscape, 128> make_ascii_escapes() {
    std::array<AsciiEscape, 128> t{};
    constexpr char kHex[] = "0123456789abcdef";
    for (unsigned c = 0; c < 0x20; ++c) {
        t[c] = AsciiEscape{{'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF], 0, 0}, 6};
    }
    const auto two = [&t](unsigned char c, char e) { t[c] = AsciiEscape{{'\\', e, 0, 0, 0, 0, 0, 0}, 2}; };
    two('"', '"');
    two('\\', '\\');
    two('\b', 'b');
    two('\t', 't');
    two('\n', 'n');
    two('\f', 'f');
    two('\r', 'r');
    return t;
}
constexpr std::array<AsciiEscape, 128> kAsciiEscapes = make_ascii_escapes();

}  // namespace

bool append_json_string_lossy(std::string& out, std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    // Written through a pointer into room made beforehand, checked once per block of 16 bytes
    // and grown when short: terminal output (a few escapes per line) mostly fits a quarter
    // more. A block may write six bytes for each of its own and of a sequence running three
    // past it, and stores 16 bytes whole beyond that.
    constexpr std::size_t kBlockRoom = 19 * 6 + 16 + 8;
    const std::size_t mark = out.size();
    out.resize(mark + n + n / 4 + kBlockRoom + 2);
    char* w = out.data() + mark;
    char* end = out.data() + out.size();
    bool valid = true;
    *w++ = '"';
    std::size_t i = 0;
    while (i < n) {
        if (static_cast<std::size_t>(end - w) < kBlockRoom) {
            const auto at = static_cast<std::size_t>(w - out.data());
            out.resize(std::max(out.size() * 2, at + kBlockRoom));
            w = out.data() + at;
            end = out.data() + out.size();
        }
        const std::size_t start = i;
        const std::size_t block = std::min<std::size_t>(16, n - i);
        unsigned mask;
        if (block == 16) {
            mask = care_mask16(p + i);
            if (mask == 0) {
                std::memcpy(w, p + i, 16);
                w += 16;
                i += 16;
                continue;
            }
        } else {
            unsigned char tail[16] = {};
            std::memcpy(tail, p + i, block);
            mask = care_mask16(tail) & ((1u << block) - 1);
        }
        // Every byte of the block that needs care, in order, from the one mask; the plain
        // bytes between them are copied as runs.
        const std::size_t limit = start + block;
        while (mask != 0) {
            const std::size_t at = start + static_cast<std::size_t>(__builtin_ctz(mask));
            if (i + 16 <= n) std::memcpy(w, p + i, 16);
            else std::memcpy(w, p + i, at - i);
            w += at - i;
            i = at;
            const unsigned char c = p[i];
            if (c < 0x80) {
                const AsciiEscape& e = kAsciiEscapes[c];
                std::memcpy(w, e.text, 8);
                w += e.len;
                ++i;
            } else if (const std::size_t len = well_formed_length(p + i, n - i)) {
                std::memcpy(w, p + i, 4 <= n - i ? 4 : len);
                w += len;
                i += len;
            } else {
                std::size_t ill_formed = 0;
                utf8_sequence_length(s, i, ill_formed);
                std::memcpy(w, kUtf8Replacement.data(), kUtf8Replacement.size());
                w += kUtf8Replacement.size();
                valid = false;
                i += ill_formed;
            }
            // The bits of what was just written (a sequence's later bytes too) are done.
            const std::size_t done = i - start;
            mask = done >= 16 ? 0 : mask & (~0u << done);
        }
        if (i < limit) {
            if (i + 16 <= n) std::memcpy(w, p + i, 16);
            else std::memcpy(w, p + i, limit - i);
            w += limit - i;
            i = limit;
        }
    }
    *w++ = '"';
    out.resize(static_cast<std::size_t>(w - out.data()));
    return valid;
}

void append_json_string(std::string& out, std::string_view s) {
    const std::size_t mark = out.size();
    if (append_json_string_lossy(out, s)) return;
    // Invalid UTF-8: the library's own replacement, so the text stays identical.
    out.resize(mark);
    out.append(Json(std::string(s)).dump(-1, ' ', false, Json::error_handler_t::replace));
}

void append_json_uint(std::string& out, std::uint64_t v) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void release_freed_memory() { ::malloc_trim(0); }

void return_large_blocks_to_system() { ::mallopt(M_MMAP_THRESHOLD, 1024 * 1024); }

}  // namespace vorn
