/*
 * Guards and inspects JSON text without recursion, and reads it into a value that remembers where
 * each part ended. The skip_ functions step over raw text for the depth check and for peeking at
 * one member, so both work on text that is not valid JSON. read_positioned_json() checks the
 * depth, then lets the parser drive PositionedSax, which builds the value through a stack of open
 * containers. The parser's iterator and the handler share one TextPos: the iterator advances it,
 * the handler reads it.
 */
#include "base/json_text.hpp"

#include <fmt/format.h>

#include <set>
#include <vector>

#include "base/text.hpp"

namespace vorn {
namespace {

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// From just after an opening quote to just after the closing one; npos when the string
// does not end. Escapes are stepped over, not checked.
std::size_t skip_string(std::string_view text, std::size_t i) {
    while (i < text.size()) {
        const char c = text[i];
        if (c == '"') return i + 1;
        // A backslash takes the next character with it, so \" does not end the string. A backslash
        // at the very end moves past the size, which ends the loop and gives npos.
        i += c == '\\' ? 2 : 1;
    }
    return std::string_view::npos;
}

std::size_t skip_space(std::string_view text, std::size_t i) {
    while (i < text.size() && is_json_space(text[i])) ++i;
    return i;
}

// From the start of a value to just after it; npos when it does not end.
std::size_t skip_value(std::string_view text, std::size_t i) {
    // Counts open brackets without matching their kinds. At depth 0 a string ends the value at its
    // closing quote, and a scalar at a comma, a space or the bracket of its parent, which is left
    // unread.
    std::size_t depth = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '"') {
            i = skip_string(text, i + 1);
            if (i == std::string_view::npos) return i;
            if (depth == 0) return i;
            continue;
        }
        if (c == '[' || c == '{') {
            ++depth;
        } else if (c == ']' || c == '}') {
            if (depth == 0) return i;  // the end of the enclosing object: a scalar just ended
            if (--depth == 0) return i + 1;
        } else if (depth == 0 && (c == ',' || is_json_space(c))) {
            return i;
        }
        ++i;
    }
    // A scalar may run to the end of the text; an open bracket there means the value was cut off.
    return depth == 0 ? i : std::string_view::npos;
}

}  // namespace

bool json_depth_within(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') {
            i = skip_string(text, i + 1);
            if (i == std::string_view::npos) return true;  // unterminated: the parser says so
            // skip_string already stands after the quote and the loop adds one, so step back or a
            // bracket right after the string would be missed.
            --i;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return true;
}

std::string json_too_deep_text(std::size_t limit) { return fmt::format("JSON nested deeper than {} levels", limit); }

std::string json_parse_error_text(std::string_view text) {
    // Comes before the parse so that the depth refusal is the reason given, even when the text has
    // other errors.
    if (!json_depth_within(text)) return json_too_deep_text();
    try {
        auto v = nlohmann::json::parse(text.begin(), text.end());
        (void)v;
    } catch (const nlohmann::json::exception& e) {
        // The message ends with the last token read, which is caller text of any length.
        return clip_text(e.what(), kMaxErrorTextBytes);
    }
    // Reached only when the text parses after all.
    return "invalid JSON";
}

// Walks the top-level members in order and stops at the first one with this name, so damage after
// it does not matter, while damage before it gives nothing.
std::optional<std::uint64_t> peek_json_uint_member(std::string_view text, std::string_view key) {
    std::size_t i = skip_space(text, 0);
    if (i >= text.size() || text[i] != '{') return std::nullopt;
    i = skip_space(text, i + 1);
    while (i < text.size() && text[i] == '"') {
        const std::size_t key_end = skip_string(text, i + 1);
        if (key_end == std::string_view::npos) return std::nullopt;
        // The name without its quotes, escapes left as written. In {"id":7} the quote is at 1 and
        // key_end is 5, so this takes 2 characters from index 2.
        const std::string_view name = text.substr(i + 1, key_end - i - 2);
        i = skip_space(text, key_end);
        if (i >= text.size() || text[i] != ':') return std::nullopt;
        i = skip_space(text, i + 1);
        if (name == key) {
            std::uint64_t v = 0;
            std::size_t digits = 0;
            for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
                const auto d = static_cast<std::uint64_t>(text[i] - '0');
                // Tests before multiplying, since unsigned overflow would wrap silently. With v at
                // 1844674407370955161 a next digit of 5 gives exactly UINT64_MAX and passes; a 6
                // is refused.
                if (v > (UINT64_MAX - d) / 10) return std::nullopt;
                v = v * 10 + d;
            }
            // A number at the very end may have been cut short.
            const bool ends = i < text.size() && (is_json_space(text[i]) || text[i] == ',' || text[i] == '}');
            // Refuses what is not a plain unsigned integer: -1 and "1" have no digits here, 1.5
            // stops at the point, and 07 has a leading zero. A lone 0 is accepted.
            if (digits == 0 || !ends || (digits > 1 && text[i - digits] == '0')) return std::nullopt;
            return v;
        }
        i = skip_value(text, i);
        if (i == std::string_view::npos) return std::nullopt;
        i = skip_space(text, i);
        if (i >= text.size() || text[i] != ',') return std::nullopt;
        i = skip_space(text, i + 1);
    }
    return std::nullopt;
}

}  // namespace vorn

