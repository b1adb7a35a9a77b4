#include <gtest/gtest.h>

#include "todos/parser.hpp"

namespace vorn {
namespace {

TEST(TodosParser, SampleFileGivesThreeEntriesInFileOrder) {
    const std::string text =
        "## Open\n"
        "\n"
        "### Fix login\n"
        "**Priority:** p2\n"
        "**Created-at:** 2026-03-01T09:05:00Z\n"
        "\n"
        "### Add docs\n"
        "## Done\n"
        "### Old\n"
        "**Resolved-at:** x\n";
    const auto items = parse_todos(text);
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].title, "Fix login");
    EXPECT_EQ(items[0].status, TodoStatus::Open);
    EXPECT_EQ(items[0].priority, TodoPriority::P2);
    EXPECT_EQ(items[0].created_at, "2026-03-01T09:05:00Z");
    // The field lines are read and also kept in the body. The final line feed comes from the empty
    // line before the next heading; the last line itself adds none.
    EXPECT_EQ(items[0].body, "**Priority:** p2\n**Created-at:** 2026-03-01T09:05:00Z\n");
    EXPECT_EQ(items[1].title, "Add docs");
    EXPECT_EQ(items[1].body, "");
    EXPECT_EQ(items[1].status, TodoStatus::Open);
    EXPECT_EQ(items[2].title, "Old");
    EXPECT_EQ(items[2].status, TodoStatus::Done);
    EXPECT_EQ(items[2].resolved_at, "x");

    // Builds the same text with CRLF. Comparing whole entries proves that no "\r" is left in a
    // title, field or body.
    std::string crlf;
    for (char c : text) {
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    EXPECT_EQ(parse_todos(crlf), items);
    EXPECT_TRUE(parse_todos("").empty());
}

TEST(TodosParser, HeadingVariants) {
    struct Case {
        const char* text;
        std::vector<std::string> titles;
    };
    // A section counts when its trimmed name is exactly "Open" or "Done". Entries under another
    // name, or before the first section, are dropped, and a section may appear several times.
    const Case cases[] = {
        {"##Open\n### A\n", {}},          // no white space: not a section
        {"##  Open  \n### A\n", {"A"}},   // padded name is "Open"
        {"## open\n### A\n", {}},         // letter case counts
        {"##\tOpen\n###\tA  \n", {"A"}},  // any white space
        {"## Later\n### A\nbody\n## Open\n### B\n", {"B"}},
        {"### Before\n## Open\n### A\n", {"A"}},  // before any section
        {"## Open\n### A\n#### Sub\n### Sub\n", {"A", "Sub"}},
        {"## Open\n###\n### \n# A\n", {}},  // empty headings are text
        {"## Open\n### A\n## Done\n### B\n## Open\n### C\n", {"A", "B", "C"}},
        {"## Open\u00a0\n### A\n", {"A"}},  // Unicode white space is trimmed
    };
    for (const auto& c : cases) {
        std::vector<std::string> titles;
        for (const auto& i : parse_todos(c.text)) titles.push_back(i.title);
        EXPECT_EQ(titles, c.titles) << c.text;
    }
    const auto sub = parse_todos("## Open\n### A\n#### Sub\ntext\n");
    ASSERT_EQ(sub.size(), 1u);
    // Four hashes do not start an entry, so the line stays in the body of A.
    EXPECT_EQ(sub[0].body, "#### Sub\ntext");
}

TEST(TodosParser, FieldRules) {
    const auto one = [](const std::string& body) {
        auto items = parse_todos("## Open\n### T\n" + body);
        // This check does not stop the lambda; at(0) below throws on an empty list, so the test
        // fails instead of reading past the end.
        EXPECT_EQ(items.size(), 1u);
        return items.at(0);
    };
    struct Promo {
        const char* value;
        std::optional<std::uint32_t> n;
    };
    // Leading hashes are stripped and the rest must be a whole number that fits 32 unsigned bits.
    // "# 42" fails on the space left after the hash, and 4294967296 is one more than the largest
    // value.
    for (const Promo& p : {Promo{"#42", 42}, Promo{"42", 42}, Promo{"##42", 42}, Promo{"+7", 7},
                           Promo{"# 42", std::nullopt}, Promo{"-3", std::nullopt}, Promo{"4294967296", std::nullopt},
                           Promo{"4294967295", 4294967295u}, Promo{"12abc", std::nullopt}}) {
        EXPECT_EQ(one(std::string("**Promoted:** ") + p.value + "\n").promoted_to_issue, p.n) << p.value;
    }
    EXPECT_EQ(one("**Promoted:** #5\n**Promoted:** nope\n").promoted_to_issue, 5u);  // last readable wins
    EXPECT_EQ(one("**Promoted:** #5\n**Promoted:** #6\n").promoted_to_issue, 6u);
    EXPECT_EQ(one("**Priority**: P1\n").priority, TodoPriority::Unspecified);  // colon outside the bold
    EXPECT_EQ(one("**Priority:** P4\n").priority, TodoPriority::Unspecified);
    EXPECT_EQ(one("**Priority:** P1\n**Priority:** p3\n").priority, TodoPriority::P3);
    EXPECT_EQ(one("** Priority :**   P1  \n").priority, TodoPriority::P1);  // key and value trimmed
    // Both agent keys fill the same member, so the one further down wins, whichever it is.
    EXPECT_EQ(one("**Resolved-by-agent:** b\n**Created-by-agent:** a\n").created_by_agent_id, "b");
    EXPECT_EQ(one("  **Priority:** P1\n").priority, TodoPriority::Unspecified);  // indented: body text
    const auto t = one("**Created-at:** a\n**Created-at:** b\n**Other:** x\n");
    EXPECT_EQ(t.created_at, "b");
    EXPECT_EQ(t.source, TodoSource::LocalFile);
}

TEST(TodosParser, IdsFollowUnicodeLowerCase) {
    EXPECT_EQ(todo_id("Fix login"), todo_id("  FIX LOGIN\t"));
    // Eight hex digits stand for four bytes of the digest, so two titles could share an id by
    // chance.
    EXPECT_EQ(todo_id("Fix login").size(), 8u);
    EXPECT_EQ(todo_id("Fix login"), todo_id("fix login"));
    EXPECT_NE(todo_id("Fix login"), todo_id("Fix logon"));
    EXPECT_EQ(unicode_lower("ÄÖÜ ДОМ"), "äöü дом");
    EXPECT_EQ(unicode_lower("ΟΔΟΣ ΣΑ"), "οδος σα");  // final sigma only at a word's end
    EXPECT_EQ(unicode_lower("İ"), "i\xCC\x87");      // full mapping: i + combining dot
    EXPECT_EQ(todo_id("ΟΔΟΣ"), todo_id("οδος"));
    // The lower-case word is left alone, its last letter not turned into a final sigma, so the ids
    // differ.
    EXPECT_NE(todo_id("ΟΔΟΣ"), todo_id("οδοσ"));
    const auto items = parse_todos("## Open\n### Straße\n### STRASSE\n### straße\n");
    ASSERT_EQ(items.size(), 3u);
    EXPECT_NE(items[0].id, items[1].id);  // lower-casing never folds ß and SS together
    EXPECT_EQ(items[0].id, items[2].id);
}

TEST(TodosParser, KnownDigest) {
    // First four bytes of SHA-256("fix login"), computed independently with sha256sum.
    EXPECT_EQ(todo_id("Fix Login"), "46bf6d4d");
}

TEST(TodosParser, SerialisedFormHasEveryMemberInOrder) {
    const auto items = parse_todos("## Done\n### A\n**Promoted:** #3\n");
    const Json j = to_json(items.at(0));
    std::vector<std::string> keys;
    // Collects the keys in iteration order, so a JSON type that sorts its keys would fail here:
    // "body" would come first.
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys,
              (std::vector<std::string>{"id", "title", "body", "priority", "status", "source", "created_by_agent_id",
                                        "created_at", "resolved_at", "promoted_to_issue"}));
    EXPECT_EQ(j["status"], "done");
    EXPECT_EQ(j["priority"], "Unspecified");
    EXPECT_EQ(j["source"], "local-file");
    // A value that was not in the text is written as null and its key is kept.
    EXPECT_TRUE(j["created_at"].is_null());
    EXPECT_EQ(j["promoted_to_issue"], 3);
}

