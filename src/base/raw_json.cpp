#include "base/raw_json.hpp"

#include <malloc.h>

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

// Whether any of the eight bytes needs more than a copy: one to escape, or a byte from 0x80
// up (a sequence to check).
bool needs_care(std::uint64_t w) { return ((w & kHigh) | escape_bits(w)) != 0; }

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

bool append_json_string_lossy(std::string& out, std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    bool valid = true;
    out.push_back('"');
    std::size_t run = 0;  // start of the bytes not yet copied
    std::size_t i = 0;
    while (i < n) {
        while (i + 8 <= n) {
            std::uint64_t w;
            std::memcpy(&w, p + i, 8);
            if (needs_care(w)) break;
            i += 8;
        }
        if (i >= n) break;
        const unsigned char c = p[i];
        if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
            ++i;
            continue;
        }
        if (c >= 0x80) {
            std::size_t ill_formed = 0;
            if (const std::size_t len = utf8_sequence_length(s, i, ill_formed)) {
                i += len;
                continue;
            }
            out.append(s.data() + run, i - run);
            out.append(kUtf8Replacement);
            valid = false;
            i += ill_formed;
            run = i;
            continue;
        }
        out.append(s.data() + run, i - run);
        char buf[6];
        out.append(escape_of(c, buf));
        ++i;
        run = i;
    }
    out.append(s.data() + run, n - run);
    out.push_back('"');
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