namespace vorn {

namespace {

// Receives the parser's events in text order. Values go straight into `out` through place(), and
// returning false from an event stops the parse. It keeps references to the position and the rule,
// so both must outlive it.
class PositionedSax {
public:
    PositionedSax(const TextPos& cur, const RepeatRule& refuse_repeat) : cur_(cur), refuse_repeat_(refuse_repeat) {}
    PositionedJson out;
    std::optional<std::string> error;

    bool null() { return put(Json(nullptr), false); }
    bool boolean(bool b) { return put(Json(b), false); }
    bool number_integer(Json::number_integer_t v) { return put(Json(v), true); }
    bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v), true); }
    bool number_float(Json::number_float_t v, const std::string&) { return put(Json(v), true); }
    bool string(std::string& s) { return put(Json(std::move(s)), false); }
    bool binary(Json::binary_t&) { return put(Json(nullptr), false); }
    bool start_object(std::size_t) { return open(Json::object()); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool key(std::string& k) {
        auto& f = stack_.back();
        // A key enters `seen` only when the rule names it, so the second one is refused. Other
        // repeats are allowed, and the later value replaces the earlier in its slot.
        if (refuse_repeat_ && refuse_repeat_(f.path, k) && !f.seen.insert(k).second) {
            error = fmt::format("duplicate field `{}` at line {} column {}", k, cur_.line, cur_.column);
            return false;
        }
        f.key = k;
        return true;
    }
    bool end_object() { return close(PositionedJson::Kind::Object); }
    bool end_array() { return close(PositionedJson::Kind::Array); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        // Keeps the first reason if one is already set.
        if (error) return false;
        std::string what = ex.what();
        // Keep the parser's reason, not its own position prefix.
        if (auto p = what.find(": "); p != std::string::npos) what = what.substr(p + 2);
        error = fmt::format("{} at line {} column {}", what, cur_.line, cur_.column);
        return false;
    }

private:
    struct Frame {
        // Points into the parent's storage. It stays valid because the parent gains no further
        // element until this container is closed and its frame popped.
        Json* value;
        std::string path;
        std::string key;
        std::set<std::string, std::less<>> seen;
    };

    // Stores the value in the innermost open container and returns its address and path. The root
    // has the empty path.
    std::pair<Json*, std::string> place(Json v) {
        if (stack_.empty()) {
            out.value = std::move(v);
            return {&out.value, ""};
        }
        auto& f = stack_.back();
        if (f.value->is_array()) {
            // The size before the push is the new element's index: with two elements in /agents,
            // the next is /agents/2.
            std::string path = f.path + "/" + std::to_string(f.value->size());
            f.value->push_back(std::move(v));
            return {&f.value->back(), std::move(path)};
        }
        Json& slot = (*f.value)[f.key];
        slot = std::move(v);
        return {&slot, f.path + "/" + f.key};
    }
    bool put(Json v, bool number) {
        auto [slot, path] = place(std::move(v));
        (void)slot;
        // A number is only known to end once the character after it was read.
        out.ends[path] = number ? PositionedJson::End{cur_.prev_line, cur_.prev_column}
                                : PositionedJson::End{cur_.line, cur_.column};
        return true;
    }
    bool open(Json v) {
        auto [slot, path] = place(std::move(v));
        // No end is recorded yet; close() does that once the bracket has been read.
        stack_.push_back({slot, std::move(path), {}, {}});
        return true;
    }
    bool close(PositionedJson::Kind kind) {
        // Must come before the pop, which destroys the path.
        out.ends[stack_.back().path] = {cur_.line, cur_.column, kind};
        stack_.pop_back();
        return true;
    }

    const TextPos& cur_;
    const RepeatRule& refuse_repeat_;
    std::vector<Frame> stack_;
};

}  // namespace

Result<PositionedJson, std::string> read_positioned_json(std::string_view text, const RepeatRule& refuse_repeat) {
    if (!json_depth_within(text)) return err_text(json_too_deep_text());
    TextPos cur;
    PositionedSax sax(cur, refuse_repeat);
    // The parser may copy the iterator, so the count lives in `cur` and not in the iterator.
    // `last` is only compared against and needs no position.
    CountingIter first(text.data(), &cur), last(text.data() + text.size(), nullptr);
    // The `true` makes the parser read to the end and refuse anything but white space after the
    // value, which also brings `cur` to the end for text_end. The `false` refuses comments.
    const bool ok = Json::sax_parse(first, last, &sax, nlohmann::detail::input_format_t::json, true, false);
    if (!ok || sax.error) return err_text(sax.error.value_or("invalid JSON"));
    sax.out.text_end = {cur.line, cur.column};
    return std::move(sax.out);
}

}  // namespace vorn
