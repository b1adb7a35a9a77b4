#include "todos/parser.hpp"

#include <locale.h>
#include <wctype.h>

#include <charconv>
#include <fmt/format.h>

#include "base/args.hpp"
#include "base/digest.hpp"
#include "base/text.hpp"
#include "todos/regex.hpp"

namespace vorn {

std::string_view to_string(TodoPriority p) {
    switch (p) {
        case TodoPriority::P1: return "P1";
        case TodoPriority::P2: return "P2";
        case TodoPriority::P3: return "P3";
        // Also answers for a value outside the enumerators, so the function returns a string on
        // every path.
        default: return "Unspecified";
    }
}
std::string_view to_string(TodoStatus s) { return s == TodoStatus::Open ? "open" : "done"; }
std::string_view to_string(TodoSource s) { return s == TodoSource::LocalFile ? "local-file" : "inline-comment"; }

namespace {

// An absent value becomes null rather than a missing key, so the object has the same set of keys
// for each item.
template <class T>
Json opt_json(const std::optional<T>& v) {
    return v ? Json(*v) : Json(nullptr);
}

// The function-local static compiles the pattern once, on first use, and C++ makes that
// initialisation thread-safe. The same holds for the two patterns below.
const Pcre& section_re() {
    static const Pcre re(R"(^##\s+(.+?)\s*$)");
    return re;
}
const Pcre& item_re() {
    static const Pcre re(R"(^###\s+(.+?)\s*$)");
    return re;
}
const Pcre& field_re() {
    static const Pcre re(R"(^\*\*([^*:]+?):\*\*\s*(.*)$)");
    return re;
}

// Reads the offsets left in this thread's match data by the latest match, so call it after a
// successful pcre_match on the same string and before the next match. The result is a view into s;
// a group that took no part gives an empty view.
std::string_view group(std::string_view s, int n) {
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(thread_match_data());
    if (ov[2 * n] == PCRE2_UNSET) return {};
    return s.substr(ov[2 * n], ov[2 * n + 1] - ov[2 * n]);
}

// Accepts leading '#' signs, then at most one '+', then decimal digits up to the end: "#42" gives
// 42.
std::optional<std::uint32_t> parse_promoted(std::string_view v) {
    while (!v.empty() && v.front() == '#') v.remove_prefix(1);
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    if (v.empty()) return std::nullopt;
    std::uint32_t n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    // A number above 4294967295 sets ec, and trailing text leaves end short of the last character,
    // so "#12a" is refused whole instead of read as 12.
    if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
    return n;
}

TodoPriority parse_priority(std::string_view v) {
    // Only "p"/"P" upper-cases to "P", and digits stay digits.
    if (v.size() == 2 && (v[0] == 'p' || v[0] == 'P')) {
        if (v[1] == '1') return TodoPriority::P1;
        if (v[1] == '2') return TodoPriority::P2;
        if (v[1] == '3') return TodoPriority::P3;
    }
    // Other text, such as "P4" or "high", leaves the entry without a priority and is not an error.
    return TodoPriority::Unspecified;
}

// --- Unicode lower-casing -------------------------------------------------------------

locale_t utf8_locale() {
    // Created once and kept for the life of the process. The second spelling is tried when the
    // first is unknown; if both fail the result is null, which callers must check.
    static locale_t l = [] {
        locale_t x = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
        if (!x) x = newlocale(LC_CTYPE_MASK, "C.utf8", static_cast<locale_t>(nullptr));
        return x;
    }();
    return l;
}

// Maps one code point to one code point; mappings that grow or depend on context belong to
// unicode_lower. Without a locale, non-ASCII characters come back unchanged.
char32_t lower_simple(char32_t c) {
    if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
    locale_t l = utf8_locale();
    if (!l) return c;
    return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), l));
}

