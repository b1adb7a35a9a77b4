// The page's calls against the command table: every command the interface invokes is in the
// table, and every key it passes in an object literal is one the command declares.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/dispatcher.hpp"

namespace vorn {
namespace {
namespace fs = std::filesystem;

struct PageCall {
    std::string file;
    // Command name as written in the call's first argument, without its quotes.
    std::string command;
    std::vector<std::string> keys;  // the literal's own keys; spreads are not followed
};

// Reads the whole file in binary mode, so offsets count the bytes on disk. A file that cannot be
// opened yields an empty string and therefore no calls.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The cast matters because std::isalnum is undefined for negative values, which bytes above 0x7F
// become where char is signed.
bool ident_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$'; }

// The top-level keys of the object literal that starts at `open` ('{').
std::vector<std::string> literal_keys(const std::string& text, std::size_t open) {
    // Walks the literal once with two pieces of state: bracket depth, which is 1 directly inside
    // the outer brace, and at_key, which says whether the next identifier would be a key or part
    // of a value.
    std::vector<std::string> keys;
    int depth = 0;
    bool at_key = true;
    for (std::size_t i = open; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"' || c == '\'' || c == '`') {
            const std::size_t close = text.find(c, i + 1);
            if (close == std::string::npos) break;
            i = close;
            // A quoted key is not followed; its value is not a key either.
            if (depth == 1) at_key = false;
            continue;
        }
        // All three bracket kinds share one counter, so the commas and names in f(x, { inner: 1 })
        // sit at depth 2 or 3 and are ignored.
        if (c == '{' || c == '[' || c == '(') {
            ++depth;
            continue;
        }
        if (c == '}' || c == ']' || c == ')') {
            if (--depth == 0) break;
            continue;
        }
        if (depth != 1) continue;
        if (c == ',') {
            at_key = true;
            continue;
        }
        if (at_key && ident_char(c)) {
            std::size_t e = i;
            while (e < text.size() && ident_char(text[e])) ++e;
            // In "...rest" the three characters before the name are dots, so the name is dropped;
            // at_key is still cleared below.
            const bool spread = i >= 3 && text.compare(i - 3, 3, "...") == 0;
            if (!spread) keys.push_back(text.substr(i, e - i));
            at_key = false;
            // The loop's own increment then lands on the first character after the name.
            i = e - 1;
        }
    }
    return keys;
}

std::vector<PageCall> page_calls(const fs::path& src) {
    std::vector<PageCall> calls;
    for (const auto& entry : fs::recursive_directory_iterator(src)) {
        const auto ext = entry.path().extension();
        if (!entry.is_regular_file() || (ext != ".ts" && ext != ".tsx")) continue;
        const std::string text = slurp(entry.path());
        for (std::size_t at = text.find("invoke"); at != std::string::npos; at = text.find("invoke", at + 1)) {
            // Skips longer names that end in "invoke"; names that merely begin with it fail the
            // '(' test further down.
            if (at > 0 && ident_char(text[at - 1])) continue;
            std::size_t i = at + 6;
            if (i < text.size() && text[i] == '<') {
                // Type arguments can nest, as in invoke<A<B>>(, so the scan counts angle brackets
                // and stops at the one that brings the depth back to zero.
                int depth = 0;
                for (; i < text.size(); ++i) {
                    if (text[i] == '<') ++depth;
                    if (text[i] == '>' && --depth == 0) break;
                }
                ++i;
            }
            // Also catches type arguments that were not closed, where i has run past the end of
            // the text.
            if (i >= text.size() || text[i] != '(') continue;
            ++i;
            while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
            // A command given as a variable or an expression is not collected, because its name
            // cannot be read from the text.
            if (i >= text.size() || text[i] != '"') continue;
            const std::size_t close = text.find('"', i + 1);
            PageCall call{fs::relative(entry.path(), src).string(), text.substr(i + 1, close - i - 1), {}};
            std::size_t j = close + 1;
            while (j < text.size() && std::isspace(static_cast<unsigned char>(text[j]))) ++j;
            if (j < text.size() && text[j] == ',') {
                ++j;
                while (j < text.size() && std::isspace(static_cast<unsigned char>(text[j]))) ++j;
                // When the second argument is something other than a literal, keys stays empty and
                // the command name alone is checked.
                if (j < text.size() && text[j] == '{') call.keys = literal_keys(text, j);
            }
            calls.push_back(std::move(call));
        }
    }
    return calls;
}

// Two levels up from the fakes directory, then down into the interface sources.
const fs::path kPageSource = fs::path(VORN_FAKES_DIR).parent_path().parent_path() / "ui" / "src";

TEST(PageCalls, EveryCommandThePageInvokesIsInTheTableWithItsKeys) {
    const auto calls = page_calls(kPageSource);
    // Without a minimum count, a wrong path or a scanner that finds nothing would let the loop
    // below pass without checking anything.
    ASSERT_GT(calls.size(), 50u) << "the page's calls were not found under " << kPageSource;
    std::set<std::string> seen;
    for (const PageCall& call : calls) {
        if (call.command.starts_with("plugin:")) continue;  // answered by the host
        const auto table = command_table();
        const auto entry =
            std::find_if(table.begin(), table.end(), [&](const CommandEntry& e) { return e.name == call.command; });
        // Fatal, because entry is dereferenced next. The key check below is not fatal, so one run
        // reports all the undeclared keys of a call.
        ASSERT_NE(entry, table.end()) << call.file << " invokes " << call.command << ", which no entry names";
        const auto keys = entry->keys.names();
        for (const std::string& key : call.keys)
            EXPECT_NE(std::find(keys.begin(), keys.end(), key), keys.end())
                << call.file << " passes " << key << " to " << call.command << ", which does not declare it";
        seen.insert(call.command);
    }
    // One command known to be in use, as proof that names are read correctly.
    EXPECT_TRUE(seen.contains("spawn_agent"));
}

TEST(PageCalls, TheScannerReadsLiteralKeysAndSkipsSpreads) {
    // Traced: agentId and data are keys, f is already a value, inner lies too deep, "q" is quoted,
    // rest is a spread, and cols follows a depth 1 comma.
    const std::string text = R"(invoke<X>("a_cmd", { agentId, data: f(x, { inner: 1 }), "q": 2, ...rest, cols }))";
    EXPECT_EQ(literal_keys(text, text.find('{')), (std::vector<std::string>{"agentId", "data", "cols"}));
}

TEST(PageCalls, TableNamesAreUniqueAndEveryEntryHasABody) {
    std::set<std::string_view> names;
    for (const CommandEntry& e : command_table()) {
        EXPECT_TRUE(names.insert(e.name).second) << e.name << " named twice";
        // Together with the next check this demands exactly one of task and inline_fn.
        EXPECT_TRUE(e.task || e.inline_fn) << e.name << " has no body";
        EXPECT_FALSE(e.task && e.inline_fn) << e.name << " is both a task and inline";
        std::set<std::string_view> keys(e.keys.names().begin(), e.keys.names().end());
        EXPECT_EQ(keys.size(), e.keys.names().size()) << e.name << " declares a key twice";
    }
}

}  // namespace
}  // namespace vorn
