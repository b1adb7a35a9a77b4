/*
 * A state machine walks the text once, collecting the current word and storing it when an unquoted
 * blank or the end closes it. Quotes change the state without ending the word, so adjacent pieces
 * join: a"b c"'d' gives the single word ab cd.
 */
#include "base/shell_words.hpp"

namespace vorn {

std::optional<std::vector<std::string>> split_shell_words(std::string_view s) {
    enum class St { Delimiter, Backslash, Unquoted, UnquotedBackslash, Single, Double, DoubleBackslash, Comment };
    std::vector<std::string> words;
    std::string word;
    St st = St::Delimiter;
    // Takes one step past the last character so that each state decides what the end means. The
    // '\0' used there is no marker: `end` is tested first, and a NUL in the text is an ordinary
    // character.
    for (std::size_t i = 0; i <= s.size(); ++i) {
        const bool end = i == s.size();
        const char c = end ? '\0' : s[i];
        switch (st) {
            case St::Delimiter:
                if (end) return words;
                // An opening quote starts a word even if nothing follows inside it: '' passes
                // through Single to Unquoted and yields an empty word. '#' opens a comment only in
                // this state, so a#b stays whole.
                if (c == '\'') st = St::Single;
                else if (c == '"') st = St::Double;
                else if (c == '\\') st = St::Backslash;
                else if (c == ' ' || c == '\t' || c == '\n') st = St::Delimiter;
                else if (c == '#') st = St::Comment;
                else {
                    word += c;
                    st = St::Unquoted;
                }
                break;
            case St::Backslash:
                if (end) return std::nullopt;
                // A backslash and newline between words vanish without starting a word.
                if (c == '\n') st = St::Delimiter;
                else {
                    word += c;
                    st = St::Unquoted;
                }
                break;
            case St::Unquoted:
                if (end) {
                    words.push_back(std::move(word));
                    return words;
                }
                if (c == '\'') st = St::Single;
                else if (c == '"') st = St::Double;
                else if (c == '\\') st = St::UnquotedBackslash;
                else if (c == ' ' || c == '\t' || c == '\n') {
                    words.push_back(std::move(word));
                    // A moved-from string has unspecified contents, so it is cleared before the
                    // next word.
                    word.clear();
                    st = St::Delimiter;
                } else word += c;
                break;
            case St::UnquotedBackslash:
                if (end) return std::nullopt;
                // Within a word the pair vanishes too, joining both lines: ab, backslash, newline,
                // cd gives abcd.
                if (c != '\n') word += c;
                st = St::Unquoted;
                break;
            case St::Single:
                if (end) return std::nullopt;
                if (c == '\'') st = St::Unquoted;
                else word += c;
                break;
            case St::Double:
                if (end) return std::nullopt;
                if (c == '"') st = St::Unquoted;
                else if (c == '\\') st = St::DoubleBackslash;
                else word += c;
                break;
            case St::DoubleBackslash:
                if (end) return std::nullopt;
                // In double quotes a backslash disappears only before a newline, which goes with
                // it, or before one of the four characters below; "\$x" gives $x, while "\n" keeps
                // both characters.
                if (c == '\n') {
                } else if (c == '"' || c == '$' || c == '`' || c == '\\') {
                    word += c;
                } else {
                    word += '\\';
                    word += c;
                }
                st = St::Double;
                break;
            case St::Comment:
                if (end) return words;
                if (c == '\n') st = St::Delimiter;
                break;
        }
    }
    return words;
}

}  // namespace vorn
