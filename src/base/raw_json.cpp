#include "base/raw_json.hpp"

#include <malloc.h>

#include <charconv>

namespace vorn {

namespace {

// Marks the binary values that carry JSON text; no command answers with binary values.
constexpr std::uint64_t kRawJsonSubtype = 0x4a53;

// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is not one.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    const auto cont = [&](std::size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
    if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (!cont(i + 1) || !cont(i + 2)) return 0;
        if (c == 0xE0 && b(i + 1) < 0xA0) return 0;   // overlong
        if (c == 0xED && b(i + 1) > 0x9F) return 0;   // surrogate
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
        if (c == 0xF0 && b(i + 1) < 0x90) return 0;   // overlong
        if (c == 0xF4 && b(i + 1) > 0x8F) return 0;   // beyond U+10FFFF
        return 4;
    }
    return 0;
}

}  // namespace

Json raw_json(std::string_view text) {
    return Json::binary(std::vector<std::uint8_t>(text.begin(), text.end()), kRawJsonSubtype);
}

const std::vector<std::uint8_t>* raw_json_text(const Json& value) {
    if (!value.is_binary()) return nullptr;
    const auto& bin = value.get_binary();
    if (!bin.has_subtype() || bin.subtype() != kRawJsonSubtype) return nullptr;
    return &static_cast<const std::vector<std::uint8_t>&>(bin);
}

Json expand_raw_json(Json value) {
    const auto* text = raw_json_text(value);
    if (!text) return value;
    return Json::parse(text->begin(), text->end());
}

void append_json_string(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    const std::size_t begin = out.size();
    out.push_back('"');
    std::size_t run = 0;  // start of the bytes not yet copied
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
            ++i;
            continue;
        }
        if (c >= 0x80) {
            const std::size_t n = utf8_sequence(s, i);
            if (n == 0) {
                // Invalid UTF-8: the library's own replacement, so the text stays identical.
                out.resize(begin);
                out.append(Json(std::string(s)).dump(-1, ' ', false, Json::error_handler_t::replace));
                return;
            }
            i += n;
            continue;
        }
        out.append(s.data() + run, i - run);
        switch (c) {
            case '"': out.append("\\\""); break;
            case '\\': out.append("\\\\"); break;
            case '\b': out.append("\\b"); break;
            case '\t': out.append("\\t"); break;
            case '\n': out.append("\\n"); break;
            case '\f': out.append("\\f"); break;
            case '\r': out.append("\\r"); break;
            default: {
                const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
                out.append(esc, 6);
            }
        }
        ++i;
        run = i;
    }
    out.append(s.data() + run, s.size() - run);
    out.push_back('"');
}

void append_json_uint(std::string& out, std::uint64_t v) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void release_freed_memory() { ::malloc_trim(0); }

void return_large_blocks_to_system() { ::mallopt(M_MMAP_THRESHOLD, 1024 * 1024); }

}  // namespace vorn
