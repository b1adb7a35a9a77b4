/*
 * Checks how a repository's setup script is found and hashed, how the user's answer about it is
 * stored, and when that answer lets the script run. An answer lives in two places: the consent
 * file inside the repository and a record in the user's data folder of what was written there. An
 * allowance needs both to agree, while a denial survives the loss of the record. The later tests
 * drive the same steps through the commands, in the order a caller uses them: describe, look up,
 * save, execute.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/dispatcher.hpp"
#include "app/core.hpp"
#include "commands/worktree.hpp"
#include "support/core_fixture.hpp"
#include "support/fixtures.hpp"
#include "worktree/hooks.hpp"

namespace vorn {
namespace {
namespace fs = std::filesystem;
using test::await;
using test::must;
using test::read_file;
using test::TempDir;
using test::write_file;

// Decisions count only when this program recorded writing them: that record lives in the
// per-user data folder, here a temporary one.
class HookConsent : public ::testing::Test {
protected:
    // Members are built in the order they are declared, and both variables take their value from
    // this folder's path, so it has to come first.
    TempDir home_;
    test::EnvVar home_var_{"HOME", home_.path().string()};
    test::EnvVar data_var_{"XDG_DATA_HOME", (home_.path() / "data").string()};
};

// The SHA-256 of zero bytes, expected for a script file that exists but is empty.
const std::string kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(FindHookScript, PrefersBashAndHashesRawBytes) {
    TempDir repo;
    EXPECT_FALSE(find_hook_script(repo.path()).has_value());
    // With only the PowerShell script present, that one is chosen.
    write_file(repo / ".vorn/post-worktree-setup.ps1", "Write-Host hi");
    auto ps = find_hook_script(repo.path());
    ASSERT_TRUE(ps);
    EXPECT_EQ(ps->shell, HookShell::PowerShell);

    // The bash script now wins although it is empty: being there is what counts, and an empty
    // script is still a script with a hash of its own.
    write_file(repo / ".vorn/post-worktree-setup.sh", "");
    auto sh = find_hook_script(repo.path());
    ASSERT_TRUE(sh);
    EXPECT_EQ(sh->rel_path, ".vorn/post-worktree-setup.sh");
    EXPECT_EQ(sh->shell, HookShell::Bash);
    EXPECT_EQ(sh->size, 0u);
    EXPECT_EQ(sh->hash, kEmptySha);
    EXPECT_EQ(sh->contents, "");

    // The byte 0xff is not valid UTF-8, so the text for display gets the three-byte replacement
    // character. Hash and size still come from the raw file: five bytes for the word and the
    // blank, one for 0xff and one for the newline make 7. Hashing the display text would give
    // different scripts the same hash.
    write_file(repo / ".vorn/post-worktree-setup.sh", "echo \xff\n");
    sh = find_hook_script(repo.path());
    EXPECT_EQ(sh->contents, "echo \xEF\xBF\xBD\n");
    EXPECT_EQ(sh->hash, sha256_hex("echo \xff\n"));
    EXPECT_EQ(sh->size, 7u);
    // A known digest, so that the comparison two lines up does not rest only on the function
    // agreeing with itself.
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    const Json j = hook_spec_json(*sh);
    std::vector<std::string> keys;
    // Walking the object shows the order of its keys, which comparing two JSON objects by value
    // need not reveal.
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"path", "rel_path", "hash", "size", "shell", "contents"}));
}

TEST_F(HookConsent, DecisionsByExactHashAndTheLatestAnswerForAScriptHolds) {
    TempDir repo;
    const std::string rel = ".vorn/post-worktree-setup.sh";
    // One answer given for one script content, and what must then hold for the contents h1 and h2
    // of the same script. The steps build on each other in a single repository, so their order
    // matters.
    struct Step {
        const char* decision;
        const char* hash;
        std::optional<HookDecision> for_h1;
        std::optional<HookDecision> for_h2;
    };
    // An allowance covers one hash, a denial the whole script. After h1 is allowed, denying h2
    // also turns h1 to Deny; allowing h2 then lifts the denial but does not bring back the earlier
    // allowance of h1, which is undecided again.
    const Step steps[] = {
        {"allow_once", "h1", HookDecision::AllowOnce, std::nullopt},
        {"allow_always", "h1", HookDecision::AllowAlways, std::nullopt},
        {"deny", "h2", HookDecision::Deny, HookDecision::Deny},
        // The latest answer holds: allowing takes the denial back, for that content only.
        {"allow_always", "h2", std::nullopt, HookDecision::AllowAlways},
        {"deny", "h1", HookDecision::Deny, HookDecision::Deny},
        {"allow_once", "h1", HookDecision::AllowOnce, std::nullopt},
    };
    Runtime rt(2, 2);
    for (const auto& s : steps) {
        ASSERT_TRUE(save_hook_consent(repo.path(), rel, s.hash, s.decision).ok());
        // This reads the consent file directly, while lookup_consent below also asks whether this
        // program wrote it. Both ways must agree after a save.
        const auto file = load_hook_consent(repo.path());
        EXPECT_EQ(consent_in(file, rel, "h1"), s.for_h1) << s.decision << " " << s.hash;
        EXPECT_EQ(consent_in(file, rel, "h2"), s.for_h2) << s.decision << " " << s.hash;
        // What the program looks up is what it saved.
        EXPECT_EQ(await(rt, lookup_consent(rt, repo.path(), rel, "h1")), s.for_h1);
        EXPECT_EQ(await(rt, lookup_consent(rt, repo.path(), rel, "h2")), s.for_h2);
    }
    // Six answers leave one entry, since each new answer replaced what it overruled. The stored
    // name is AllowOnce, although callers say allow_once, and the file ends without a newline.
    EXPECT_EQ(read_file(repo / ".vorn/hook-consent.local.json"),
              "{\n  \"version\": 1,\n  \"entries\": {\n    \".vorn/post-worktree-setup.sh#h1\": \"AllowOnce\"\n  }\n}");

    const std::string before = read_file(repo / ".vorn/hook-consent.local.json");
    // An unknown word is turned down before anything is written, so the earlier answer stays byte
    // for byte.
    auto bad = save_hook_consent(repo.path(), rel, "h3", "maybe");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), "unknown decision: maybe");
    EXPECT_EQ(read_file(repo / ".vorn/hook-consent.local.json"), before);
}

// The files kept aside beside `file`, by their bytes.
std::vector<std::string> consent_kept_aside(const fs::path& file) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(file.parent_path()))
        if (e.path().filename().string().find(".damaged-") != std::string::npos) out.push_back(read_file(e.path()));
    return out;
}

TEST_F(HookConsent, ADamagedConsentFileReadsAsEmptyAndIsKeptAsideNotReplaced) {
    // In order: a decision name that does not exist, no version, no entries, the same key twice,
    // text that is not JSON, and a file cut off in the middle of a value. The repeated key counts
    // as damage even though both values agree.
    const char* damaged[] = {R"({"version":1,"entries":{"a#h":"Allow"}})",
                             R"({"entries":{}})",
                             R"({"version":1})",
                             R"({"version":1,"entries":{"a#h":"Deny","a#h":"Deny"}})",
                             "nope",
                             "{\n  \"version\": 1,\n  \"entries\": {\n    \"a#h\": \"De"};
    for (const char* text : damaged) {
        SCOPED_TRACE(text);
        TempDir repo;
        const fs::path store = repo / ".vorn/hook-consent.local.json";
        write_file(store, text);
        const auto f = load_hook_consent(repo.path());
        // Version 0 tells an unreadable file from a good one, which carries 1.
        EXPECT_EQ(f.version, 0u);
        EXPECT_TRUE(f.entries.empty());
        // The next answer is refused and says where the unreadable file went: never replaced unseen.
        auto refused = save_hook_consent(repo.path(), "a", "h", "allow_once");
        ASSERT_FALSE(refused.ok());
        EXPECT_NE(refused.error().find("cannot be read"), std::string::npos) << refused.error();
        EXPECT_NE(refused.error().find("kept as"), std::string::npos) << refused.error();
        // The refused save moved the file aside with its bytes unchanged, so the place is free and
        // the same save succeeds the second time.
        EXPECT_EQ(consent_kept_aside(store), std::vector<std::string>{text});
        EXPECT_FALSE(fs::exists(store));
        ASSERT_TRUE(save_hook_consent(repo.path(), "a", "h", "allow_once").ok());
        EXPECT_EQ(read_file(store), "{\n  \"version\": 1,\n  \"entries\": {\n    \"a#h\": \"AllowOnce\"\n  }\n}");
    }
}

// The record of the files this program wrote, cut short: the next save is refused and the
// record kept; an earlier denial still holds after the answer is given again.
TEST_F(HookConsent, ACutShortRecordOfConsentFilesIsKeptAndAnEarlierDenialStays) {
    Runtime rt(2, 2);
    TempDir dir;
    const fs::path repo = test::make_repo(dir / "repo");
    // One denial and one allowance, because the two fare differently once the record is lost.
    ASSERT_TRUE(save_hook_consent(repo, "a.sh", "h1", "deny").ok());
    ASSERT_TRUE(save_hook_consent(repo, "b.sh", "h2", "allow_always").ok());
    const fs::path ledger = home_.path() / "data/vorn/hook-consent-written.json";
    const std::string whole = read_file(ledger);
    // Half of the JSON text cannot be parsed, as after a write that broke off.
    const std::string cut = whole.substr(0, whole.size() / 2);
    write_file(ledger, cut);

    auto refused = save_hook_consent(repo, "c.sh", "h3", "allow_once");
    ASSERT_FALSE(refused.ok());
    // The message has to name the record in the data folder, not the repository's consent file,
    // which is intact here.
    EXPECT_NE(refused.error().find(ledger.string()), std::string::npos) << refused.error();
    EXPECT_EQ(consent_kept_aside(ledger), std::vector<std::string>{cut});

    // The damaged record is out of the way, so this save starts a new one. It carries the denial
    // of a.sh along but does not vouch for the old allowance of b.sh.
    ASSERT_TRUE(save_hook_consent(repo, "c.sh", "h3", "allow_once").ok());
    EXPECT_EQ(await(rt, lookup_consent(rt, repo, "a.sh", "h1")), HookDecision::Deny);
    EXPECT_EQ(await(rt, lookup_consent(rt, repo, "c.sh", "h3")), HookDecision::AllowOnce);
    // An allowance of a file that no longer counts as ours is asked for again.
    EXPECT_EQ(await(rt, lookup_consent(rt, repo, "b.sh", "h2")), std::nullopt);
}

// Answers given at the same moment for different scripts of one repository are all kept.
TEST_F(HookConsent, AnswersSavedTogetherAreAllKept) {
    // Each save adds one entry to the same consent file. If two of them read the old content and
    // wrote in turn, the later would erase the earlier one's answer.
    Runtime rt(2, 2);
    TempDir dir;
    const fs::path repo = test::make_repo(dir / "repo");
    constexpr int kAnswers = 16;
    std::vector<std::thread> threads;
    // The threads only count failures, and the count is checked after all have been joined. It is
    // atomic because several may raise it at once.
    std::atomic<int> failed{0};
    for (int i = 0; i < kAnswers; ++i)
        threads.emplace_back([&, i] {
            // The number is captured by value; the loop changes its own copy while the threads are
            // running.
            if (!save_hook_consent(repo, "s" + std::to_string(i) + ".sh", "h", "deny").ok()) ++failed;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(failed.load(), 0);
    for (int i = 0; i < kAnswers; ++i)
        EXPECT_EQ(await(rt, lookup_consent(rt, repo, "s" + std::to_string(i) + ".sh", "h")), HookDecision::Deny) << i;
}

TEST_F(HookConsent, AConsentFileTheRepositoryShipsIsNotHonoured) {
    Runtime rt(2, 2);
    TempDir dir;
    const fs::path repo = test::make_repo(dir / "repo");
    // The answer is first shown to hold while the file is untracked, so its later loss can only
    // come from the commit.
    ASSERT_TRUE(save_hook_consent(repo, "s.sh", "h", "allow_always").ok());
    EXPECT_EQ(await(rt, lookup_consent(rt, repo, "s.sh", "h")), HookDecision::AllowAlways);

    // With -f the file is added even if an ignore rule covers it.
    must({"git", "add", "-f", ".vorn/hook-consent.local.json"}, repo);
    // Name and mail are given on the command line so that the commit does not depend on git
    // settings of the machine.
    must({"git", "-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "-m", "ship an allow"}, repo);
    EXPECT_EQ(await(rt, lookup_consent(rt, repo, "s.sh", "h")), std::nullopt);

    // A consent file that is a link (to a file the repository controls) does not count either.
    TempDir other;
    write_file(other / "c.json", read_file(repo / ".vorn/hook-consent.local.json"));
    const fs::path plain = test::make_repo(dir / "plain");
    fs::create_directories(plain / ".vorn");
    // Here the consent file itself is untracked and its target holds a well-formed allowance;
    // being a link is enough to discount it.
    fs::create_symlink(other / "c.json", plain / ".vorn/hook-consent.local.json");
    EXPECT_EQ(await(rt, lookup_consent(rt, plain, "s.sh", "h")), std::nullopt);
}

TEST_F(HookConsent, OnlyTheBytesThisProgramWroteAtThatPlaceCount) {
    // An allowance is tied to the exact bytes and to the place they were written. The test varies
    // one at a time: right bytes never saved, right bytes in another project, and the right place
    // with one byte more.
    Runtime rt(2, 2);
    TempDir dir;
    const fs::path repo = test::make_repo(dir / "repo");
    const fs::path store = repo / ".vorn/hook-consent.local.json";
    const std::string allow = "{\n  \"version\": 1,\n  \"entries\": {\n    \"s.sh#h\": \"AllowAlways\"\n  }\n}";
    write_file(store, allow);  // byte for byte what a save would write, but nobody asked the user
    EXPECT_EQ(await(rt, lookup_consent(rt, repo, "s.sh", "h")), std::nullopt);

    ASSERT_TRUE(save_hook_consent(repo, "s.sh", "h", "allow_always").ok());
    // The file is the same as the one written by hand above; what the save added is the record in
    // the data folder.
    EXPECT_EQ(read_file(store), allow);
    EXPECT_EQ(await(rt, lookup_consent(rt, repo, "s.sh", "h")), HookDecision::AllowAlways);

    // The same bytes in another project were not written there.
    const fs::path other = test::make_repo(dir / "other");
    write_file(other / ".vorn/hook-consent.local.json", allow);
    EXPECT_EQ(await(rt, lookup_consent(rt, other, "s.sh", "h")), std::nullopt);

    // Changed by anything but a save: no longer the user's answer.
    write_file(store, allow + "\n");
    EXPECT_EQ(await(rt, lookup_consent(rt, repo, "s.sh", "h")), std::nullopt);
}

TEST(HookCommands, SavingIntoAConsentFileTheRepositoryShipsIsRefused) {
    test::CoreFixture f;
    Context& ctx = f.core().ctx;
    TempDir dir;
    const fs::path repo = test::make_repo(dir / "repo");
    // The shipped file is well formed and grants nothing, so the refusal is due to its being
    // tracked, not to its content.
    const std::string shipped = "{\n  \"version\": 1,\n  \"entries\": {}\n}";
    write_file(repo / ".vorn/hook-consent.local.json", shipped);
    must({"git", "add", "-f", ".vorn/hook-consent.local.json"}, repo);
    must({"git", "-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "-m", "ship consent"}, repo);
    const Json save = {{"sourcePath", repo.string()},
                       {"relPath", ".vorn/post-worktree-setup.sh"},
                       {"hash", "h"},
                       {"decision", "allow_always"}};
    auto r = await(ctx.runtime, commands::save_hook_consent(ctx, command_args("save_hook_consent", save)));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "refusing to record hook consent: " + (repo / ".vorn/hook-consent.local.json").string() +
                             " is tracked by git or is not a plain file; remove it from the repository first");
    // The refused save leaves the tracked file alone, so no change appears in the user's working
    // tree.
    EXPECT_EQ(read_file(repo / ".vorn/hook-consent.local.json"), shipped);
}

TEST_F(HookConsent, SavingNeverWritesThroughADotVornLinkOutOfTheRepository) {
    TempDir repo, outside;
    // The folder itself is the link here, so a check of the consent file alone would not notice
    // that the write lands elsewhere.
    fs::create_symlink(outside.path(), repo / ".vorn");
    EXPECT_FALSE(save_hook_consent(repo.path(), "s.sh", "h", "allow_always").ok());
    EXPECT_TRUE(fs::is_empty(outside.path()));
}

TEST(HookCommands, DescribeLookupSaveAndExecuteChecksInOrder) {
    test::CoreFixture f;
    Context& ctx = f.core().ctx;
    TempDir dir;
    const fs::path repo = test::make_repo(dir / "repo");
    const fs::path wt = dir / "wt";
    // A plain folder will do as the worktree: the hook needs a directory to run in, not a git
    // checkout.
    fs::create_directories(wt);
    const Json src = {{"sourcePath", repo.string()}};
    // No hash is passed for execution. The command finds the script and hashes it itself, so a
    // caller cannot claim consent for content that is no longer there.
    const Json exec = {{"sourcePath", repo.string()}, {"worktreePath", wt.string()}};

    // Having no hook is a normal answer when describing, hence null, but an error when asked to
    // run one.
    EXPECT_EQ(await(ctx.runtime, commands::describe_asset_hook(ctx, command_args("describe_asset_hook", src))).value(),
              Json(nullptr));
    EXPECT_EQ(await(ctx.runtime, commands::execute_asset_hook(ctx, command_args("execute_asset_hook", exec))).error(),
              "no bootstrap hook found");

    write_file(repo / ".vorn/post-worktree-setup.sh", "echo ran > \"$VORN_WORKTREE_PATH/ran.txt\"\n");
    const Json spec =
        await(ctx.runtime, commands::describe_asset_hook(ctx, command_args("describe_asset_hook", src))).value();
    ASSERT_TRUE(spec.is_object());
    // The hash from describing is the key for looking up and saving, which ties the answer to the
    // content the user was shown.
    const std::string hash = spec["hash"];
    const Json key = {{"sourcePath", repo.string()}, {"relPath", ".vorn/post-worktree-setup.sh"}, {"hash", hash}};
    EXPECT_EQ(await(ctx.runtime, commands::lookup_hook_consent(ctx, command_args("lookup_hook_consent", key))).value(),
              Json(nullptr));
    EXPECT_EQ(await(ctx.runtime, commands::execute_asset_hook(ctx, command_args("execute_asset_hook", exec))).error(),
              "no consent decision on record for this script hash — caller must save consent before executing");

    Json save = key;
    save["decision"] = "allow_once";
    EXPECT_EQ(await(ctx.runtime, commands::save_hook_consent(ctx, command_args("save_hook_consent", save))).value(),
              Json(nullptr));
    EXPECT_EQ(await(ctx.runtime, commands::lookup_hook_consent(ctx, command_args("lookup_hook_consent", key))).value(),
              Json("allow_once"));

    // The preference is read at the time of the call and stops even a hook that has consent.
    write_file(f.data_dir() / "preferences.json", R"({"disableAllHooks": true})");
    EXPECT_EQ(await(ctx.runtime, commands::execute_asset_hook(ctx, command_args("execute_asset_hook", exec))).error(),
              "hooks are globally disabled via disableAllHooks preference");
    // The script writes this file when it runs, so its absence shows that the refusal came before
    // the start.
    EXPECT_FALSE(fs::exists(wt / "ran.txt"));

    write_file(f.data_dir() / "preferences.json", "{}");
    auto ran = await(ctx.runtime, commands::execute_asset_hook(ctx, command_args("execute_asset_hook", exec)));
    ASSERT_TRUE(ran.ok()) << ran.error();
    EXPECT_EQ(ran.value()["exit_code"], Json(0));
    EXPECT_EQ(read_file(wt / "ran.txt"), "ran\n");

    // An edited script is undecided again.
    write_file(repo / ".vorn/post-worktree-setup.sh", "echo changed\n");
    EXPECT_EQ(await(ctx.runtime, commands::execute_asset_hook(ctx, command_args("execute_asset_hook", exec))).error(),
              "no consent decision on record for this script hash — caller must save consent before executing");

    // The saved hash is still that of the first script, yet the edited one is refused as denied,
    // because a denial holds for the script whatever its content.
    save["decision"] = "deny";
    ASSERT_TRUE(await(ctx.runtime, commands::save_hook_consent(ctx, command_args("save_hook_consent", save))).ok());
    EXPECT_EQ(await(ctx.runtime, commands::execute_asset_hook(ctx, command_args("execute_asset_hook", exec))).error(),
              "user previously denied this hook for this project");
}

}  // namespace
}  // namespace vorn