TEST(TodosParser, DraftReader) {
    // Unknown keys such as "extra" are ignored.
    auto ok = todo_draft_from_json(Json::parse(R"({"title":"T","body":"","priority":"P2","extra":1})"));
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok.value().priority, TodoPriority::P2);
    // The array form gives the members by position; a priority left off the end becomes
    // Unspecified.
    auto arr = todo_draft_from_json(Json::parse(R"(["T","b"])"));
    ASSERT_TRUE(arr.ok());
    EXPECT_EQ(arr.value().priority, TodoPriority::Unspecified);
    // Drafts are stricter than the file: there "p2" is read as P2, here the letter case must
    // match.
    EXPECT_EQ(todo_draft_from_json(Json::parse(R"({"title":"T","body":"","priority":"p1"})")).error(),
              "unknown variant `p1`, expected one of `P1`, `P2`, `P3`, `Unspecified`");
    EXPECT_EQ(todo_draft_from_json(Json::parse(R"({"body":""})")).error(), "missing field `title`");
    EXPECT_EQ(todo_draft_from_json(Json::parse(R"({"title":"x"})")).error(), "missing field `body`");
    EXPECT_EQ(todo_draft_from_json(Json::parse(R"({"title":1,"body":""})")).error(),
              "invalid type: integer `1`, expected a string");
    EXPECT_EQ(todo_draft_from_json(Json::parse("5")).error(), "invalid type: integer `5`, expected struct TodoDraft");
}

}  // namespace
}  // namespace vorn