// A character counts as cased if either mapping changes it or the locale classes it as lower or
// upper. The class tests catch letters that have no counterpart in the other case.
bool is_cased(char32_t c) {
    if (c < 0x80) return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    locale_t l = utf8_locale();
    if (!l) return false;
    const auto w = static_cast<wint_t>(c);
    return towlower_l(w, l) != w || towupper_l(w, l) != w || iswlower_l(w, l) || iswupper_l(w, l);
}

// Characters the sigma test looks past, so that an apostrophe or a combining accent does not hide
// the letter beyond it.
bool is_case_ignorable(char32_t c) {
    return c == 0x27 || c == 0x2E || c == 0x3A || c == 0x5E || c == 0x60 || c == 0xA8 || c == 0xAD || c == 0xAF ||
           c == 0xB4 || c == 0xB7 || c == 0xB8 || c == 0x2018 || c == 0x2019 || c == 0x2024 || c == 0x2027 ||
           (c >= 0x300 && c <= 0x36F) || (c >= 0x483 && c <= 0x489) || (c >= 0x200B && c <= 0x200F) ||
           (c >= 0x2B0 && c <= 0x2FF);
}

// The lead byte alone picks the sequence length, and following bytes are masked without being
// checked, so the input is expected to be UTF-8. For example C3 89 gives (3 << 6) | 9 = 0xC9.
std::u32string decode(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    std::size_t i = 0, n = s.size();
    while (i < n) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            out.push_back(c);
            ++i;
        } else if (c < 0xE0 && i + 1 < n) {
            out.push_back(((c & 0x1Fu) << 6) | (p[i + 1] & 0x3Fu));
            i += 2;
        } else if (c < 0xF0 && i + 2 < n) {
            out.push_back(((c & 0x0Fu) << 12) | ((p[i + 1] & 0x3Fu) << 6) | (p[i + 2] & 0x3Fu));
            i += 3;
        } else if (i + 3 < n) {
            out.push_back(((c & 0x07u) << 18) | ((p[i + 1] & 0x3Fu) << 12) | ((p[i + 2] & 0x3Fu) << 6) |
                          (p[i + 3] & 0x3Fu));
            i += 4;
        } else {
            // The sequence is cut off by the end of the text. One byte is replaced and skipped, so
            // the loop still advances and never reads past n.
            out.push_back(0xFFFD);
            ++i;
        }
    }
    return out;
}

// The inverse of decode, appending one to four bytes: 0x3C3 becomes CF 83.
void encode(char32_t c, std::string& out) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

}  // namespace

Json to_json(const TodoItem& item) {
    Json j = Json::object();
    j["id"] = item.id;
    j["title"] = item.title;
    j["body"] = item.body;
    j["priority"] = to_string(item.priority);
    j["status"] = to_string(item.status);
    j["source"] = to_string(item.source);
    j["created_by_agent_id"] = opt_json(item.created_by_agent_id);
    j["created_at"] = opt_json(item.created_at);
    j["resolved_at"] = opt_json(item.resolved_at);
    j["promoted_to_issue"] = opt_json(item.promoted_to_issue);
    return j;
}

Json to_json(const std::vector<TodoItem>& items) {
    Json arr = Json::array();
    for (const auto& i : items) arr.push_back(to_json(i));
    return arr;
}

