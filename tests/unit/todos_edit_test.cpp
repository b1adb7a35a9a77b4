#include <gtest/gtest.h>

#include "todos/edit.hpp"

namespace vorn {
namespace {

// The same instant as the 1772355900 seconds in the Timestamp test at the end. The edits take it
// as a ready string, which lets the expected texts be written out in full.
const std::string kStamp = "2026-03-01T09:05:00Z";

// The title goes in twice, once inside the draft and once as its own argument. Both are equal
// here, so these tests do not tell which of the two ends up in the heading.
std::string create(const std::string& text, const std::string& title, const std::string& body = "",
                   TodoPriority p = TodoPriority::Unspecified, std::optional<std::string> agent = std::nullopt) {
    TodoDraft d{title, body, p};
    return apply_create(text, title, d, agent, kStamp);
}

TEST(TodosEdit, CreateShapes) {
    struct Case {
        const char* name;
        std::string before;
        std::string after;
    };
    // Two empty lines stand between a new entry and the text that follows it, a new file ends in
    // one, and an entry added below the user's own lines at the end has none. With an intro, the
    // entry goes in front of the first "###" heading, not directly under "## Open".
    const Case cases[] = {
        {"new file", "", "# TODOS\n\n## Open\n\n### Fix login\n**Created-at:** " + kStamp + "\n\n"},
        {"on top of the open section", "# TODOS\n\n## Open\n\n### Old\nbody\n",
         "# TODOS\n\n## Open\n\n### Fix login\n**Created-at:** " + kStamp + "\n\n\n### Old\nbody\n"},
        {"intro text stays above the new entry", "## Open\n\nThese are ours.\n\n### Old\n",
         "## Open\n\nThese are ours.\n\n### Fix login\n**Created-at:** " + kStamp + "\n\n\n### Old\n"},
        {"intro text without entries", "## Open\nIntro\n",
         "## Open\nIntro\n\n### Fix login\n**Created-at:** " + kStamp + "\n\n"},
        {"no open section: added in front of the first section", "# TODOS\n\n## Done\n\n### Old\n",
         "# TODOS\n\n## Open\n\n### Fix login\n**Created-at:** " + kStamp + "\n\n\n## Done\n\n### Old\n"},
        {"no open section and no section at all: added at the end, below the user's own lines",
         "# TODOS\n\n- [ ] mine\n",
         "# TODOS\n\n- [ ] mine\n\n## Open\n\n### Fix login\n**Created-at:** " + kStamp + "\n"},
        {"open heading found with the parser's rules", "##   Open  \n### Old\n",
         "##   Open  \n### Fix login\n**Created-at:** " + kStamp + "\n\n\n### Old\n"},
        {"line endings kept", "## Open\r\n\r\n### Old\r\n",
         "## Open\r\n\r\n### Fix login\r\n**Created-at:** " + kStamp + "\r\n\r\n\r\n### Old\r\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(create(c.before, "Fix login"), c.after) << c.name;

    // A file that starts with a byte-order mark keeps it in front and gets no second section.
    const std::string bom = "\xEF\xBB\xBF";
    // The mark is three bytes in front of "##", so a search that compared the line from its first
    // byte would miss the section and add another.
    EXPECT_EQ(create(bom + "## Open\n\n### Old\n", "Fix login"),
              bom + "## Open\n\n### Fix login\n**Created-at:** " + kStamp + "\n\n\n### Old\n");
    EXPECT_EQ(create(bom + "# TODOS\n\n## Done\n", "Fix login"),
              bom + "# TODOS\n\n## Open\n\n### Fix login\n**Created-at:** " + kStamp + "\n\n\n## Done\n");
    // A text of nothing but the mark counts as a new file and gets the same skeleton behind it.
    EXPECT_EQ(create(bom, "Fix login"),
              bom + "# TODOS\n\n## Open\n\n### Fix login\n**Created-at:** " + kStamp + "\n\n");

    // An intro paragraph is not captured into the new entry's body.
    const auto items = parse_todos(create("## Open\n\nThese are ours.\n\n### Old\n", "Fix login"));
    ASSERT_EQ(items.size(), 2u);
    // Body lines are joined by line feeds with none after the last: the stamp line and the two
    // empty lines below it give exactly two.
    EXPECT_EQ(items[0].body, "**Created-at:** " + kStamp + "\n\n");
}

// The runs of consecutive non-blank lines of a text, each line with its own "\r" if it had one.
std::vector<std::string> line_runs(const std::string& text) {
    std::vector<std::string> runs;
    std::string run;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t nl = text.find('\n', at);
        // A last line without a line end runs to the end of the text; `at` then lands one past the
        // size, which ends the loop.
        if (nl == std::string::npos) nl = text.size();
        const std::string line = text.substr(at, nl - at);
        at = nl + 1;
        // "\r" counts as blank here, so the empty line of a CRLF file ends a run too.
        if (line.find_first_not_of(" \t\r") == std::string::npos) {
            if (!run.empty()) runs.push_back(run);
            run.clear();
            continue;
        }
        // The line feed is added even if the last line had none. For "- [ ] a\n- [x] b" the run
        // thus ends in "b\n", which an edit satisfies only by ending the user's line before it
        // adds its own text.
        run += line + "\n";
    }
    // Stores the run that reaches the end of the text with no blank line after it.
    if (!run.empty()) runs.push_back(run);
    return runs;
}

// TODOS.md as people keep it, through create, resolve and promote: every line of the user's
// stays where it was (its neighbours and bytes, CRLF included), none becomes part of an entry,
// and a tick moves exactly the ticked entry.
TEST(TodosEdit, TheUsersOwnLinesStayWhereTheyWere) {
    struct Case {
        const char* name;
        std::string text;
        std::size_t unmanaged;
    };
    // A heading of a foreign section counts as an unmanaged line, a "# " title does not. The
    // second case gives 5: "## Ideas", two bullets, "## Later" and the paragraph. "## Open" and
    // "## Done" are the program's own and add nothing, so the fourth case gives 3.
    const Case cases[] = {
        {"a checkbox list", "# My tasks\n\n- [ ] write tests\n- [x] ship it\n  - [ ] nested\n", 3},
        {"plain bullets under headings of their own",
         "# Notes\n\n## Ideas\n\n- a thing\n- another\n\n## Later\n\nSome paragraph.\n", 5},
        {"a checkbox list with CRLF", "# TODOS\r\n\r\n- [ ] one\r\n- [x] two\r\n", 2},
        {"their list inside the program's sections",
         "# TODOS\n\n## Open\n\n- [ ] task one\n- [ ] task two\n\n## Done\n\n- [x] old task\n", 3},
        {"loose lines beside entries of ours",
         "# TODOS\n\n- [ ] loose\n\n## Open\n\n### Ours\n**Created-at:** x\n\n## Done\n", 1},
        {"no trailing line end", "- [ ] a\n- [x] b", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(count_unmanaged_todo_lines(c.text), c.unmanaged);
        const auto before_items = parse_todos(c.text);
        std::string text = create(c.text, "New A", "body of a");
        // New B is created second and stays open, so the later resolve has to take New A out from
        // beside another entry of the program.
        text = create(text, "New B");
        const auto resolved = apply_resolve(text, "New A", std::nullopt, kStamp);
        ASSERT_TRUE(resolved);
        const auto promoted = apply_promote(*resolved, "New B", 7);
        ASSERT_TRUE(promoted);
        // Looks at the text after each of the four steps. The first create is repeated because
        // `text` already holds the second one.
        for (const std::string& after : {create(c.text, "New A", "body of a"), text, *resolved, *promoted}) {
            // The user's runs of lines are all there, whole, in their order.
            std::size_t from = 0;
            // Each search starts behind the previous match, so runs that changed places fail as
            // well as runs that were cut.
            for (const auto& run : line_runs(c.text)) {
                const std::size_t at = after.find(run, from);
                ASSERT_NE(at, std::string::npos) << "lost or split: " << run << "in\n" << after;
                // A run must begin at the start of a line; a bare find would also accept one glued
                // to the end of other text.
                EXPECT_TRUE(at == 0 || after[at - 1] == '\n') << run;
                from = at + run.size();
            }
            // The lines the edits add belong to the program, so the count must neither grow nor
            // shrink.
            EXPECT_EQ(count_unmanaged_todo_lines(after), c.unmanaged) << after;
            for (const auto& item : parse_todos(after))
                EXPECT_EQ(item.body.find("- ["), std::string::npos) << item.title;
        }
        const auto items = parse_todos(*promoted);
        // The two created entries come on top of those that were there, so no user line has turned
        // into an entry and none has swallowed another.
        ASSERT_EQ(items.size(), before_items.size() + 2) << *promoted;
        for (const auto& item : items) {
            // An entry that was in the text before, like "Ours", must still be open: the tick
            // concerns New A alone.
            EXPECT_EQ(item.status, item.title == "New A" ? TodoStatus::Done : TodoStatus::Open) << item.title;
            if (item.title == "New B") {
                EXPECT_EQ(item.promoted_to_issue, 7u);
            }
        }
    }
}

TEST(TodosEdit, CreateWritesAllFieldsAndNeutralisesHeadingLinesInTheBody) {
    // Left as they are, the "## Done" line would open a section and "### Fake" a second entry, and
    // the fields written after the body would land there.
    const auto text = create("", "T", "  first\n## Done\n### Fake\nlast  ", TodoPriority::P1, "agent-7");
    const auto items = parse_todos(text);
    ASSERT_EQ(items.size(), 1u) << text;
    EXPECT_EQ(items[0].title, "T");
    EXPECT_EQ(items[0].status, TodoStatus::Open);
    EXPECT_EQ(items[0].priority, TodoPriority::P1);
    EXPECT_EQ(items[0].created_by_agent_id, "agent-7");
    EXPECT_EQ(items[0].created_at, kStamp);
    // The body is trimmed at both ends, its heading lines get a backslash, and the fields follow
    // directly on the next line.
    EXPECT_NE(items[0].body.find("first\n\\## Done\n\\### Fake\nlast\n**Priority:** P1"), std::string::npos);
}

TEST(TodosEdit, TitleValidation) {
    struct Case {
        const char* title;
        const char* error;
    };
    // "  ## x" is refused despite its leading spaces, so the title is trimmed before its start is
    // checked.
    const Case cases[] = {
        {"  ", "Invalid path: Title cannot be empty"},
        {"a\nb", "Invalid path: Title cannot contain newlines"},
        {"a\rb", "Invalid path: Title cannot contain newlines"},
        {"  ## x", "Invalid path: Title cannot start with '##' or '###'"},
        {"### x", "Invalid path: Title cannot start with '##' or '###'"},
        {"-x", "Invalid path: Title cannot start with '-' (reserved for CLI flag parsing)"},
    };
    for (const auto& c : cases) {
        auto r = validate_todo_title(c.title);
        ASSERT_FALSE(r.ok()) << c.title;
        EXPECT_EQ(r.error().to_string(), c.error);
    }
    // One "#" is allowed, as only two or more would read as a heading marker, and the value handed
    // back is the trimmed title.
    EXPECT_EQ(validate_todo_title(" #1 login ").value(), "#1 login");
}

TEST(TodosEdit, ResolveMovesTheBlockToTheTopOfDone) {
    const std::string before =
        "# TODOS\n\n## Open\n\n### A\nbody a\n\n### B\n**Created-at:** x\n\n\n## Done\n\n### Old\n";
    // The two empty lines behind B do not travel with it: the resolved fields follow its last text
    // line, then one empty line separates it from "### Old".
    const auto after = apply_resolve(before, "B", std::string("ag"), kStamp);
    ASSERT_TRUE(after);
    EXPECT_EQ(*after, "# TODOS\n\n## Open\n\n### A\nbody a\n\n## Done\n\n### B\n**Created-at:** x\n**Resolved-at:** " +
                          kStamp + "\n**Resolved-by-agent:** ag\n\n### Old\n");

    // With no "## Done" the section is added at the end. The text also lacks a final line end,
    // which must be supplied before the fields or they would run into "text".
    const auto no_done = apply_resolve("## Open\n### A\ntext", "A", std::nullopt, kStamp);
    ASSERT_TRUE(no_done);
    EXPECT_EQ(*no_done, "## Open\n\n## Done\n\n### A\ntext\n**Resolved-at:** " + kStamp + "\n");

    // Headings are found as the parser reads them: two spaces after "###" is the same entry.
    const auto spaced = apply_resolve("## Open\n###  A\n", "A", std::nullopt, kStamp);
    ASSERT_TRUE(spaced);
    EXPECT_EQ(parse_todos(*spaced).at(0).status, TodoStatus::Done);

    // Only entries of an "Open" section are moved; a look-alike elsewhere is not a block.
    EXPECT_FALSE(apply_resolve("## Later\n### A\n## Done\n### A\n", "A", std::nullopt, kStamp));
    // A done intro paragraph stays above the moved entry.
    const auto intro = apply_resolve("## Open\n### A\n## Done\nFinished work:\n### Z\n", "A", std::nullopt, kStamp);
    ASSERT_TRUE(intro);
    const auto items = parse_todos(*intro);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].body.find("Finished"), std::string::npos);
    EXPECT_NE(intro->find("## Done\nFinished work:\n\n### A\n"), std::string::npos) << *intro;
}

TEST(TodosEdit, ResolveOfDuplicateTitlesMovesOneBlockAndLosesNothing) {
    const std::string before = "## Open\n### A\none\n### A\ntwo\n## Done\n";
    // Titles may repeat, and the first match in the file is the one taken: "one" moves and "two"
    // stays open.
    const auto after = apply_resolve(before, "A", std::nullopt, kStamp);
    ASSERT_TRUE(after);
    const auto items = parse_todos(*after);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].status, TodoStatus::Open);
    EXPECT_EQ(items[0].body, "two");
    EXPECT_EQ(items[1].status, TodoStatus::Done);
    EXPECT_NE(items[1].body.find("one"), std::string::npos);
}

