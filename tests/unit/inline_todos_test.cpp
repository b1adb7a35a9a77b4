#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "app/dispatcher.hpp"
#include "commands/todos.hpp"
#include "support/core_fixture.hpp"
#include "todos/ignore.hpp"
#include "todos/inline.hpp"

namespace vorn {
namespace {
namespace fs = std::filesystem;
using test::must;
using test::write_file;

// Runs the walk with an empty list of names to skip, so what is missing from the result was left
// out by ignore rules or by the walk's own treatment of hidden entries and links. Returning true
// asks the walk to go on. The set drops the order and would also hide a path reported twice.
std::set<std::string> walked(const fs::path& root) {
    std::set<std::string> out;
    walk_files(root, {}, [&](const WalkEntry& e) {
        out.insert(std::string(e.rel));
        return true;
    });
    return out;
}

TEST(Wildmatch, GitPatternSemantics) {
    struct Case {
        const char* pattern;
        const char* text;
        bool match;
    };
    const Case cases[] = {
        {"*.log", "a.log", true},
        {"*.log", "dir/a.log", false},
        {"a/*/c", "a/b/c", true},
        {"a/*/c", "a/b/x/c", false},
        {"a/**/c", "a/c", true},
        {"a/**/c", "a/b/x/c", true},
        {"**/c", "c", true},
        {"**/c", "x/y/c", true},
        {"a/**", "a/b/c", true},
        {"a/**", "a", false},
        {"a**b", "axxb", true},
        {"a**b", "ax/xb", false},
        {"a?c", "abc", true},
        {"a?c", "a/c", false},
        {"[xy]z", "xz", true},
        {"[!xy]z", "xz", false},
        {"[^xy]z", "qz", true},
        {"[a-c]q", "bq", true},
        {"[a-c]q", "dq", false},
        {"[[:digit:]]x", "7x", true},
        {"[[:digit:]]x", "ax", false},
        {"\\#a", "#a", true},
        {"\\*", "*", true},
        {"\\*", "x", false},
        {"[]]", "]", true},
        {"[", "[", false},
        {"abc", "abc", true},
        {"abc", "abcd", false},
    };
    // EXPECT lets the remaining rows run after a failure, and the message names the row, since all
    // rows share this one line.
    for (const auto& c : cases) EXPECT_EQ(wildmatch(c.pattern, c.text), c.match) << c.pattern << " vs " << c.text;
}

// Patterns are looked up by kind (exact names, exact paths, extensions, prefixes, other
// globs), yet the last matching line must still decide across all kinds.
TEST(IgnoreRules, LastMatchingLineDecidesAcrossPatternKinds) {
    using V = IgnoreRules::Verdict;
    // One whole ignore file and one path to judge against it. A pattern ending in a slash can
    // match only when is_dir is true. V::None means that no line matched, which differs from
    // V::Keep, where the last matching line was a negation.
    struct Case {
        const char* rules;
        const char* path;
        bool is_dir;
        V verdict;
    };
    // Many rules appear twice with their lines swapped, because a lookup that tried one kind of
    // pattern before another would get only one of the two orders right. In "*.log/", "*.log",
    // "!x.log/" with the file x.log, the first and third lines are for folders only, so the middle
    // one decides and the verdict is Ignore. In "tmp1*", "tmp12*", "!tmp123" all three lines match
    // a/tmp123, and the last gives Keep.
    const Case cases[] = {
        {"*.log\n!keep.log\n", "keep.log", false, V::Keep},
        {"!keep.log\n*.log\n", "keep.log", false, V::Ignore},
        {"keep.log\n!*.log\n", "keep.log", false, V::Keep},
        {"*.log\n!k*\n", "keep.log", false, V::Keep},
        {"!k*\n*.log\n", "keep.log", false, V::Ignore},
        {"*.tar.gz\n", "a.tar.gz", false, V::Ignore},
        {"*.tar.gz\n", "a.gz", false, V::None},
        {"*.gz\n!a.t?r.gz\n", "a.tar.gz", false, V::Keep},
        {"*.\n", "name.", false, V::Ignore},
        {"*.\n", "name", false, V::None},
        {"*~\n", "notes.txt~", false, V::Ignore},
        {"build\n", "src/build", true, V::Ignore},
        {"build/\n", "src/build", false, V::None},
        {"build/\n!build\n", "build", true, V::Keep},
        {"!build\nbuild/\n", "build", true, V::Ignore},
        {"/out\n", "out", true, V::Ignore},
        {"/out\n", "src/out", true, V::None},
        {"docs/out\n", "docs/out", false, V::Ignore},
        {"docs/out\n", "x/docs/out", false, V::None},
        {"tmp*\n", "tmpfile", false, V::Ignore},
        {"tmp*\n", "a/tmpfile", false, V::Ignore},
        {"tmp*\n", "atmp", false, V::None},
        {"*.log/\n", "x.log", false, V::None},
        {"*.log/\n*.log\n!x.log/\n", "x.log", false, V::Ignore},
        {"**/gen\n!a/gen\n", "a/gen", true, V::Keep},
        {"a/gen\n**/gen\n", "a/gen", true, V::Ignore},
        {"\\#x\n", "#x", false, V::Ignore},
        {"*.LOG\n", "a.log", false, V::None},
        // Prefixes of names and of paths, folders anywhere, and tails, each against the others.
        {"tmp*\n!tmp1*\n", "tmp12", false, V::Keep},
        {"!tmp1*\ntmp*\n", "tmp12", false, V::Ignore},
        {"tmp12*\n", "tmp1", false, V::None},
        {"tmp1*\ntmp12*\n!tmp123\n", "a/tmp123", false, V::Keep},
        {"t?p*\n!*p1\n", "tmp1", false, V::Keep},
        {"docs/b*/*.html\n!docs/build1/index.html\n", "docs/build1/index.html", false, V::Keep},
        {"!docs/build1/index.html\ndocs/b*/*.html\n", "docs/build1/index.html", false, V::Ignore},
        {"docs/build1/*.html\n", "docs/build12/a.html", false, V::None},
        {"docs/build1/*.html\n", "docs/build1/sub/a.html", false, V::None},
        {"docs/build1/*.html\n", "x/docs/build1/a.html", false, V::None},
        {"**/logs1/**\n", "a/logs1/b", false, V::Ignore},
        {"**/logs1/**\n", "a/logs1", true, V::None},
        {"**/logs1/**\n", "a/logs12/b", false, V::None},
        {"**/logs1\n!a/logs1\n", "a/logs1", true, V::Keep},
        {"!a/logs1\n**/logs1\n", "a/logs1", true, V::Ignore},
        {"*/gen/*.c\n", "src/gen/x.c", false, V::Ignore},
        {"*/gen/*.c\n", "src/a/gen/x.c", false, V::None},
        {"[ab]x.txt\n!*.txt\n", "ax.txt", false, V::Keep},
        {"!*.txt\n[ab]x.txt\n", "ax.txt", false, V::Ignore},
        {"[ab]x.txt\n", "cx.txt", false, V::None},
        {"*[0-9].txt\n", "a/v2.txt", false, V::Ignore},
        {"*\\.txt\n", "a.txt", false, V::Ignore},
        {"a]b*\n", "a]bc", false, V::Ignore},
        {"**/*.o\n!keep/*.o\n", "keep/x.o", false, V::Keep},
        {"src/**/*.md\n", "src/a/b/c.md", false, V::Ignore},
        {"src/**/*.md\n", "lib/src/c.md", false, V::None},
    };
    for (const auto& c : cases) {
        // The rules are parsed afresh for each row, so no line of one row can affect the next.
        EXPECT_EQ(IgnoreRules::parse(c.rules).match(c.path, c.is_dir), c.verdict) << c.rules << " for " << c.path;
    }
}

// Gives each test its own HOME and XDG_CONFIG_HOME below a temporary folder. Both the walk and the
// git processes started by the helpers take their user-wide settings from there, so the ignore
// file of whoever runs the tests can't change a result.
class IgnoreWalk : public ::testing::Test {
protected:
    IgnoreWalk()
        : home_var_("HOME", (tmp_.path() / "home").string()),
          xdg_var_("XDG_CONFIG_HOME", (tmp_.path() / "config").string()) {
        fs::create_directories(tmp_.path() / "home");
        // This is where git looks for the user-wide excludes file by default. Its one pattern
        // holds in each repository these tests create, which is why f.bak is left out although no
        // .gitignore names it.
        write_file(tmp_.path() / "config" / "git" / "ignore", "*.bak\n");
    }
    // Must stay the first member: members are built in order of declaration, and the two variables
    // below take their values from tmp_.path(). They are also destroyed before the folder is.
    test::TempDir tmp_;
    test::EnvVar home_var_;
    test::EnvVar xdg_var_;
};

// Every file that git would leave unignored, as `git check-ignore` reports it for the file
// and each of its folders.
std::set<std::string> expected_by_git(const fs::path& repo, const fs::path& root) {
    // Folders are gathered along with files, because a file may be ignored only through a folder
    // above it and the check below looks each of those folders up.
    std::vector<std::string> paths;
    // The iterator is kept in hand, rather than hidden in a range loop, because skipping the
    // contents of .git needs a call on the iterator itself.
    for (auto it = fs::recursive_directory_iterator(repo); it != fs::recursive_directory_iterator(); ++it) {
        const std::string rel = fs::relative(it->path(), repo).generic_string();
        if (rel == ".git" || rel.starts_with(".git/")) {
            it.disable_recursion_pending();
            continue;
        }
        paths.push_back(rel);
    }
    std::string input;
    for (const auto& p : paths) input += p + "\n";
    // The list is put inside .git so that it never becomes one of the files being compared.
    const fs::path list = repo / ".git" / "paths.txt";
    write_file(list, input);
    // check-ignore exits 1 when nothing is ignored; read its output either way.
    const auto r = test::run_cmd({"sh", "-c", "git check-ignore --no-index --stdin < .git/paths.txt"}, repo);
    std::set<std::string> ignored;
    std::size_t pos = 0;
    // Relies on git ending each path with a newline, the last one included. Empty output skips the
    // loop and leaves nothing ignored.
    while (pos < r.out.size()) {
        auto nl = r.out.find('\n', pos);
        ignored.insert(r.out.substr(pos, nl - pos));
        pos = nl + 1;
    }
    // The trailing slash stops a root "src" from also taking in a sibling such as "src2". For the
    // repository itself the prefix is empty, so each path passes the test and is returned whole.
    const std::string root_rel = root == repo ? "" : fs::relative(root, repo).generic_string() + "/";
    std::set<std::string> out;
    for (const auto& p : paths) {
        // symlink_status looks at the link and not at its target, so links are dropped here
        // together with folders.
        if (!fs::is_regular_file(fs::symlink_status(repo / p))) continue;
        if (!p.starts_with(root_rel)) continue;
        bool keep = true, hidden = false;
        std::string prefix;
        std::size_t start = 0;
        // Goes through the path one folder at a time and looks up each leading part. For
        // "build-out/back.txt" the first slash is at 9, so the first round looks up "build-out",
        // which git reports, and the file is out whatever is said of it by name. In the last round
        // slash is npos, and substr then yields the whole path.
        for (;;) {
            const auto slash = p.find('/', start);
            const std::string part = p.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
            if (part.starts_with(".")) hidden = true;
            prefix = p.substr(0, slash);
            if (ignored.count(prefix)) keep = false;
            if (slash == std::string::npos) break;
            start = slash + 1;
        }
        if (keep && !hidden) out.insert(p.substr(root_rel.size()));
    }
    return out;
}

TEST_F(IgnoreWalk, AgreesWithGitCheckIgnore) {
    const fs::path repo = tmp_.path() / "repo";
    fs::create_directories(repo);
    must({"git", "init", "-q", repo.string()});
    // A pattern with a slash before its end is tied to this folder: sub/anch.txt is ignored and
    // other/sub/anch.txt is not. The blanks after trailing.txt are not part of the pattern, and
    // the backslash keeps the line for #hash.txt from being a comment. The negation of
    // build-out/back.txt has no effect, because the folder above it is already ignored.
    write_file(repo / ".gitignore",
               "# comment\n*.log\n!keep.log\n/rootonly.txt\nbuild-out/\n!build-out/back.txt\ndocs/**/gen\n"
               "**/tmpdir\na?c.txt\n[xy]z.txt\n\\#hash.txt\ntrailing.txt   \nsub/anch.txt\nwild/*/mid.txt\n"
               "dironly/\n");
    // Patterns here count from src: "/local.txt" ignores src/local.txt but leaves the local.txt at
    // the top, and "inner/" doesn't reach the top-level inner folder.
    write_file(repo / "src" / ".gitignore", "*.gen\n!important.gen\ninner/\n/local.txt\n");
    write_file(repo / ".git" / "info" / "exclude", "secret.txt\n");
    // Most ignored names have a near twin that must stay, such as xz.txt and zz.txt. Others test a
    // folder-only pattern against a plain file: dironly is a file at the top and a folder below x.
    // No path may be both a file and a folder, or it couldn't be written.
    for (const char* f : {"a.log",
                          "keep.log",
                          "rootonly.txt",
                          "src/rootonly.txt",
                          "build-out/x.txt",
                          "build-out/back.txt",
                          "src/build-out",
                          "docs/a/gen",
                          "docs/gen/x.txt",
                          "docs/ok.txt",
                          "deep/tmpdir/x.txt",
                          "abc.txt",
                          "axc.txt",
                          "a/c.txt",
                          "xz.txt",
                          "zz.txt",
                          "#hash.txt",
                          "trailing.txt",
                          "sub/anch.txt",
                          "other/sub/anch.txt",
                          "src/x.gen",
                          "src/important.gen",
                          "src/inner/y.txt",
                          "inner/y.txt",
                          "src/local.txt",
                          "local.txt",
                          "secret.txt",
                          "src/secret.txt",
                          "f.bak",
                          "src/deeper/g.bak",
                          "src/ok.txt",
                          "spaced name.txt",
                          "\xc3\xbcn\xc3\xaf.txt",
                          "wild/a/mid.txt",
                          "wild/a/b/mid.txt",
                          "dironly",
                          "x/dironly/in.txt",
                          "src/nested/keep.log",
                          "src/nested/drop.log"}) {
        write_file(repo / f, "x\n");
    }
    const auto ours = walked(repo);
    const auto git = expected_by_git(repo, repo);
    EXPECT_EQ(ours, git);
    // Spot checks, so a shared mistake of both sides cannot hide.
    EXPECT_TRUE(ours.count("keep.log"));
    EXPECT_FALSE(ours.count("a.log"));
    EXPECT_FALSE(ours.count("build-out/back.txt"));  // a file in an ignored folder stays ignored
    EXPECT_TRUE(ours.count("src/build-out"));        // a folder-only pattern does not match a file
    EXPECT_FALSE(ours.count("secret.txt"));          // info/exclude
    EXPECT_FALSE(ours.count("src/deeper/g.bak"));    // the global excludes file
    EXPECT_TRUE(ours.count("inner/y.txt"));

    // Walking from a subfolder still honours the ignore files above it.
    const auto sub = walked(repo / "src");
    EXPECT_EQ(sub, expected_by_git(repo, repo / "src"));
    // Results are relative to the folder the walk starts from, so this name stands for
    // src/secret.txt, ignored by the repository's exclude file, and x.gen below stands for
    // src/x.gen, ignored by src/.gitignore.
    EXPECT_FALSE(sub.count("secret.txt"));
    EXPECT_FALSE(sub.count("x.gen"));
}

TEST_F(IgnoreWalk, AgreesWithGitCheckIgnoreOnALargeMixedIgnoreFile) {
    const fs::path repo = tmp_.path() / "big";
    fs::create_directories(repo);
    must({"git", "init", "-q", repo.string()});
    std::string rules;
    // Each round adds five forms: an exact name, an extension, a name prefix, a folder at the top,
    // and a path with a wildcard, 1,500 lines in all. The numbers make many patterns the beginning
    // of others: x.e10 must be caught by "*.e10" and not by "*.e1", while x.e1x matches neither
    // and stays.
    for (int i = 0; i < 300; ++i) {
        rules += "name" + std::to_string(i) + "\n";
        rules += "*.e" + std::to_string(i) + "\n";
        rules += "pre" + std::to_string(i) + "*\n";
        rules += "/top" + std::to_string(i) + "/\n";
        rules += "d" + std::to_string(i) + "/n?\n";
    }
    // Negations and overrides that cross kinds, after the bulk.
    rules += "!name7\n!keep.e3\n*.e3.bak\n!pre5x\npre5x.e9\nname1/\n[nq]ame2\n**/deep/name4\n";
    write_file(repo / ".gitignore", rules);
    // Traces of the overrides: keep.e3 matches "*.e3" early on and "!keep.e3" later, so it stays,
    // in the folder a as well. pre5x is ignored by "pre5*" and then brought back, but pre5x.e9 is
    // named again after that and is out. name1f is no match for the exact name1. a/top2/f and
    // a/d3/n1 stay because their patterns hold only at the top.
    for (const char* f :
         {"name0", "a/name0", "name7",        "x.e1",       "keep.e3", "a/keep.e3", "z.e3.bak", "pre5x",   "pre5x.e9",
          "pre5",  "apre5",   "top2/f",       "a/top2/f",   "d3/n1",   "d3/nn",     "a/d3/n1",  "name1/f", "name1f",
          "qame2", "name2",   "x/deep/name4", "deep/name4", "name4",   "plain.txt", "e1",       "x.e10",   "x.e1x"}) {
        write_file(repo / f, "x\n");
    }
    const auto ours = walked(repo);
    EXPECT_EQ(ours, expected_by_git(repo, repo));
    EXPECT_TRUE(ours.count("name7"));
    EXPECT_TRUE(ours.count("keep.e3"));
    EXPECT_FALSE(ours.count("z.e3.bak"));
    EXPECT_TRUE(ours.count("pre5x"));
    EXPECT_FALSE(ours.count("pre5x.e9"));
    EXPECT_TRUE(ours.count("plain.txt"));
    EXPECT_FALSE(ours.count("x.e1"));
}

// The paths `git ls-files -z` lists with these options, less the hidden ones the walk
// passes over.
std::vector<std::string> listed_by_git_with(const fs::path& repo, const std::vector<std::string>& options) {
    // With -z each path ends in a NUL and is printed without quotes, so names with spaces,
    // brackets or a blank at the end come back byte for byte.
    std::vector<std::string> argv{"git", "ls-files", "-z"};
    argv.insert(argv.end(), options.begin(), options.end());
    const auto r = test::run_cmd(argv, repo);
    // An ASSERT can't be used in a function that returns a value, so after a failure the helper
    // still returns what it read and the comparison in the caller goes on.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < r.out.size()) {
        const std::size_t end = r.out.find('\0', pos);
        const std::string p = r.out.substr(pos, end - pos);
        pos = end + 1;
        // Tests both places a hidden part can begin, the start of the path and just after a slash.
        // This also drops the fixtures' own ignore files, such as src/.gitignore.
        if (p.starts_with(".") || p.find("/.") != std::string::npos) continue;
        out.push_back(p);
    }
    return out;
}

// Every untracked file git shows (`git ls-files --others --exclude-standard`).
std::set<std::string> shown_by_git(const fs::path& repo) {
    const auto listed = listed_by_git_with(repo, {"--others", "--exclude-standard"});
    return {listed.begin(), listed.end()};
}

// Each row is a fresh repository holding the same files under different ignore files; the
// walk must leave out exactly what git leaves out.
TEST_F(IgnoreWalk, AgreesWithGitLsFilesAcrossPatternForms) {
    // One set of names serves all the rows below, so each pattern also meets files it has no
    // business with. The odd names are deliberate: "[x].txt", "!bang" and "trail " can only be
    // named by a pattern that escapes its special characters.
    const char* const files[] = {"a.log",
                                 "keep.log",
                                 "src/a.log",
                                 "src/keep.log",
                                 "tmpfile",
                                 "tmp1.txt",
                                 "tmp12.txt",
                                 "src/tmp2/x.c",
                                 "atmp",
                                 "docs/build1/index.html",
                                 "docs/build1/sub/page.html",
                                 "docs/build1/style.css",
                                 "docs/build12/a.html",
                                 "x/docs/build1/b.html",
                                 "logs1/a.txt",
                                 "a/logs1/b.txt",
                                 "a/b/logs1/c/d.txt",
                                 "a/logs12/x.txt",
                                 "logs2",
                                 "out1/f.txt",
                                 "src/out1/f.txt",
                                 "gen1/f.c",
                                 "src/gen1/f.c",
                                 "src/gen1/g.c",
                                 "gen1.c",
                                 "abc.txt",
                                 "a-c.txt",
                                 "aXc.txt",
                                 "[x].txt",
                                 "#hash",
                                 "!bang",
                                 "sp ace.txt",
                                 "trail ",
                                 "name.tar.gz",
                                 "name.gz",
                                 "notes.txt~",
                                 "src/deep/er/file.md",
                                 "src/deep/file.md",
                                 "README.md",
                                 "Upper.txt",
                                 "lib/x.so",
                                 "lib/x.so.1",
                                 "v2.txt"};
    struct Case {
        const char* name;
        const char* root_rules;
        std::vector<std::pair<const char*, const char*>> nested;  // folder, its .gitignore
        const char* ignored;                                      // a file git leaves out
        const char* kept;                                         // and one it shows
    };
    const Case cases[] = {
        {"name prefixes", "tmp*\n!tmp1*\nsrc/tmp*\n", {}, "tmpfile", "tmp12.txt"},
        {"name suffixes", "*.log\n!keep.*\n*~\n*.tar.gz\n*.so*\n", {}, "notes.txt~", "src/keep.log"},
        {"path globs",
         "docs/build1/*.html\n!docs/build1/index.html\n*/build12/\n",
         {},
         "docs/build12/a.html",
         "docs/build1/index.html"},
        {"globs in folders",
         "*/build1/*.html\ndocs/*/sub/\na/*/logs1/\n",
         {},
         "a/b/logs1/c/d.txt",
         "x/docs/build1/b.html"},
        {"double stars",
         "**/logs1/**\n**/logs12\na/**/d.txt\n**/*.c\n!**/gen1/f.c\nsrc/**/file.md\n",
         {},
         "src/gen1/g.c",
         "src/gen1/f.c"},
        {"negations re-include", "*\n!*/\n!*.md\n!src/**\nsrc/*.log\n", {}, "src/a.log", "src/tmp2/x.c"},
        {"no re-include below an ignored folder",
         "/*\n!/src/\n/src/*\n!/src/deep/\ndocs/\n!docs/build1/index.html\n",
         {},
         "docs/build1/index.html",
         "src/deep/file.md"},
        {"folder-only patterns", "gen1/\nout1/\n/src/out1/\nlogs2/\nlib/x.so/\n", {}, "src/gen1/f.c", "logs2"},
        {"character classes",
         "a[!-]c.txt\n[[:upper:]]*\n*[0-9].txt\n\\[x\\].txt\n[a-b][[:digit:]]*\n",
         {},
         "[x].txt",
         "a-c.txt"},
        {"escaped characters", "\\#hash\n\\!bang\nsp\\ ace.txt\ntrail\\ \n\\*.gz\n", {}, "trail ", "name.gz"},
        {"anchored paths",
         "/tmpfile\n/README.md\nsrc/deep\n/gen1.c\n/*.txt\n",
         {},
         "src/deep/er/file.md",
         "src/tmp2/x.c"},
        {"nested ignore files",
         "*.md\ntmp*\n",
         {{"src", "!*.md\n/deep/er/\n!tmp2/\n"}, {"docs", "build1/\n!build1/index.html\n"}, {"a", "b/\n!logs12/\n"}},
         "src/deep/er/file.md",
         "src/deep/file.md"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path repo = tmp_.path() / "forms";
        // All rows use the same path, so the old tree has to go first. Otherwise a nested ignore
        // file or an index from an earlier row would still count.
        fs::remove_all(repo);
        fs::create_directories(repo);
        must({"git", "init", "-q", repo.string()});
        for (const char* f : files) write_file(repo / f, "x\n");
        write_file(repo / ".gitignore", c.root_rules);
        for (const auto& [dir, rules] : c.nested) write_file(repo / dir / ".gitignore", rules);
        const auto git = shown_by_git(repo);
        EXPECT_EQ(walked(repo), git);
        // The row shows what it is meant to: git itself leaves one file out and keeps another.
        EXPECT_FALSE(git.count(c.ignored)) << c.ignored;
        EXPECT_TRUE(git.count(c.kept)) << c.kept;
    }
}

// What `git ls-files --cached --others --exclude-standard` lists, less the hidden entries and
// the links the walk passes over.
std::set<std::string> listed_by_git(const fs::path& repo) {
    // With both --cached and --others, a tracked file is listed even when a pattern matches it,
    // while an untracked one must pass the patterns. The check for a regular file also drops a
    // tracked path that is no longer on disk. The set removes repeats.
    std::set<std::string> out;
    for (const auto& p : listed_by_git_with(repo, {"--cached", "--others", "--exclude-standard"}))
        if (fs::is_regular_file(fs::symlink_status(repo / p))) out.insert(p);
    return out;
}

// The scan reads exactly the files git lists: tracked files that ignore patterns match
// (also inside an ignored folder), ignore files that start with a byte-order mark, nested
// ignore files with negations, and files of any size.
TEST_F(IgnoreWalk, ScanReadsTheFilesGitLists) {
    const fs::path repo = tmp_.path() / "seen";
    must({"git", "init", "-q", repo.string()});
    // The first pattern directly follows the byte-order mark. If the mark were read as part of it,
    // "*.log" would match nothing and a.log would show up. For vendor, everything is ignored, then
    // its folders are opened again, and only then can the last line reach vendor/keep/k.c;
    // vendor/a/b.c stays out.
    write_file(repo / ".gitignore", "\xEF\xBB\xBF*.log\n!keep.log\ngen/\nvendor/**\n!vendor/**/\n!vendor/keep/*.c\n");
    write_file(repo / "src" / ".gitignore", "\xEF\xBB\xBF*.tmp\n!important.tmp\n");
    // Each file holds a single marker that spells its own path, so an item reported for the wrong
    // file shows up when the text is compared below.
    for (const char* f : {"a.log", "keep.log", "tracked.log", "gen/tracked.txt", "gen/deeper/tracked.c",
                          "gen/untracked.txt", "src/x.tmp", "src/important.tmp", "src/tracked.tmp", "vendor/a/b.c",
                          "vendor/keep/k.c", "plain.txt", "src/deep/x.log", "f.bak", "tracked.bak"})
        write_file(repo / f, std::string("// TODO: ") + f + "\n");
    std::string big = "// TODO: big.txt\n";
    while (big.size() < 5242911) big += std::string(99, 'a') + "\n";
    write_file(repo / "big.txt", big);
    // The -f is needed because git refuses to add paths that are ignored. Adding puts them in the
    // index, which is what --cached lists. gen/untracked.txt is left out on purpose: it lies in
    // the same ignored folder and must not be read.
    must({"git", "-C", repo.string(), "add", "-f", "tracked.log", "gen/tracked.txt", "gen/deeper/tracked.c",
          "src/tracked.tmp", "tracked.bak"});
    must({"git", "-C", repo.string(), "add", ".gitignore", "plain.txt"});
    // The identity is passed on the command line because HOME points to an empty folder, where git
    // finds no user settings, and a commit needs a name.
    must({"git", "-C", repo.string(), "-c", "user.name=t", "-c", "user.email=t@e", "commit", "-q", "-m", "init"});

    const auto git = listed_by_git(repo);
    // The fixture shows what it is meant to.
    for (const char* f : {"tracked.log", "gen/tracked.txt", "gen/deeper/tracked.c", "src/tracked.tmp", "tracked.bak",
                          "keep.log", "src/important.tmp", "vendor/keep/k.c", "big.txt", "plain.txt"})
        EXPECT_TRUE(git.count(f)) << f;
    for (const char* f : {"a.log", "gen/untracked.txt", "src/x.tmp", "vendor/a/b.c", "src/deep/x.log", "f.bak"})
        EXPECT_FALSE(git.count(f)) << f;

    EXPECT_EQ(walked(repo), git);
    std::set<std::string> scanned;
    for (const auto& item : scan_inline_todos(repo)) {
        // Also holds for the two files whose folder has an ignore file of its own: neither the
        // mark nor the patterns there change how contents are numbered.
        EXPECT_EQ(item.line, 1u) << item.id;
        EXPECT_EQ(item.text, "// TODO: " + item.file) << item.id;
        scanned.insert(item.file);
    }
    EXPECT_EQ(scanned, git);
    // From a subfolder the same holds for the files below it.
    EXPECT_EQ(walked(repo / "src"), (std::set<std::string>{"important.tmp", "tracked.tmp"}));
}

TEST_F(IgnoreWalk, GitRulesOnlyApplyInsideARepositoryButDotIgnoreAlways) {
    const fs::path plain = tmp_.path() / "plain";
    write_file(plain / ".gitignore", "*.txt\n");
    write_file(plain / ".ignore", "*.tmp\n");
    write_file(plain / "a.txt", "x");
    write_file(plain / "b.tmp", "x");
    write_file(plain / "c.bak", "x");
    // There is no repository here, so .gitignore does not hide a.txt and the user-wide excludes
    // file does not hide c.bak. Only .ignore acts, and it removes b.tmp.
    EXPECT_EQ(walked(plain), (std::set<std::string>{"a.txt", "c.bak"}));

    const fs::path repo = tmp_.path() / "repo2";
    must({"git", "init", "-q", repo.string()});
    write_file(repo / ".gitignore", "*.tmp\n");
    write_file(repo / ".ignore", "!keep.tmp\n");  // .ignore outranks .gitignore
    write_file(repo / "keep.tmp", "x");
    write_file(repo / "drop.tmp", "x");
    EXPECT_EQ(walked(repo), (std::set<std::string>{"keep.tmp"}));
}

TEST_F(IgnoreWalk, SkipsHiddenNamedAndLinkedEntries) {
    const fs::path root = tmp_.path() / "w";
    // The names to skip are compared whole and apply at any depth, to files as well as folders:
    // the plain file target is left out, x/dist is not entered, and build.rs stays although it
    // begins with "build". The two dotted names aren't on the list and must go for being hidden.
    for (const char* f :
         {"build/a.rs", "x/dist/a.rs", "target", "build.rs", ".hidden/a.rs", ".h.rs", "node_modules/m.js", "ok/a.rs"})
        write_file(root / f, "// TODO: x\n");
    // If the walk followed links, linkdir/a.rs and link.rs would appear as second copies of files
    // it already reports.
    fs::create_directory_symlink(root / "ok", root / "linkdir");
    fs::create_symlink(root / "build.rs", root / "link.rs");
    std::set<std::string> seen;
    walk_files(root, {"node_modules", ".git", ".worktrees", "target", "dist", "build", ".next", ".cache"},
               [&](const WalkEntry& e) {
                   seen.insert(std::string(e.rel));
                   return true;
               });
    EXPECT_EQ(seen, (std::set<std::string>{"build.rs", "ok/a.rs"}));
}

// The scan starts in a folder below the temporary one, so a test can delete root_ completely and
// build it again. root_ is initialised from tmp_ and must be declared after it. Nothing creates
// the folder until the first file is written.
class InlineScan : public ::testing::Test {
protected:
    std::vector<InlineTodoItem> scan(const InlineScanLimits& l = {}) { return scan_inline_todos(root_, l); }
    test::TempDir tmp_;
    fs::path root_ = tmp_.path() / "ws";
};

TEST_F(InlineScan, LinesAndKeywords) {
    std::string main_rs;
    for (int i = 1; i < 12; ++i) main_rs += "let x = 1;\n";
    main_rs += "    // TODO: tidy up\r\n";
    write_file(root_ / "src" / "main.rs", main_rs);
    write_file(root_ / "b.txt",
               "FIXME first then TODO\ntodo lower\nmyTODO _TODO 1TODO \xc3\xa9TODO\nTODOS.md\nHACKER\nXXXL\n"
               "last XXX: no newline");
    // A NUL byte is valid UTF-8: the file is text to the scan, as to rg and git grep.
    write_file(root_ / "nul.dat", std::string("TODO\0x", 6));
    // The byte 0xE9 followed by "t" is not valid UTF-8, so this file must yield nothing even
    // though its marker comes before that byte.
    write_file(root_ / "latin1.txt", "TODO: \xe9t\xe9\n");
    write_file(root_ / "bom.txt", "\xEF\xBB\xBF// TODO: after the mark\n");
    const auto items = scan();
    std::vector<InlineTodoItem> sorted = items;
    // Sorting by id makes the positions below independent of the order in which the folder is
    // read. Comparing ids as text is enough, since no file has markers on both one-digit and
    // two-digit lines.
    std::sort(sorted.begin(), sorted.end(), [](auto& a, auto& b) { return a.id < b.id; });
    ASSERT_EQ(sorted.size(), 8u);
    EXPECT_EQ(sorted[0], (InlineTodoItem{"b.txt:1", "b.txt", 1, "FIXME first then TODO", "FIXME"}));
    EXPECT_EQ(sorted[1], (InlineTodoItem{"b.txt:4", "b.txt", 4, "TODOS.md", "TODO"}));
    EXPECT_EQ(sorted[2], (InlineTodoItem{"b.txt:5", "b.txt", 5, "HACKER", "HACK"}));
    EXPECT_EQ(sorted[3], (InlineTodoItem{"b.txt:6", "b.txt", 6, "XXXL", "XXX"}));
    EXPECT_EQ(sorted[4], (InlineTodoItem{"b.txt:7", "b.txt", 7, "last XXX: no newline", "XXX"}));
    EXPECT_EQ(sorted[5], (InlineTodoItem{"bom.txt:1", "bom.txt", 1, "// TODO: after the mark", "TODO"}));
    EXPECT_EQ(sorted[6], (InlineTodoItem{"nul.dat:1", "nul.dat", 1, std::string("TODO\0x", 6), "TODO"}));
    EXPECT_EQ(sorted[7], (InlineTodoItem{"src/main.rs:12", "src/main.rs", 12, "// TODO: tidy up", "TODO"}));
    EXPECT_TRUE(scan_inline_todos(tmp_.path() / "missing").empty());
}

// Files are read piece by piece: whatever their size, and wherever a piece ends (inside a
// line, inside a marker, inside a character), the answer is that of reading the whole file.
TEST_F(InlineScan, FilesOfAnySizeAreReadWhole) {
    // Positions in the cases are computed from this number. They fall at the end of a piece only
    // while it equals the size the reader uses; with another size the expected items stay the
    // same, but the cuts are no longer put to the test.
    constexpr std::size_t kPieceSize = 256 * 1024;
    const std::string filler(99, 'a');
    struct Case {
        std::string name;
        std::string content;
        std::vector<InlineTodoItem> want;
    };
    std::vector<Case> cases;
    {
        // 5,242,911 bytes with the marker on line 1.
        std::string c = "// TODO: first line\n";
        while (c.size() + 100 <= 5242911) c += filler + "\n";
        // The loop stops 91 bytes short, and this fills the file to exactly 5,242,911 bytes. The
        // last line therefore has no newline.
        c += std::string(5242911 - c.size(), 'b');
        cases.push_back({"big-first-line.txt",
                         c,
                         {{"big-first-line.txt:1", "big-first-line.txt", 1, "// TODO: first line", "TODO"}}});
    }
    {
        // Markers at every offset around the end of the first piece, each on its own line.
        std::string c;
        std::vector<InlineTodoItem> want;
        std::size_t line = 1;
        while (c.size() < kPieceSize - 40) {
            c += filler + "\n";
            ++line;
        }
        for (int k = 0; k < 24; ++k) {
            const std::string l = std::string(static_cast<std::size_t>(k % 5), ' ') + "x FIXME " + std::to_string(k);
            c += l + "\n";
            want.push_back({"edges.txt:" + std::to_string(line), "edges.txt", static_cast<std::uint32_t>(line),
                            "x FIXME " + std::to_string(k), "FIXME"});
            ++line;
        }
        cases.push_back({"edges.txt", c, want});
    }
    // A line longer than the page shows is given as the part around its marker, from 128
    // bytes before it, with an ellipsis where it was cut.
    const std::string ellipsis = "\xE2\x80\xA6";
    {
        // One line longer than a piece with the marker far into it, and lines after it.
        std::string line1 = std::string(kPieceSize * 2 + 7, 'y') + " TODO: deep";
        std::string c = "one\n" + line1 + " tail\n" + "XXX after\n";
        cases.push_back(
            {"long-line.txt",
             c,
             {{"long-line.txt:2", "long-line.txt", 2, ellipsis + std::string(127, 'y') + " TODO: deep tail", "TODO"},
              {"long-line.txt:3", "long-line.txt", 3, "XXX after", "XXX"}}});
    }
    {
        // A marker cut by the piece's end inside a line, and one that is part of a longer word.
        std::string c = std::string(kPieceSize - 2, 'z') + " HACK" + std::string(10, 'z') + "\n";
        c += std::string(kPieceSize - 3, 'q') + "TODO\n";  // no word boundary before it
        // The blank is at offset 262,142 and the H at 262,143, the last byte of the first piece,
        // so the other three letters arrive with the next one. The second line gives no item
        // because a letter stands right before its marker.
        cases.push_back(
            {"cut.txt",
             c,
             {{"cut.txt:1", "cut.txt", 1, ellipsis + std::string(127, 'z') + " HACK" + std::string(10, 'z'), "HACK"}}});
    }
    {
        // Cut at both ends: 1024 bytes of the line, never a character split.
        std::string line =
            std::string(5000, 'a') + " FIXME: both " + std::string(3000, 'b') + "\xc3\xa9" + std::string(3000, 'c');
        std::string c = line + "\n";
        std::string shown = std::string(127, 'a') + " FIXME: both " + std::string(1024 - 127 - 13, 'b');
        cases.push_back({"both.txt", c, {{"both.txt:1", "both.txt", 1, ellipsis + shown + ellipsis, "FIXME"}}});
    }
    {
        // A two-byte character cut by the piece's end is not a broken file.
        std::string c = std::string(kPieceSize - 1, 'e') + "\xc3\xa9\nTODO: accent\n";
        cases.push_back({"utf8-cut.txt", c, {{"utf8-cut.txt:2", "utf8-cut.txt", 2, "TODO: accent", "TODO"}}});
    }
    {
        // Not UTF-8 far after a marker: the whole file is passed over.
        std::string c = "TODO: early\n" + std::string(kPieceSize * 3, 'w') + "\n\xff\xfe\n";
        // The invalid bytes come more than three pieces after the marker. An item found early thus
        // can't be handed out until the end of its file has been checked.
        cases.push_back({"late-binary.txt", c, {}});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the file of the case before, whose items would otherwise be in the answer too.
        fs::remove_all(root_);
        write_file(root_ / c.name, c.content);
        EXPECT_EQ(scan(), c.want);
    }
}

TEST_F(InlineScan, MatchCapAtItsBoundary) {
    std::string lines;
    for (int i = 0; i < 500; ++i) lines += "TODO\n";
    write_file(root_ / "a.txt", lines);
    // Exactly 500 matches is not over the cap, so no warning may be added. The second half has 502
    // markers and expects 500 items plus the warning, 501 in all.
    auto items = scan();
    EXPECT_EQ(items.size(), 500u);
    EXPECT_NE(items.back().kind, "_cap_warning");
    write_file(root_ / "a.txt", lines + "XXX\nHACK\n");
    items = scan();
    ASSERT_EQ(items.size(), 501u);
    EXPECT_EQ(items.back(),
              (InlineTodoItem{"_cap_warning_match", "", 0, "Scan capped at 500 matches", "_cap_warning"}));
    // The matches kept are the first ones in the file, not just some 500 of them.
    EXPECT_EQ(items[499].line, 500u);
}

TEST_F(InlineScan, FileCapAtItsBoundary) {
    for (int i = 0; i < 3; ++i) write_file(root_ / ("f" + std::to_string(i)), "nothing\n");
    InlineScanLimits l;
    l.max_files = 3;
    EXPECT_TRUE(scan(l).empty());
    write_file(root_ / "f3", "TODO never read\n");
    write_file(root_ / "f4", "TODO never read\n");
    // Five files are present and three may be read. Which three depends on the walk order, so
    // between none and two of the markers can turn up, and only the last item is certain.
    const auto items = scan(l);
    ASSERT_FALSE(items.empty());
    EXPECT_EQ(items.back().id, "_cap_warning_file");
    EXPECT_EQ(items.back().text, "Scan capped at 3 files");
    EXPECT_LE(items.size(), 3u);  // at most the matches of the three files read, then the warning
    // Without limits passed in, the number in the text comes from the defaults.
    EXPECT_EQ(cap_warning_item("file").text, "Scan capped at 50000 files");
}

// The files are searched in parallel; the answer and its caps must be those of reading
// the walked files one after another.
TEST_F(InlineScan, ParallelSearchGivesTheSequentialAnswerAndCaps) {
    for (int d = 0; d < 12; ++d) {
        for (int f = 0; f < 25; ++f) {
            std::string body;
            for (int l = 0; l < (f * 7 + d) % 9; ++l) body += "line\n";
            if ((d + f) % 3 == 0) body += "// TODO: d" + std::to_string(d) + " f" + std::to_string(f) + "\n";
            if ((d * f) % 5 == 1) body += "x FIXME y\nz HACK\n";
            write_file(root_ / ("d" + std::to_string(d)) / ("f" + std::to_string(f) + ".txt"), body);
        }
    }
    // The walk order, and each file's markers by a plain one-file scan.
    std::vector<std::string> order;
    // The order is taken from the walk itself and not assumed. The comparison needs a later walk
    // over the unchanged tree to give the same order.
    walk_files(root_, {}, [&](const WalkEntry& e) {
        order.emplace_back(e.rel);
        return true;
    });
    ASSERT_EQ(order.size(), 300u);
    InlineScanLimits unlimited;
    unlimited.max_files = SIZE_MAX;
    unlimited.max_matches = SIZE_MAX;
    unlimited.threads = 1;
    const auto all = scan(unlimited);
    ASSERT_GT(all.size(), 100u);
    // Items follow the walk order of their files.
    std::size_t at = 0;
    // The position only moves forward. A file that came earlier in the walk can't be found again,
    // so the index runs to the end and the assertion fails. Several items of one file leave it
    // where it is.
    for (const auto& item : all) {
        while (at < order.size() && order[at] != item.file) ++at;
        ASSERT_LT(at, order.size()) << item.id << " out of walk order";
    }

    struct Limits {
        std::size_t files, matches;
    };
    // The limits lie on both sides of each edge: 189 of the 190 matches must add a warning and 190
    // must not, and likewise 299 and 300 files. A limit of 0 leaves the warning alone. With 20
    // files and 150 matches the file cap comes first, as 20 files hold at most 60 markers.
    const Limits table[] = {
        {SIZE_MAX, SIZE_MAX},   {SIZE_MAX, 0}, {SIZE_MAX, 1}, {SIZE_MAX, 37},  {SIZE_MAX, all.size() - 1},
        {SIZE_MAX, all.size()}, {0, SIZE_MAX}, {1, SIZE_MAX}, {150, SIZE_MAX}, {299, SIZE_MAX},
        {300, SIZE_MAX},        {150, 20},     {20, 150}};
    for (const auto& lim : table) {
        // What reading the files one after another gives.
        std::vector<InlineTodoItem> expected;
        bool capped = false;
        const std::size_t read = std::min(lim.files, order.size());
        for (std::size_t i = 0; i < read && !capped; ++i) {
            for (const auto& item : all) {
                if (item.file != order[i]) continue;
                // Tested before the item is added, so the warning appears only once there is one
                // match too many, not when the limit is just reached.
                if (expected.size() >= lim.matches) {
                    expected.push_back(cap_warning_item("match", InlineScanLimits{lim.files, lim.matches}));
                    capped = true;
                    break;
                }
                expected.push_back(item);
            }
        }
        // At most one warning is given. Once the match cap has ended the reading, the file cap is
        // not mentioned, even if files were left over.
        if (!capped && lim.files < order.size()) {
            expected.push_back(cap_warning_item("file", InlineScanLimits{lim.files, lim.matches}));
        }
        // One thread checks the model against plain sequential reading; the others check that the
        // order in which threads finish never shows in the items or the caps.
        for (const std::size_t threads : {1, 3, 8}) {
            InlineScanLimits l;
            l.max_files = lim.files;
            l.max_matches = lim.matches;
            l.threads = threads;
            EXPECT_EQ(scan(l), expected) << "files " << lim.files << " matches " << lim.matches << " threads "
                                         << threads;
        }
    }
}

TEST(InlineCommand, CachesPerFolderUntilForced) {
    test::CoreFixture f;
    test::TempDir tmp;
    const fs::path ws = tmp.path() / "ws";
    write_file(ws / "a.txt", "TODO one\n");
    // Goes through the same argument parsing as a real call and waits for the result on the core's
    // runtime.
    const auto call = [&](const std::string& path, bool force) {
        Json a = {{"workspace", path}, {"force", force}};
        return test::await(f.core().runtime,
                           commands::list_inline_todos(f.core().ctx, command_args("list_inline_todos", a)));
    };
    auto first = call(ws.string(), false);
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(first.value().size(), 1u);
    // Comparing the serialized text fixes the names and the order of the keys as well as the
    // values.
    EXPECT_EQ(first.value()[0].dump(), R"({"id":"a.txt:1","file":"a.txt","line":1,"text":"TODO one","kind":"TODO"})");
    // Added after the first call, so the number of items tells a cached answer (1) from a new scan
    // (2). The trailing slash in the next call would give 2 if it led to a separate cache entry.
    write_file(ws / "b.txt", "FIXME two\n");
    EXPECT_EQ(call(ws.string() + "/", false).value().size(), 1u);  // cached, same key
    EXPECT_EQ(call(ws.string(), true).value().size(), 2u);
    // A folder that doesn't exist is answered with an empty array and not with an error.
    EXPECT_EQ(call((tmp.path() / "nope").string(), false).value(), Json::array());
    // Leaving force out is an error that names the key; it is not taken as false.
    Json no_force = {{"workspace", ws.string()}};
    EXPECT_EQ(test::await(f.core().runtime,
                          commands::list_inline_todos(f.core().ctx, command_args("list_inline_todos", no_force)))
                  .error(),
              "command list_inline_todos missing required key force");
}

}  // namespace
}  // namespace vorn
