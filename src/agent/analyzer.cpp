/*
 * Turns raw terminal output into plain text and looks in plain text for slash commands typed at a
 * prompt. Both jobs work on chunks that may be cut anywhere, so each keeps a carry: the unfinished
 * tail is stored, put in front of the next chunk and walked again from its start. The chunks of
 * one stream must therefore come in order with the same carry or detector. plain_program_text
 * handles a complete answer and uses a carry of its own.
 */
#include "agent/analyzer.hpp"

#include <cstring>

#include "base/text.hpp"

namespace vorn {

namespace {
// Joins several lambdas into one callable, so std::visit picks the one for the held type and a
// variant type without a handler fails to compile.
template <class... F>
struct Overload : F... {
    using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

enum class Strip : std::uint8_t { Ground, Escape, Csi, Osc, OscEscape };

// The shortest bytes that put a fresh walk back into the given state.
std::string_view reentry(Strip s) {
    switch (s) {
        case Strip::Escape: return "\x1b";
        case Strip::Csi: return "\x1b[";
        case Strip::Osc: return "\x1b]";
        case Strip::OscEscape: return "\x1b]\x1b";
        default: return "";
    }
}

bool name_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }
bool blank(char c) { return c == ' ' || c == '\t'; }

// Looking back from the "/" at `d`: blanks, exactly one prompt marker, blanks, then a line
// start (CR, LF or the start of the input).
bool prompt_before(std::string_view s, std::size_t d) {
    // For "ok\n> /fix" d is 5: the blank and ">" are passed, i becomes 3 and the line feed before
    // it gives true. For "a > /fix" i stops at 1, after the "a", which gives false.
    std::size_t i = d;
    while (i > 0 && blank(s[i - 1])) --i;
    if (i >= 1 && s[i - 1] == '>') {
        i -= 1;
    } else if (i >= 3 && s.compare(i - 3, 3, "\xE2\x9D\xAF") == 0) {
        i -= 3;
    } else {
        return false;
    }
    while (i > 0 && blank(s[i - 1])) --i;
    return i == 0 || s[i - 1] == '\r' || s[i - 1] == '\n';
}
}  // namespace

Json pty_event_to_json(const PtyEvent& e) {
    return std::visit(Overload{
                          [](const SkillInvoked& v) {
                              return Json{{"type", "SkillInvoked"}, {"skill", v.skill}};
                          },
                          [](const TitleInferred& v) {
                              return Json{{"type", "TitleInferred"}, {"title", v.title}};
                          },
                          [](const UrlDetected& v) {
                              return Json{{"type", "UrlDetected"}, {"url", v.url}, {"port", v.port}};
                          },
                      },
                      e);
}

std::string strip_ansi(std::string& carry, std::string_view bytes) {
    std::string joined;
    std::string_view in = bytes;
    if (!carry.empty()) {
        // The bytes are joined in a local string because `in` is only a view and must stay valid
        // for the whole walk.
        joined = std::move(carry);
        joined.append(bytes);
        in = joined;
    }
    // A moved-from string has an unspecified value, so it is emptied explicitly.
    carry.clear();
    std::string kept;
    kept.reserve(in.size());
    Strip st = Strip::Ground;
    const std::size_t n = in.size();
    std::size_t i = 0;
    while (i < n) {
        if (st == Strip::Ground) {
            // Text outside sequences is copied in whole runs up to the next escape byte rather
            // than byte by byte.
            const void* p = std::memchr(in.data() + i, 0x1B, n - i);
            const std::size_t j = p ? static_cast<std::size_t>(static_cast<const char*>(p) - in.data()) : n;
            kept.append(in.data() + i, j - i);
            i = j;
            if (i < n) {
                st = Strip::Escape;
                ++i;
            }
            continue;
        }
        const auto b = static_cast<unsigned char>(in[i++]);
        switch (st) {
            // Any byte other than "[" or "]" completes a two-byte escape and is dropped with it.
            case Strip::Escape: st = b == '[' ? Strip::Csi : b == ']' ? Strip::Osc : Strip::Ground; break;
            case Strip::Csi:
                // Parameter bytes lie below this range: in ESC [ 3 1 m the digits are skipped and
                // "m" ends the sequence.
                if (b >= 0x40 && b <= 0x7E) st = Strip::Ground;
                break;
            case Strip::Osc:
                if (b == 0x07) {
                    st = Strip::Ground;
                } else if (b == 0x1B) {
                    st = Strip::OscEscape;
                }
                break;
            // ESC and a backslash end the string; after any other byte the walk is still inside
            // it.
            case Strip::OscEscape: st = b == '\\' ? Strip::Ground : Strip::Osc; break;
            case Strip::Ground: break;
        }
    }
    // A walk starts in Ground and leaves it only at an escape byte, so the search below always
    // finds one.
    if (st != Strip::Ground) {
        const std::size_t last_esc = in.rfind('\x1b');
        if (in.size() - last_esc > kAnalysisCarryCap) {
            // Only the state is kept, not the bytes: an unterminated OSC of 5,000 bytes shrinks to
            // ESC ], and its later bytes are still swallowed.
            carry.assign(reentry(st));
        } else {
            carry.assign(in.substr(last_esc));
        }
    }
    // Almost always valid: handed back as it is, not copied once more.
    if (utf8_valid(kept)) return kept;
    return utf8_lossy(kept);
}

std::string plain_program_text(std::string_view answer) {
    std::string carry;
    const std::string text = strip_ansi(carry, answer);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        // "a\r\nb\rc" becomes "a\nb\nc": the first return is skipped in favour of its line feed,
        // the second is replaced.
        if (b == '\r') {
            if (i + 1 < text.size() && text[i + 1] == '\n') continue;
            out += '\n';
        } else if (b == '\n' || b == '\t') {
            out += static_cast<char>(b);
        } else if (b < 0x20 || b == 0x7F) {
            continue;
        } else if (b == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            ++i;  // C1 controls (U+0080..U+009F), CSI among them
        } else {
            out += static_cast<char>(b);
        }
    }
    return out;
}