Result<TodoDraft, std::string> todo_draft_from_json(const Json& v) {
    const auto read_text = [](const Json& x) -> Result<std::string, std::string> {
        if (!x.is_string()) return err_text(args_detail::invalid_type(x, "a string"));
        return x.get<std::string>();
    };
    // Spelling is exact here: "p1" is an error, whereas parse_priority accepts it in the file.
    const auto read_priority = [](const Json& x) -> Result<TodoPriority, std::string> {
        if (!x.is_string()) return err_text(args_detail::invalid_type(x, "string or map"));
        const auto s = x.get<std::string>();
        if (s == "P1") return TodoPriority::P1;
        if (s == "P2") return TodoPriority::P2;
        if (s == "P3") return TodoPriority::P3;
        if (s == "Unspecified") return TodoPriority::Unspecified;
        return err_text(fmt::format("unknown variant `{}`, expected one of `P1`, `P2`, `P3`, `Unspecified`", s));
    };
    TodoDraft d;
    // The positional form. A null in third place is an error, while the object form below treats a
    // null priority as absent.
    if (v.is_array()) {
        if (v.size() < 2 || v.size() > 3)
            return err_text(fmt::format("invalid length {}, expected struct TodoDraft with 3 elements", v.size()));
        TRY(d.title, read_text(v[0]));
        TRY(d.body, read_text(v[1]));
        if (v.size() == 3) {
            TRY(d.priority, read_priority(v[2]));
        }
        return d;
    }
    if (!v.is_object()) return err_text(args_detail::invalid_type(v, "struct TodoDraft"));
    // Both required keys are looked up before either value is read, so a missing body is reported
    // ahead of a title of the wrong type. Unknown keys are ignored.
    const auto t = v.find("title");
    if (t == v.end()) return err_text("missing field `title`");
    const auto b = v.find("body");
    if (b == v.end()) return err_text("missing field `body`");
    TRY(d.title, read_text(*t));
    TRY(d.body, read_text(*b));
    const auto p = v.find("priority");
    if (p != v.end() && !p->is_null()) {
        TRY(d.priority, read_priority(*p));
    }
    return d;
}