TEST(TodosEdit, PromoteMarksTheEntry) {
    struct Case {
        const char* name;
        std::string before;
        std::string after;
    };
    // An existing field is replaced where it stands, otherwise one is appended after the last text
    // line. Further copies must go, because the parser lets the last readable one win and would
    // still answer 4 in the "duplicates collapse" case. Entries under "## Done" can be marked too.
    const Case cases[] = {
        {"appended, one empty line before the next heading", "## Open\n### A\nbody\n\n\n\n### B\n",
         "## Open\n### A\nbody\n**Promoted:** #12\n\n### B\n"},
        {"replaced", "## Done\n### A\n**Promoted:** #3\nx\n", "## Done\n### A\n**Promoted:** #12\nx\n"},
        {"indented look-alike is body text", "## Open\n### A\n  **Promoted:** #3\n",
         "## Open\n### A\n  **Promoted:** #3\n**Promoted:** #12\n"},
        {"duplicates collapse", "## Open\n### A\n**Promoted:** #3\n**Promoted:** #4\n",
         "## Open\n### A\n**Promoted:** #12\n"},
        {"two spaces after the hashes", "## Open\n###  A\n", "## Open\n###  A\n**Promoted:** #12\n"},
        {"crlf kept", "## Open\r\n### A\r\nx\r\n", "## Open\r\n### A\r\nx\r\n**Promoted:** #12\r\n"},
    };
    for (const auto& c : cases) {
        const auto after = apply_promote(c.before, "A", 12);
        ASSERT_TRUE(after) << c.name;
        EXPECT_EQ(*after, c.after) << c.name;
        EXPECT_EQ(parse_todos(*after).at(0).promoted_to_issue, 12u) << c.name;
    }
    // An entry outside the program's two sections is not found, so there is no result.
    EXPECT_FALSE(apply_promote("## Later\n### A\n", "A", 1));
}

TEST(TodosEdit, IssueDescriptionLeavesOutBookkeepingFields) {
    const auto item = parse_todos(
                          "## Open\n### Fix login\nDetails\n**Priority:** P1\n**Created-at:** t\n"
                          "**Created-by-agent:** a\n  **Promoted:** #1\n**Source:** s\n")
                          .at(0);
    // The indented Promoted line is left out as well, although the parser treats an indented field
    // as body text. Priority is kept, since it tells the issue's reader something.
    EXPECT_EQ(issue_description(item),
              "# Fix login\n\nDetails\n**Priority:** P1\n\n---\n_Promoted from Vorn workspace TODOs._\n");
}

TEST(TodosEdit, Timestamp) {
    using namespace std::chrono;
    // The seconds count from the start of 1970 in UTC, so the result does not depend on the
    // machine's time zone.
    EXPECT_EQ(todo_timestamp(system_clock::time_point(seconds(1772355900))), "2026-03-01T09:05:00Z");
}

}  // namespace
}  // namespace vorn