SkillDetector::SkillDetector(std::set<std::string> skills) : skills_(skills.begin(), skills.end()) {}

std::vector<PtyEvent> SkillDetector::detect(std::string_view text) {
    std::string joined;
    std::string_view s = text;
    const bool had_carry = !carry_.empty();
    const bool carried_ok = carry_prompt_ok_;
    if (had_carry) {
        joined = std::move(carry_);
        joined.append(text);
        s = joined;
    }
    carry_.clear();
    carry_prompt_ok_ = false;
    std::vector<PtyEvent> out;
    std::size_t d = s.find('/');
    while (d != std::string_view::npos) {
        std::size_t e = d + 1;
        bool lower = false;
        while (e < s.size() && name_char(s[e])) {
            lower = lower || (s[e] >= 'a' && s[e] <= 'z');
            ++e;
        }
        // A carry begins at its "/", so the text before it is gone and the earlier verdict is
        // used. With the skill "review", "> /rev" stores "/rev" and true; "iew " then completes
        // the name and reports it.
        const bool prompt = (had_carry && d == 0) ? carried_ok : prompt_before(s, d);
        if (e == s.size()) {
            // The name may go on in the next chunk.
            if (s.size() - d <= kAnalysisCarryCap) {
                carry_.assign(s.substr(d));
                carry_prompt_ok_ = prompt;
            }
            break;
        }
        const std::string_view name = s.substr(d + 1, e - d - 1);
        // A name needs at least one letter, so "/123" is not reported even if a skill has that
        // name.
        if (!name.empty() && lower && skills_.find(name) != skills_.end() && prompt)
            out.push_back(SkillInvoked{std::string(name)});
        // The search resumes at the byte that ended the name, which may itself be a "/".
        d = s.find('/', e);
    }
    return out;
}

}  // namespace vorn
