// Input no caller means, from the page, from repositories and from stored files: every
// command with arguments of the wrong type or shape, with arguments that are not an object and
// with odd texts; repositories with odd file names; damaged stored files. Each call must answer;
// none may take the core down (an exception escaping a command ends the process).
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "app/dispatcher.hpp"
#include "support/core_fixture.hpp"

namespace vorn {
namespace {
namespace fs = std::filesystem;

// An argument object whose every known key holds `value`.
// The keys come from the command's entry, so that a hostile value reaches each one it reads.
Json every_key(const CommandEntry& e, const Json& value) {
    Json args = Json::object();
    for (std::string_view key : e.keys.names()) args[std::string(key)] = value;
    return args;
}

// An answer: a value, or an error that says something. (A call that ends the core never
// answers; the process is gone.)
void expect_answer(const CommandResult& r, const std::string& label) {
    if (!r.ok()) {
        EXPECT_FALSE(r.error().empty()) << label;
    }
}

// Values no key accepts as it stands: wrong scalar types, numbers out of every integer range,
// containers holding the wrong things.
std::vector<Json> hostile_values() {
    return {
        Json(nullptr),
        Json(true),
        Json(-1),
        Json(1e308),
        Json(-1e308),
        Json(18446744073709551615ull),
        Json(std::numeric_limits<std::int64_t>::min()),
        Json::array(),
        Json::array({nullptr, 1, Json::object(), Json::array({Json::array()})}),
        Json::object(),
        Json{{"a", Json{{"b", Json::array({1, "x", nullptr})}}}, {"", nullptr}},
    };
}

// Commands that take no arguments and copy or delete files of the machine's own (the
// installation's backup, the temporary folder's files) have nothing for these values to reach.
bool takes_no_arguments_and_touches_the_machine(std::string_view name) {
    return name == "backup_current_version" || name == "cleanup_temp_files";
}

// Commands that hand a folder to the desktop's file manager: a text reaching them opens a
// window, which is what they are for.
bool opens_the_desktop(std::string_view name) { return name == "reveal_in_os" || name == "reveal_workspace_in_os"; }

TEST(HostileArguments, EveryCommandAnswersEveryWrongTypeWithoutFailingTheCore) {
    test::CoreFixture f;
    for (const CommandEntry& e : command_table()) {
        if (takes_no_arguments_and_touches_the_machine(e.name)) continue;
        const std::string name(e.name);
        for (const Json& value : hostile_values())
            expect_answer(f.call(name, every_key(e, value)), name + " with " + value.dump());
    }
    // The core still answers afterwards.
    EXPECT_TRUE(f.call("get_preferences").ok());
    EXPECT_TRUE(f.call("get_agents").ok());
}

TEST(HostileArguments, ArgumentsThatAreNotAnObjectAreRefusedOrIgnored) {
    test::CoreFixture f;
    const std::vector<Json> not_objects = {Json(nullptr), Json(7), Json("agentId"), Json::array({"agentId", "x"})};
    for (const CommandEntry& e : command_table()) {
        if (takes_no_arguments_and_touches_the_machine(e.name)) continue;
        const std::string name(e.name);
        for (const Json& args : not_objects) expect_answer(f.call(name, args), name + " with " + args.dump());
    }
    EXPECT_TRUE(f.call("get_preferences").ok());
}

// Texts of the right type that no caller means: empty, relative, option-shaped, a format
// string, control and invalid UTF-8 bytes, a long one. The program's own working folder is
// not the user's: nothing may be created there, whatever the texts.
TEST(HostileArguments, TextsReachNoFolderButTheOnesTheyName) {
    test::TempDir cwd;
    {
        test::WorkingFolder inside(cwd.path());
        test::CoreFixture f;
        const std::vector<std::string> texts = {
            "", ".", "-x", "--help", "a\nb", "%s{}%n", std::string("a\0b", 3), "\xff\xfe", std::string(65536, 'a')};
        for (const CommandEntry& e : command_table()) {
            if (takes_no_arguments_and_touches_the_machine(e.name) || opens_the_desktop(e.name)) continue;
            const std::string name(e.name);
            for (const std::string& text : texts) expect_answer(f.call(name, every_key(e, text)), name);
        }
        EXPECT_TRUE(f.call("get_preferences").ok());
        (void)f.call("shutdown_agents");
    }
    std::vector<std::string> made;
    for (const auto& entry : fs::directory_iterator(cwd.path())) made.push_back(entry.path().filename().string());
    EXPECT_TRUE(made.empty()) << "created in the working folder: " << ::testing::PrintToString(made);
}

// A repository as users leave them: names that are not UTF-8, hold a line break or look
// like options, committed, changed and new, on a branch. Every reading command answers with
// text the page can parse.
TEST(HostileRepository, OddFileNamesReachThePageAsText) {
    test::CoreFixture f;
    test::TempDir dir;
    const fs::path repo = test::make_repo(dir.path() / "repo");
    const std::vector<std::string> names = {"caf\xe9.txt", "line\nbreak.txt", "-x.txt", "tab\there.txt", "\xff\xfe"};
    for (const auto& n : names) test::write_file(repo / n, "TODO: first\n");
    test::must({"git", "add", "-A"}, repo);
    test::must({"git", "-c", "user.name=T", "-c", "user.email=t@e", "commit", "-qm", "odd names"}, repo);
    test::must({"git", "checkout", "-qb", "topic"}, repo);
    for (const auto& n : names) test::write_file(repo / n, "TODO: second\nFIXME: more\n");
    test::write_file(repo / "new\xe9.txt", "HACK: new\n");
    const std::string ws = repo.string();
    const std::vector<std::pair<std::string, Json>> calls = {
        {"list_workspace_files", {{"workspacePath", ws}, {"showHidden", true}}},
        {"list_inline_todos", {{"workspace", ws}, {"force", true}}},
        {"get_workspace_branch_diff", {{"workspacePath", ws}, {"targetBranch", "main"}}},
        {"get_branch_commits", {{"workspacePath", ws}, {"targetBranch", "main"}}},
        {"list_branches", {{"workspacePath", ws}}},
        {"get_branch_status", {{"workspacePath", ws}}},
        {"read_workspace_file", {{"workspacePath", ws}, {"relPath", "caf\xc3\xa9.txt"}}},
        {"detect_project", {{"worktreePath", ws}}},
    };
    for (const auto& [name, args] : calls) {
        const CommandResult r = f.call(name, args);
        // The fixture parses text answers as the page does; an answer reaching here is text.
        if (r.ok()) {
            EXPECT_NO_THROW((void)r.value().dump()) << name;
        }
        expect_answer(r, name);
    }
    const CommandResult listed = f.call("list_workspace_files", {{"workspacePath", ws}, {"showHidden", true}});
    ASSERT_TRUE(listed.ok()) << listed.error();
    EXPECT_NE(listed.value().dump().find("line\\nbreak.txt"), std::string::npos) << listed.value().dump();
    const CommandResult todos = f.call("list_inline_todos", {{"workspace", ws}, {"force", true}});
    ASSERT_TRUE(todos.ok()) << todos.error();
    // Names that are not UTF-8 reach the page with replacement characters.
    EXPECT_NE(todos.value().dump().find("caf\xef\xbf\xbd.txt"), std::string::npos) << todos.value().dump();
    EXPECT_NE(todos.value().dump().find("line\\nbreak.txt"), std::string::npos);
}

// The files the program keeps, damaged or written by someone else: not JSON, cut off, nested
// past any sense, of the wrong shape, not UTF-8, large. Every command reading them answers and
// the core keeps running.
TEST(HostileFiles, DamagedStoredFilesAreAnsweredNotFatal) {
    const std::vector<std::string> contents = {"",
                                               "null",
                                               "[]",
                                               "{",
                                               std::string(100000, '[') + std::string(100000, ']'),
                                               R"({"agents":5,"chains":"x","saved_at":[],"version":"x","entries":7,)"
                                               R"("recentWorkspaces":{},"presets":3,"activePreset":[],"links":"x"})",
                                               R"({"agents":[{"id":5,"name":[]}],"chains":[{}],"entries":{"a":9}})",
                                               "{\"x\":\"\xff\xfe\"}",
                                               "- [ ] \xff\n- [x]\n# \n" + std::string(3 << 20, 'x')};
    for (const std::string& content : contents) {
        test::CoreFixture f;
        test::TempDir dir;
        const fs::path repo = test::make_repo(dir.path() / "repo");
        fs::create_directories(f.data_dir());
        fs::create_directories(repo / ".vorn");
        for (const char* name : {"preferences.json", "layouts.json", "session.json", "launches.json",
                                 "rollback-info.json", "stable-version.json"})
            test::write_file(f.data_dir() / name, content);
        test::write_file(repo / ".vorn" / "hook-consent.local.json", content);
        test::write_file(repo / ".vorn" / "worktree-state.json", content);
        test::write_file(repo / "TODOS.md", content);
        const std::string ws = repo.string();
        const std::vector<std::pair<std::string, Json>> calls = {
            {"get_preferences", Json::object()},
            {"get_layouts", Json::object()},
            {"restore_session", Json::object()},
            {"get_chains", Json::object()},
            {"get_rollback_info", Json::object()},
            {"list_todos", {{"workspace", ws}, {"force", true}}},
            {"create_todo", {{"workspace", ws}, {"title", "t"}}},
            {"lookup_hook_consent", {{"sourcePath", ws}, {"relPath", "h.sh"}, {"hash", "abc"}}},
            {"get_tracked_symlinks", {{"worktreePath", ws}}},
            {"save_preferences", {{"preferences", {{"a", 1}}}}},
        };
        for (const auto& [name, args] : calls) expect_answer(f.call(name, args), name);
        EXPECT_TRUE(f.call("get_agents").ok());
        // A core starting over the damaged folder starts.
        Core again(SessionManager{f.data_dir()}, 1);
    }
}

}  // namespace
}  // namespace vorn
