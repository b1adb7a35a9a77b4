#include "base/raw_json.hpp"

#include <malloc.h>

#include <charconv>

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

void append_json_string(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    if (!utf8_valid(s)) {
        // Invalid UTF-8: the library's own replacement, so the text stays identical.
        out.append(Json(std::string(s)).dump(-1, ' ', false, Json::error_handler_t::replace));
        return;
    }
    out.push_back('"');
    std::size_t run = 0;  // start of the bytes not yet copied
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') {
            ++i;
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