// The views point into text, which must outlive them. "a\r\n\nb\n" gives "a", "" and "b"; empty
// text gives no lines.
std::vector<std::string_view> split_todo_lines(std::string_view text) {
    text = strip_utf8_bom(text);  // a mark would hide a heading on the first line
    std::vector<std::string_view> lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t nl = text.find('\n', pos);
        std::string_view line = nl == std::string_view::npos ? text.substr(pos) : text.substr(pos, nl - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    return lines;
}

// The views in the result point into line. Whitespace must follow the hashes, so "##Open" and
// "#### x" stay Text; "**Priority:** P1" gives key "Priority" and value "P1".
TodoLine classify_todo_line(std::string_view line) {
    TodoLine out;
    // Cheap first-byte tests keep ordinary lines away from the regex engine.
    if (line.size() >= 3 && line[0] == '#' && line[1] == '#') {
        if (line[2] == '#') {
            if (pcre_match(item_re(), line, 0) > 0) {
                out.kind = TodoLine::Entry;
                out.name = trim_whitespace(group(line, 1));
            }
        } else if (pcre_match(section_re(), line, 0) > 0) {
            out.kind = TodoLine::Section;
            out.name = trim_whitespace(group(line, 1));
        }
    } else if (line.size() >= 2 && line[0] == '*' && line[1] == '*') {
        if (pcre_match(field_re(), line, 0) > 0) {
            out.kind = TodoLine::Field;
            out.key = trim_whitespace(group(line, 1));
            out.value = trim_whitespace(group(line, 2));
        }
    }
    return out;
}

std::size_t count_unmanaged_todo_lines(std::string_view text) {
    const auto lines = split_todo_lines(strip_utf8_bom(text));
    std::optional<std::string> section;
    bool in_entry = false;
    std::size_t count = 0;
    for (auto line : lines) {
        const TodoLine c = classify_todo_line(line);
        if (c.kind == TodoLine::Section) {
            section = std::string(c.name);
            // Text between a section heading and its first entry belongs to no entry, so it must
            // be counted even under "Open".
            in_entry = false;
            if (section == "Open" || section == "Done") continue;
        } else if (c.kind == TodoLine::Entry) {
            in_entry = true;
        }
        const bool listed = section == "Open" || section == "Done";
        if (listed && in_entry) continue;
        const std::string_view t = trim_whitespace(line);
        // Blank lines and a title ("# TODOS") are layout, not content the list leaves out.
        if (t.empty() || (t.starts_with("# ") && c.kind == TodoLine::Text)) continue;
        ++count;
    }
    return count;
}

std::vector<TodoItem> parse_todos(std::string_view text) {
    std::vector<TodoItem> items;
    const auto lines = split_todo_lines(text);
    std::optional<std::string> section;
    std::size_t i = 0;
    while (i < lines.size()) {
        const TodoLine head = classify_todo_line(lines[i]);
        ++i;
        if (head.kind == TodoLine::Section) {
            section = std::string(head.name);
            continue;
        }
        if (head.kind != TodoLine::Entry) continue;
        const std::size_t body_begin = i;
        // The body runs to the next section or entry heading, or to the end of the text. The loop
        // leaves i on that heading so the outer loop classifies it.
        while (i < lines.size()) {
            const auto k = classify_todo_line(lines[i]).kind;
            if (k == TodoLine::Section || k == TodoLine::Entry) break;
            ++i;
        }
        // Tested only after the body is consumed, so entries of other sections are skipped whole.
        // Past this point section holds a value, which the dereference below relies on.
        if (section != "Open" && section != "Done") continue;
        TodoItem item;
        item.title = std::string(head.name);
        item.status = *section == "Open" ? TodoStatus::Open : TodoStatus::Done;
        std::string body;
        for (std::size_t k = body_begin; k < i; ++k) {
            if (k > body_begin) body += '\n';
            // Field lines stay in the body as well as filling the record.
            body += lines[k];
            const TodoLine f = classify_todo_line(lines[k]);
            if (f.kind != TodoLine::Field) continue;
            // Keys match exactly, case included. When a key repeats, the last priority or date
            // wins, even if that priority is unrecognised.
            if (f.key == "Priority") {
                item.priority = parse_priority(f.value);
            } else if (f.key == "Created-at") {
                item.created_at = std::string(f.value);
            } else if (f.key == "Resolved-at") {
                item.resolved_at = std::string(f.value);
            } else if (f.key == "Created-by-agent" || f.key == "Resolved-by-agent") {
                // Both agent keys share one field and the first one in the body wins.
                if (!item.created_by_agent_id) item.created_by_agent_id = std::string(f.value);
            } else if (f.key == "Promoted") {
                // An unreadable number leaves an earlier good one in place.
                if (auto n = parse_promoted(f.value)) item.promoted_to_issue = n;
            }
        }
        item.body = std::move(body);
        // Derived from the title alone, so editing the body or moving the entry to "Done" keeps
        // the id, and entries with equal titles share one.
        item.id = todo_id(item.title);
        items.push_back(std::move(item));
    }
    return items;
}

std::string unicode_lower(std::string_view text) {
    const std::u32string cps = decode(text);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < cps.size(); ++i) {
        const char32_t c = cps[i];
        if (c == 0x130) {  // the one unconditional multi-character lower-case mapping
            encode(0x69, out);
            encode(0x307, out);
            continue;
        }
        if (c == 0x3A3) {
            // Final sigma: after a cased letter and not before one (case-ignorables skipped).
            std::size_t b = i;
            while (b > 0 && is_case_ignorable(cps[b - 1])) --b;
            // Neighbours are read from cps, the undecorated input, so the letters already lowered
            // into out do not affect the test.
            const bool after_cased = b > 0 && is_cased(cps[b - 1]);
            std::size_t a = i + 1;
            while (a < cps.size() && is_case_ignorable(cps[a])) ++a;
            const bool before_cased = a < cps.size() && is_cased(cps[a]);
            // In "ΣΑΣ" the first sigma has no letter before it and becomes 0x3C3; the last follows
            // a letter and ends the word, so it becomes 0x3C2.
            encode(after_cased && !before_cased ? 0x3C2 : 0x3C3, out);
            continue;
        }
        encode(lower_simple(c), out);
    }
    return out;
}

// The first four digest bytes as eight hex digits. "Fix Me " and "fix me" give the same id; a
// change to the trimming or lower-casing would change ids.
std::string todo_id(std::string_view title) {
    const std::string lower = unicode_lower(trim_whitespace(title));
    const auto digest = sha256(lower);
    return fmt::format("{:02x}{:02x}{:02x}{:02x}", digest[0], digest[1], digest[2], digest[3]);
}

}  // namespace vorn
