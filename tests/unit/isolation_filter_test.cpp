// An agent's own git in its worktree, on the repository's tracked instruction files that the
// program wrote its block into: the agent sees, diffs and commits its own edits of them, and
// the block never reaches git.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "agent/kinds.hpp"
#include "merge_test_support.hpp"
#include "platform/process.hpp"
#include "worktree/isolation.hpp"
#include "worktree/isolation_content.hpp"
#include "worktree/isolation_hide.hpp"

namespace vorn::test {
namespace {

// What git takes from a file's bytes through the filter.
std::string filtered(const std::string& bytes) {
    ProcessSpec spec;
    spec.program = "/bin/sh";
    spec.args = {"-c", isolation_clean_command()};
    spec.input = bytes;
    auto r = run_process(spec);
    EXPECT_TRUE(r.ok() && r->success()) << (r.ok() ? r->err : r.error().message());
    return r.ok() ? r->out : std::string();
}

// The filter takes out exactly what the commit of this program takes out.
TEST(IsolationFilter, TakesOutTheBlockAsTheProgramsCommitDoes) {
    const std::string notice = worktree_notice("/tmp/wt");
    const std::string block = "\n\n<!-- VORN-ISOLATION-START -->\n" + notice + "\n<!-- VORN-ISOLATION-END -->\n";
    struct Case {
        const char* what;
        std::string present;
        std::string head;  // the file at HEAD
        std::string want;  // what git reads
    };
    const std::vector<Case> cases = {
        {"block only", "# A\nx\n" + block, "# A\nx\n", "# A\nx\n"},
        {"edit above the block", "# B\nx\n" + block, "# A\nx\n", "# B\nx\n"},
        {"text after the block", "# A\n" + block + "more\n", "# A\n", "# A\nmore\n"},
        {"blank lines kept inside the agent's text", "# A\n\n\nx\n" + block, "# A\nx\n", "# A\n\n\nx\n"},
        {"line ends of the agent's text kept", "# A\r\nx\r\n" + block, "# A\r\nx\r\n", "# A\r\nx\r\n"},
        {"no block at all", "# A\nx\n", "# A\nx\n", "# A\nx\n"},
        {"a block left open stays", "# A\n\n<!-- VORN-ISOLATION-START -->\nhalf\n", "# A\n",
         "# A\n\n<!-- VORN-ISOLATION-START -->\nhalf\n"},
        {"the markers as words in a line are text", "see <!-- VORN-ISOLATION-START --> here\n", "",
         "see <!-- VORN-ISOLATION-START --> here\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(filtered(c.present), c.want);
        // The program's own commit takes the same content (none: the file as HEAD has it).
        if (std::string(c.what) == "a block left open stays" || std::string(c.what).starts_with("the markers"))
            continue;
        EXPECT_EQ(agent_content("AGENTS.md", c.present, c.head).value_or(c.head), c.want);
    }
}

class AgentsOwnGit : public ::testing::Test {
protected:
    Workspace w;
    Runtime rt{2, 4};

    // A worktree for an agent of `kind` whose instruction files were written and hidden as
    // at its start.
    fs::path started(const std::string& branch, AgentType kind) {
        const auto wt = w.add_worktree(branch);
        auto agent = create_agent(kind, "probe");
        agent->set_worktree_path(wt);
        NullEmitter quiet;
        write_isolation_files("a-" + branch, wt, agent->isolation_files(), quiet);
        std::vector<std::string> rels;
        for (const auto& f : agent->isolation_files()) rels.push_back(f.first);
        await(rt, hide_isolation_files(rt, wt, rels));
        return wt;
    }

    struct NullEmitter final : Emitter {
        void emit(std::string_view, const Json&) override {}
    };
};

struct OwnGitCase {
    const char* what;
    AgentType kind;
    std::string rel;                                // the tracked instruction file
    std::function<void(const fs::path& wt)> agent;  // what the agent does to it
    std::optional<std::string> committed;           // what its own commit carries; none: deleted
    bool changed = true;                            // whether git shows it a change at all
};

TEST_F(AgentsOwnGit, SeesAndCommitsItsOwnEditsAndNeverTheBlock) {
    const auto edit_first_line = [](std::string rel, std::string line) {
        return [rel, line](const fs::path& wt) {
            const auto text = read_file(wt / rel);
            write_file(wt / rel, line + text.substr(text.find('\n')));
        };
    };
    const std::vector<OwnGitCase> cases = {
        {"Codex agent that changed nothing", AgentType::Codex, "AGENTS.md", [](const fs::path&) {}, "# Rules\nkeep\n",
         false},
        {"Codex agent that edited AGENTS.md", AgentType::Codex, "AGENTS.md",
         edit_first_line("AGENTS.md", "# Rules (reviewed)"), "# Rules (reviewed)\nkeep\n"},
        {"Codex agent that added below the block", AgentType::Codex, "AGENTS.md",
         [](const fs::path& wt) { write_file(wt / "AGENTS.md", read_file(wt / "AGENTS.md") + "Use tabs.\n"); },
         "# Rules\nkeep\nUse tabs.\n"},
        {"Codex agent that deleted AGENTS.md", AgentType::Codex, "AGENTS.md",
         [](const fs::path& wt) { fs::remove(wt / "AGENTS.md"); }, std::nullopt},
        {"Claude Code agent that edited .claude/CLAUDE.md", AgentType::ClaudeCode, ".claude/CLAUDE.md",
         edit_first_line(".claude/CLAUDE.md", "# Notes (kept)"), "# Notes (kept)\nkeep\n"},
        {"Kimi agent that edited KIMI.md", AgentType::KimiCode, "KIMI.md", edit_first_line("KIMI.md", "# Kimi (new)"),
         "# Kimi (new)\nkeep\n"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string first = c.rel == "AGENTS.md" ? "# Rules" : c.rel == "KIMI.md" ? "# Kimi" : "# Notes";
        write_file(w.ws / c.rel, first + "\nkeep\n");
        git(w.ws, {"add", "--", c.rel});
        // Several cases share a file: it is committed once.
        if (!git(w.ws, {"status", "--porcelain", "--untracked-files=no"}).empty())
            git(w.ws, {"commit", "-q", "-m", "track " + c.rel});
        const std::string users_status = git(w.ws, {"status", "--porcelain", "--untracked-files=no"});
        const auto wt = started("own" + std::to_string(++n), c.kind);
        ASSERT_NE(read_file(wt / c.rel).find("VORN-ISOLATION-START"), std::string::npos);
        EXPECT_EQ(git(wt, {"status", "--porcelain", "--untracked-files=no"}), "");

        c.agent(wt);
        const std::string status = git(wt, {"status", "--porcelain", "--untracked-files=no"});
        if (!c.changed) {
            EXPECT_EQ(status, "");
            EXPECT_EQ(git(wt, {"diff"}), "");
            continue;
        }
        EXPECT_EQ(status, std::string(c.committed ? " M " : " D ") + c.rel);
        const std::string diff = git(wt, {"diff"});
        EXPECT_NE(diff.find("a/" + c.rel), std::string::npos) << diff;
        EXPECT_EQ(diff.find("VORN-ISOLATION"), std::string::npos) << diff;
        EXPECT_EQ(diff.find("You are running inside"), std::string::npos) << diff;

        git(wt, {"add", "-A"});
        git(wt, {"commit", "-q", "-m", "the agent's own commit"});
        if (c.committed) {
            EXPECT_EQ(git(wt, {"show", "HEAD:" + c.rel}) + "\n", *c.committed);
            // The block stays in its file for the agent to read, and is still no change.
            EXPECT_NE(read_file(wt / c.rel).find("VORN-ISOLATION-START"), std::string::npos);
        } else {
            EXPECT_NE(git_try(wt, {"cat-file", "-e", "HEAD:" + c.rel}).exit_code, 0);
        }
        EXPECT_EQ(git(wt, {"status", "--porcelain", "--untracked-files=no"}), "");
        // The user's checkout and configuration know nothing of it.
        EXPECT_EQ(git(w.ws, {"status", "--porcelain", "--untracked-files=no"}), users_status);
        EXPECT_EQ(git_try(w.ws, {"config", "--get-regexp", "^filter\\."}).out, "");
        EXPECT_EQ(git_try(w.ws, {"check-attr", "filter", "--", c.rel}).out, c.rel + ": filter: unspecified\n");
    }
}

// A worktree from an earlier version, where the file was flagged skip-worktree: its next
// start lets git see the agent's edit made meanwhile.
TEST_F(AgentsOwnGit, AnEarlierHiddenFileIsShownAgainOnTheNextStart) {
    commit_file(w.ws, "AGENTS.md", "# Rules\nkeep\n", "rules");
    const auto wt = w.add_worktree("old");
    auto agent = create_agent(AgentType::Codex, "probe");
    agent->set_worktree_path(wt);
    NullEmitter quiet;
    write_isolation_files("old", wt, agent->isolation_files(), quiet);
    git(wt, {"update-index", "--skip-worktree", "--", "AGENTS.md"});
    const fs::path git_dir = git(wt, {"rev-parse", "--path-format=absolute", "--git-dir"});
    write_file(git_dir / std::string(kIsolationHiddenFile), "AGENTS.md\n");
    const auto text = read_file(wt / "AGENTS.md");
    write_file(wt / "AGENTS.md", "# Rules (agent)" + text.substr(text.find('\n')));
    EXPECT_EQ(git(wt, {"status", "--porcelain", "--untracked-files=no"}), "");

    write_isolation_files("old", wt, agent->isolation_files(), quiet);
    await(rt, hide_isolation_files(rt, wt, {"AGENTS.md"}));
    EXPECT_EQ(git(wt, {"status", "--porcelain", "--untracked-files=no"}), " M AGENTS.md");
    EXPECT_EQ(read_isolation_record(git_dir).count("AGENTS.md"), 0u);
    git(wt, {"commit", "-q", "-a", "-m", "own"});
    EXPECT_EQ(git(wt, {"show", "HEAD:AGENTS.md"}) + "\n", "# Rules (agent)\nkeep\n");
}

// A block that came with the repository is the repository's: it is not taken out.
TEST_F(AgentsOwnGit, ABlockCommittedToTheRepositoryIsLeftAsItIs) {
    const std::string shipped =
        "# Rules\n\n<!-- VORN-ISOLATION-START -->\nsomeone's notice\n<!-- VORN-ISOLATION-END -->\n";
    commit_file(w.ws, "AGENTS.md", shipped, "rules with a block");
    const auto wt = started("shipped", AgentType::Codex);
    EXPECT_EQ(read_file(wt / "AGENTS.md"), shipped);
    EXPECT_EQ(git(wt, {"status", "--porcelain", "--untracked-files=no"}), "");
    EXPECT_EQ(git_try(wt, {"check-attr", "filter", "--", "AGENTS.md"}).out, "AGENTS.md: filter: unspecified\n");
}

}  // namespace
}  // namespace vorn::test
