#include <gtest/gtest.h>

#include <sys/stat.h>

#include <boost/asio/use_future.hpp>

#include <atomic>
#include <fstream>
#include <mutex>

#include "app/dispatcher.hpp"
#include "commands/todos.hpp"
#include "support/core_fixture.hpp"
#include "todos/edit.hpp"
#include "todos/promote.hpp"
#include "todos/store.hpp"
#include "todos/watcher.hpp"

namespace vorn {
namespace {
namespace fs = std::filesystem;
using test::await;
using test::read_file;
using test::write_file;

// Keeps the events it is sent, in order. The lock is there because the tests drive work on the
// runtime and its blocking pool while the test's thread reads the list.
class Recorder final : public Emitter {
public:
    void emit(std::string_view event, const Json& payload) override {
        std::lock_guard lk(m_);
        events_.emplace_back(std::string(event), payload);
    }
    // Hands over the events and leaves the list empty, so each call shows just what came since the
    // one before. Tests also call it to throw away events of their preparation.
    std::vector<std::pair<std::string, Json>> take() {
        std::lock_guard lk(m_);
        return std::exchange(events_, {});
    }

private:
    std::mutex m_;
    std::vector<std::pair<std::string, Json>> events_;
};

// One workspace folder "ws" inside a temporary folder, and one core whose events reach rec_.
// Commands are called with JSON arguments as the interface would send them, so argument reading is
// tested along with the edit.
class TodosStore : public ::testing::Test {
protected:
    TodosStore() : ws_((tmp_.path() / "ws").string()) {
        fs::create_directories(ws_);
        f_.core().emitter.attach(rec_);
    }
    // The creator is set without naming a core and so can outlive this fixture, while some tests
    // install lambdas that refer to their own locals. Clearing it keeps the next test from calling
    // into those.
    ~TodosStore() override { set_issue_creator(nullptr); }

    Context& ctx() { return f_.core().ctx; }
    Runtime& rt() { return f_.core().runtime; }
    TodosState& state() { return *f_.core().todos; }
    fs::path file() const { return fs::path(ws_) / "TODOS.md"; }

    CommandResult run(Task<CommandResult> t) { return await(rt(), std::move(t)); }
    CommandResult create(const std::string& ws, const std::string& title) {
        Json a = {{"workspace", ws}, {"draft", {{"title", title}, {"body", ""}}}};
        return run(commands::create_todo(ctx(), command_args("create_todo", a)));
    }
    // `force` asks for a read from disk; without it a cached list may be the answer.
    CommandResult list(const std::string& ws, bool force) {
        Json a = {{"workspace", ws}, {"force", force}};
        return run(commands::list_todos(ctx(), command_args("list_todos", a)));
    }
    // One pass of the watcher, awaited to its end. The answer is true when a change was found and
    // announced.
    bool tick() { return await(rt(), todos_watch_tick(rt().blocking(), *rec_, state(), ws_)); }
    // Reads the file itself and not the cache, so it shows what really was written.
    std::vector<std::string> titles_on_disk() {
        std::vector<std::string> out;
        for (const auto& i : parse_todos(read_file(file()))) out.push_back(i.title);
        return out;
    }

    // Members are destroyed in reverse order, so the temporary folder outlives the core that works
    // in it.
    test::TempDir tmp_;
    test::CoreFixture f_;
    std::shared_ptr<Recorder> rec_ = std::make_shared<Recorder>();
    std::string ws_;
};

TEST_F(TodosStore, CreateThenListAndOneEvent) {
    auto r = create(ws_, "Fix login");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value()["title"], "Fix login");
    EXPECT_EQ(r.value()["status"], "open");
    // rfind with start 0 can match only at the front, so this is a test for a prefix.
    EXPECT_EQ(r.value()["body"].get<std::string>().rfind("**Created-at:** ", 0), 0u);
    auto events = rec_->take();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "todos-updated");
    EXPECT_EQ(events[0].second["workspace_path"], ws_);
    EXPECT_EQ(events[0].second["items"].size(), 1u);
    // The watcher sees the program's own write as no change.
    EXPECT_FALSE(tick());
    EXPECT_TRUE(rec_->take().empty());
    auto l = list(ws_, false);
    ASSERT_TRUE(l.ok());
    EXPECT_EQ(l.value().size(), 1u);
}

// An entry that would make the file larger than the program reads back is refused, and the
// user's list stays as it was.
TEST_F(TodosStore, AnEditTheProgramCouldNotReadBackIsNotMade) {
    const std::string mine = "# Mine\n- [ ] keep\n## Open\n\n### A\nbody\n";
    write_file(file(), mine);
    // The body alone is as large as the limit; the heading, the fields and the text already there
    // push the file over it.
    Json a = {{"workspace", ws_}, {"draft", {{"title", "Huge"}, {"body", std::string(kTodosMaxBytes, 'x')}}}};
    auto r = run(commands::create_todo(ctx(), command_args("create_todo", a)));
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("too large"), std::string::npos) << r.error();
    // The size has to be checked before the write. Once on disk, a file over the limit could no
    // longer be listed or edited by the program.
    EXPECT_EQ(read_file(file()), mine);
    EXPECT_TRUE(list(ws_, true).ok());
}

// A TODOS.md that is the user's own checkbox list: the panel is told how many lines the list
// leaves out, and adding and ticking entries leave those lines as they were.
TEST_F(TodosStore, TheUsersOwnChecklistIsReportedAndKeptThroughCreateAndResolve) {
    const std::string mine = "# TODOS\r\n\r\n- [ ] task one\r\n- [x] task two\r\n";
    write_file(file(), mine);
    // With "details" the answer is an object holding the items and the count of lines left out,
    // not a bare array.
    auto l = run(commands::list_todos(
        ctx(), command_args("list_todos", Json{{"workspace", ws_}, {"force", true}, {"details", true}})));
    ASSERT_TRUE(l.ok()) << l.error();
    EXPECT_EQ(l.value(), (Json{{"items", Json::array()}, {"unmanaged_lines", 2}}));
    // Without the flag the answer is the plain list, as before.
    EXPECT_EQ(list(ws_, true).value(), Json::array());

    auto made = create(ws_, "Fix login");
    ASSERT_TRUE(made.ok()) << made.error();
    const std::string after_create = read_file(file());
    // The file has no section yet, so the new one goes to the end and the user's text remains an
    // unbroken prefix, CRLF included.
    EXPECT_TRUE(after_create.starts_with(mine)) << after_create;
    auto events = rec_->take();
    ASSERT_FALSE(events.empty());
    // The count travels with each event too, so the interface need not ask again after a change.
    for (const auto& e : events) EXPECT_EQ(e.second["unmanaged_lines"], 2) << e.first;

    // The id comes from the answer to the create, as the interface would use it.
    Json resolve = {{"workspace", ws_}, {"id", made.value()["id"]}, {"title", "Fix login"}};
    auto resolved = run(commands::resolve_todo(ctx(), command_args("resolve_todo", resolve)));
    ASSERT_TRUE(resolved.ok()) << resolved.error();
    const std::string after_resolve = read_file(file());
    EXPECT_TRUE(after_resolve.starts_with(mine)) << after_resolve;
    const auto items = parse_todos(after_resolve);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].status, TodoStatus::Done);
    // A checkbox line taken into the entry's body would have been moved to Done with it.
    EXPECT_EQ(items[0].body.find("task"), std::string::npos);
    EXPECT_EQ(count_unmanaged_todo_lines(after_resolve), 2u);
}

// Editors that save UTF-8 with a byte-order mark: the list is read past it, and edits keep
// it at the start of the file.
TEST_F(TodosStore, AFileWithAByteOrderMarkIsReadAndKeepsItsMark) {
    const std::string bom = "\xEF\xBB\xBF";
    write_file(file(), bom + "## Open\n\n### Old\n**Priority:** P1\n");
    auto l = list(ws_, true);
    ASSERT_TRUE(l.ok()) << l.error();
    ASSERT_EQ(l.value().size(), 1u);
    EXPECT_EQ(l.value()[0]["title"], "Old");
    EXPECT_EQ(l.value()[0]["priority"], "P1");
    ASSERT_TRUE(create(ws_, "Fix login").ok());
    const std::string text = read_file(file());
    EXPECT_TRUE(text.starts_with(bom + "## Open\n")) << text;
    // Starts behind the first byte, so it finds only a second mark, such as one left in the middle
    // when text was put in front of it.
    EXPECT_EQ(text.find(bom, 1), std::string::npos) << text;
    // The real heading begins at offset 3, after the mark. A search from 4 thus skips it and would
    // find just a second section.
    EXPECT_EQ(text.find("## Open", 4), std::string::npos) << text;  // one section
    EXPECT_EQ(titles_on_disk(), (std::vector<std::string>{"Fix login", "Old"}));
    Json a = {{"workspace", ws_}, {"id", todo_id("Old")}, {"title", "Old"}};
    ASSERT_TRUE(run(commands::resolve_todo(ctx(), command_args("resolve_todo", a))).ok());
    EXPECT_TRUE(read_file(file()).starts_with(bom + "## Open\n"));
    // Done comes after Open in the file, so the entry just resolved is the last one parsed.
    EXPECT_EQ(parse_todos(read_file(file())).back().status, TodoStatus::Done);
}

TEST_F(TodosStore, ConcurrentEditsThroughTwoSpellingsOfOneFolder) {
    const std::string link = (tmp_.path() / "link").string();
    fs::create_directory_symlink(ws_, link);
    // Four spellings of one folder: plain, through a link with a slash, with "/./", and through
    // the link alone. If they did not share one lock or key, edits would overwrite each other.
    const std::vector<std::string> spellings = {ws_, link + "/", ws_ + "/./", link};
    std::vector<std::future<std::optional<CommandResult>>> futs;
    // Twelve tasks over four spellings, so each is used three times: tasks 0, 4 and 8 take the
    // first.
    for (int i = 0; i < 12; ++i) {
        Json a = {{"workspace", spellings[static_cast<std::size_t>(i) % spellings.size()]},
                  {"draft", {{"title", "Task " + std::to_string(i)}, {"body", ""}}}};
        // The lambda captures nothing, because it goes out of scope at the end of each loop turn
        // while its coroutine may still be running. The arguments are taken by value and live in
        // the coroutine; the context belongs to the fixture. The optional gives co_spawn an empty
        // value to pass along should the coroutine throw.
        auto wrap = [](Context& c, Json args) -> Task<std::optional<CommandResult>> {
            co_return co_await commands::create_todo(c, command_args("create_todo", std::move(args)));
        };
        futs.push_back(asio::co_spawn(rt().executor(), wrap(ctx(), a), asio::use_future));
    }
    for (auto& f : futs) {
        // get() waits for the task and throws again what it threw.
        auto r = *f.get();
        EXPECT_TRUE(r.ok()) << r.error();
    }
    auto titles = titles_on_disk();
    // std::unique finds only equal neighbours, hence the sort. Twelve titles with no repeats mean
    // that no edit was lost or applied twice.
    std::sort(titles.begin(), titles.end());
    EXPECT_EQ(titles.size(), 12u);
    EXPECT_EQ(std::unique(titles.begin(), titles.end()), titles.end());
}

TEST_F(TodosStore, AnOutsideWriteDuringAnEditIsKept) {
    write_file(file(), "# TODOS\n\n## Open\n\n### Mine\n");
    int calls = 0;
    TodosEdit edit;
    // The callback may run more than once, so it has to build its result from the content it is
    // given each time and not from something it remembered.
    edit.edit = [&](const TodosFile& f) -> Result<std::optional<std::string>, AppError> {
        if (++calls == 1) {
            // Someone else saves the file after our read.
            write_file(file(), f.content + "### Theirs\n");
        }
        TodoDraft d{"Added", "", TodoPriority::Unspecified};
        return std::optional<std::string>(apply_create(f.content, "Added", d, std::nullopt, "t"));
    };
    auto r = await(rt(), edit_todos(rt(), state(), ws_, std::move(edit)));
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    // The first result was built on text that had changed meanwhile, so it is dropped, the file is
    // read again and the callback gets the new content.
    EXPECT_EQ(calls, 2);
    // Added is on top as a new entry, and Theirs has survived although it was written between the
    // read and the write.
    EXPECT_EQ(titles_on_disk(), (std::vector<std::string>{"Added", "Mine", "Theirs"}));
    EXPECT_EQ(r.value().items.size(), 3u);
}

TEST_F(TodosStore, WritesKeepModeAndLineEndingsAndLeaveNoTemporaryFile) {
    write_file(file(), "## Open\r\n### A\r\n");
    ::chmod(file().c_str(), 0600);
    ASSERT_TRUE(create(ws_, "B").ok());
    struct stat st {};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    // Replacing a file by renaming a new one over it would give it the new file's mode, so the old
    // mode has to be carried over.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string text = read_file(file());
    // The first line feed must sit right behind the first "\r\n" start, and the equal counts on
    // the next line rule out a bare one further down.
    EXPECT_EQ(text.find('\n'), text.find("\r\n") + 1);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), std::count(text.begin(), text.end(), '\r'));
    for (const auto& e : fs::directory_iterator(ws_)) EXPECT_EQ(e.path().filename(), "TODOS.md");

    // A failed rename removes the temporary file.
    fs::remove(file());
    // A file cannot be renamed over a directory, so the write gets as far as its temporary file
    // and then fails at the last step.
    fs::create_directories(file() / "occupied");
    auto w = write_todos_atomic_sync(ws_, "x", std::nullopt);
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error().to_string().rfind("Invalid path: rename tmp: ", 0), 0u) << w.error().to_string();
    for (const auto& e : fs::directory_iterator(ws_)) EXPECT_EQ(e.path().filename(), "TODOS.md");
}

TEST_F(TodosStore, ReadLimitsAndSymlinkEscape) {
    // 10485760 bytes is 10 * 1024 * 1024 and still allowed; one byte more is refused, with the
    // size in the message.
    write_file(file(), std::string(10485760, 'a'));
    EXPECT_TRUE(list(ws_, true).ok());
    write_file(file(), std::string(10485761, 'a'));
    auto big = list(ws_, true);
    ASSERT_FALSE(big.ok());
    EXPECT_EQ(big.error(), "TODOS.md too large (10485761 bytes): " + file().string());

    fs::remove(file());
    write_file(tmp_.path() / "outside.md", "## Open\n### X\n");
    // The link lies in the workspace but its target does not. The message names the resolved
    // target, hence the canonical path on the right.
    fs::create_symlink(tmp_.path() / "outside.md", file());
    auto esc = list(ws_, true);
    ASSERT_FALSE(esc.ok());
    EXPECT_EQ(esc.error(),
              "TODOS.md path escapes workspace (symlink?): " + fs::canonical(tmp_.path() / "outside.md").string());
    EXPECT_FALSE(tick());  // the watcher skips it silently

    fs::remove(file());
    // The byte 0xff does not occur in valid UTF-8, so the read fails and no title with a broken
    // character gets out.
    write_file(file(), "## Open\n### \xff\n");
    auto bad = list(ws_, true);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().rfind("Invalid path: read TODOS.md: ", 0), 0u);
}

TEST_F(TodosStore, ALinkedTodosFileIsEditedAtItsTargetAndStaysALink) {
    struct Case {
        const char* what;
        fs::path target;  // where the link leads
        bool inside;
    };
    const std::vector<Case> cases = {
        {"link to a file inside the workspace", fs::path(ws_) / "docs" / "todo-list.md", true},
        {"relative link inside the workspace", fs::path("docs") / "rel.md", true},
        {"link that leads outside the workspace", tmp_.path() / "elsewhere.md", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A relative link target is resolved from the folder the link is in, which here is the
        // workspace.
        const fs::path real = c.target.is_absolute() ? c.target : fs::path(ws_) / c.target;
        fs::create_directories(real.parent_path());
        write_file(real, "## Open\n\n### Existing\n");
        // Removes the link of the previous round and not its target; in the first round there is
        // nothing to remove.
        fs::remove(file());
        fs::create_symlink(c.target, file());
        auto r = create(ws_, "Added through the link");
        EXPECT_TRUE(fs::is_symlink(file()));
        EXPECT_EQ(fs::read_symlink(file()), c.target);
        if (c.inside) {
            ASSERT_TRUE(r.ok()) << r.error();
            const std::string text = read_file(real);
            EXPECT_NE(text.find("### Existing"), std::string::npos);
            EXPECT_NE(text.find("### Added through the link"), std::string::npos);
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), "TODOS.md path escapes workspace (symlink?): " + fs::canonical(real).string());
            // Refused before anything was written, so the file outside is unchanged.
            EXPECT_EQ(read_file(real), "## Open\n\n### Existing\n");
        }
        // No temporary file is left beside either end of the link.
        for (const auto& dir : {fs::path(ws_), real.parent_path()})
            for (const auto& e : fs::directory_iterator(dir))
                EXPECT_EQ(e.path().filename().string().find("TODOS.md.tmp"), std::string::npos) << e.path();
    }
}

TEST_F(TodosStore, CacheAnswersFromMemoryUnlessForcedOrMissing) {
    // No file is no error: the list is simply empty.
    auto missing = list(ws_, false);
    ASSERT_TRUE(missing.ok());
    EXPECT_TRUE(missing.value().empty());
    write_file(file(), "## Open\n### A\n");
    EXPECT_EQ(list(ws_, false).value().size(), 1u);  // a missing file was never cached
    write_file(file(), "## Open\n### A\n### B\n");
    EXPECT_EQ(list(ws_, false).value().size(), 1u);        // cached
    // The trailing slash leads to the same cache entry. With a key of its own, this call would
    // read the disk and give 2.
    EXPECT_EQ(list(ws_ + "/", false).value().size(), 1u);  // same key
    EXPECT_EQ(list(ws_, true).value().size(), 2u);
}

TEST_F(TodosStore, WatcherStartsOncePerFolder) {
    ASSERT_TRUE(list(ws_, false).ok());
    ASSERT_TRUE(list(ws_ + "/", false).ok());
    ASSERT_TRUE(list(ws_ + "//.", false).ok());
    EXPECT_EQ(state().watched_workspaces.size(), 1u);
    // The three calls above already started the one watcher for this folder, so asking again
    // starts nothing and says so.
    EXPECT_FALSE(ensure_todos_watcher(rt(), *rec_, f_.core().todos, ws_));
}

TEST_F(TodosStore, WatcherAnnouncesOutsideChangesOnceAndRevertsToo) {
    ASSERT_TRUE(create(ws_, "A").ok());
    // Drops the event of the create, so that the checks below see the watcher's events alone.
    rec_->take();
    const std::string ours = read_file(file());
    // The text ends inside the Open section, so the appended heading counts as an open entry.
    write_file(file(), ours + "### B\n");
    EXPECT_TRUE(tick());
    auto ev = rec_->take();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].second["items"].size(), 2u);
    // The pass before has taken over the new content, so the same text is not announced twice.
    EXPECT_FALSE(tick());
    EXPECT_TRUE(rec_->take().empty());
    // Back to the text this program wrote: still a change the interface must see.
    write_file(file(), ours);
    // The comparison must be with the list last seen. Comparing with the text last written would
    // take this for the program's own write and leave the interface showing two entries.
    EXPECT_TRUE(tick());
    ev = rec_->take();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].second["items"].size(), 1u);
    // A deleted file is not announced; re-created with other content it is.
    fs::remove(file());
    // A file can be gone for a moment while an editor replaces it; announcing an empty list then
    // would make the entries vanish from view.
    EXPECT_FALSE(tick());
    write_file(file(), "## Open\n### C\n### D\n### E\n");
    EXPECT_TRUE(tick());
    EXPECT_EQ(rec_->take().at(0).second["items"].size(), 3u);
}

TEST_F(TodosStore, WatcherNeverStoresAReadOlderThanTheCache) {
    write_file(file(), "## Open\n### A\n");
    ASSERT_TRUE(list(ws_, true).ok());
    // An own io_context and a pool of one thread let the test decide when each half of the tick
    // runs. The create below uses the core's runtime and so does not depend on `io`.
    asio::io_context io;
    asio::thread_pool pool(1);
    auto fut = asio::co_spawn(io, todos_watch_tick(pool, *rec_, state(), ws_), asio::use_future);
    io.poll();  // the tick has sent its read to the pool
    std::promise<void> drained;
    // One thread works off its queue in order, so once this marker has run, the read queued before
    // it has finished.
    asio::post(pool, [&] { drained.set_value(); });
    drained.get_future().wait();         // the read of the old text is done, its result waits in `io`
    ASSERT_TRUE(create(ws_, "B").ok());  // a newer list is stored meanwhile
    rec_->take();
    // Now the tick goes on with its old text, finds that the cache has been renewed since, and has
    // to drop what it read.
    io.run();
    EXPECT_FALSE(fut.get());
    EXPECT_TRUE(rec_->take().empty());
    const auto cached = todos_cache_get(state(), ws_);
    ASSERT_TRUE(cached);
    // One entry here would mean that the old read had replaced the newer list.
    EXPECT_EQ(cached->items.size(), 2u);
    pool.join();
}

TEST_F(TodosStore, EmitForAWorkspaceNeverLoadedSendsNothing) {
    // There is no cached list to send for this folder, and an event with an empty one would look
    // as if it had no entries.
    emit_todos_updated(*rec_, state(), (tmp_.path() / "never").string());
    EXPECT_TRUE(rec_->take().empty());
}

TEST_F(TodosStore, ResolveMovesDoneAndAnswersErrorsWithoutWriting) {
    ASSERT_TRUE(create(ws_, "A").ok());
    const std::string id = todo_id("A");
    // The agent's id arrives as "agentId", while the entry in the answer has
    // "created_by_agent_id".
    Json a = {{"workspace", ws_}, {"id", id}, {"title", "A"}, {"agentId", "ag"}};
    auto r = run(commands::resolve_todo(ctx(), command_args("resolve_todo", a)));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value()["status"], "done");
    // The parser reads Resolved-by-agent into the same member as Created-by-agent, so it holds the
    // resolving agent although the create named none.
    EXPECT_EQ(r.value()["created_by_agent_id"], "ag");
    const std::string after = read_file(file());
    EXPECT_NE(after.find("## Done"), std::string::npos);
    rec_->take();

    // Already done: answered as read, nothing written, the list announced.
    auto again = run(commands::resolve_todo(ctx(), command_args("resolve_todo", a)));
    ASSERT_TRUE(again.ok());
    // A second resolve is no error. The answer equals the first, so the entry did not get a second
    // stamp.
    EXPECT_EQ(again.value(), r.value());
    EXPECT_EQ(read_file(file()), after);
    // The event goes out although nothing was written, since a caller who resolves a done entry is
    // probably looking at an old list.
    EXPECT_EQ(rec_->take().size(), 1u);

    Json gone = {{"workspace", ws_}, {"id", "deadbeef"}, {"title", "Nope"}};
    auto nf = run(commands::resolve_todo(ctx(), command_args("resolve_todo", gone)));
    ASSERT_FALSE(nf.ok());
    // An entry that is not found is an error, sends no event and names both the id and the title
    // that were looked for.
    EXPECT_EQ(nf.error(), "Invalid path: TODO not found (id=deadbeef, title=Nope); UI state may be stale");
    EXPECT_TRUE(rec_->take().empty());
}

TEST_F(TodosStore, CreateRefusesBadTitlesAndDrafts) {
    Json a = {{"workspace", ws_}, {"draft", {{"title", "  "}, {"body", ""}}}};
    EXPECT_EQ(run(commands::create_todo(ctx(), command_args("create_todo", a))).error(),
              "Invalid path: Title cannot be empty");
    Json b = {{"workspace", ws_}, {"draft", {{"title", "x"}, {"body", ""}, {"priority", "p1"}}}};
    // The reader's own message is wrapped with the names of the argument and the command.
    EXPECT_EQ(run(commands::create_todo(ctx(), command_args("create_todo", b))).error(),
              "invalid args `draft` for command `create_todo`: unknown variant `p1`, expected one of `P1`, `P2`, "
              "`P3`, `Unspecified`");
    // Both calls fail before the write, so not even an empty file or skeleton is created.
    EXPECT_FALSE(fs::exists(file()));
}

TEST_F(TodosStore, PromoteWithoutAConnectedForgeIsAnError) {
    set_issue_creator(nullptr);  // the core connects it at start
    ASSERT_TRUE(create(ws_, "A").ok());
    Json a = {{"workspace", ws_}, {"id", todo_id("A")}, {"title", "A"}};
    auto r = run(commands::promote_todo_to_issue(ctx(), command_args("promote_todo_to_issue", a)));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Issue creation is not available: no forge client is connected");
    // The mark may be set only once an issue exists, so the failed call must leave no trace of it.
    EXPECT_EQ(read_file(file()).find("Promoted"), std::string::npos);
}

TEST_F(TodosStore, PromoteCreatesOneIssueAndMarksTheEntry) {
    write_file(file(), "## Open\n### A\nDetails\n**Priority:** P1\n**Created-at:** t\n\n\n### B\n");
    std::atomic<int> calls{0};
    std::string seen_title, seen_body;
    // Stands in for the forge: it records what it is asked to create and answers with issue 17. It
    // refers to locals of this test, which stay alive through both calls below.
    set_issue_creator([&](Runtime&, std::string ws, std::string title, std::string body) -> Task<IssueCreateOutcome> {
        EXPECT_EQ(ws, ws_);
        ++calls;
        seen_title = title;
        seen_body = body;
        CreatedIssueRef made{"https://forge.example/acme/w/issues/17", 17};
        co_return made;
    });
    Json a = {{"workspace", ws_}, {"id", todo_id("A")}, {"title", "A"}};
    auto r = run(commands::promote_todo_to_issue(ctx(), command_args("promote_todo_to_issue", a)));
    ASSERT_TRUE(r.ok()) << r.error();
    // Compares the printed JSON, so the order of the keys and the absence of others count too.
    EXPECT_EQ(r.value().dump(), R"({"issue_number":17,"url":"https://forge.example/acme/w/issues/17"})");
    EXPECT_EQ(seen_title, "A");
    // Two empty lines stand before the rule, one more than after an entry without blank lines at
    // its end: the entry's own trailing blank line shows here.
    EXPECT_EQ(seen_body, "# A\n\nDetails\n**Priority:** P1\n\n\n---\n_Promoted from Vorn workspace TODOs._\n");
    // In the file, the mark follows the last field and the two empty lines before "### B" shrink
    // to one.
    EXPECT_EQ(read_file(file()),
              "## Open\n### A\nDetails\n**Priority:** P1\n**Created-at:** t\n**Promoted:** #17\n\n### B\n");
    EXPECT_EQ(rec_->take().size(), 1u);

    auto second = run(commands::promote_todo_to_issue(ctx(), command_args("promote_todo_to_issue", a)));
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error(), "TODO already promoted to issue #17");
    // The mark in the file stops the second call before it reaches the creator, so no duplicate
    // issue is made.
    EXPECT_EQ(calls.load(), 1);
    EXPECT_TRUE(rec_->take().empty());
}

TEST_F(TodosStore, PromoteFailuresWriteNothing) {
    write_file(file(), "## Open\n### A\n");
    const std::string before = read_file(file());
    Json a = {{"workspace", ws_}, {"id", todo_id("A")}, {"title", "A"}};
    // Three ways to fail, one after the other: no forge, no command-line client, and an exception.
    set_issue_creator([](Runtime&, std::string, std::string, std::string) -> Task<IssueCreateOutcome> {
        co_return NoForgeDetected();
    });
    EXPECT_EQ(run(commands::promote_todo_to_issue(ctx(), command_args("promote_todo_to_issue", a))).error(),
              "No forge detected. Is this a GitHub/GitLab/Gitea repository?");
    set_issue_creator([](Runtime&, std::string, std::string, std::string) -> Task<IssueCreateOutcome> {
        co_return err::ForgeNotAvailable("gh");
    });
    EXPECT_EQ(run(commands::promote_todo_to_issue(ctx(), command_args("promote_todo_to_issue", a))).error(),
              "Forge CLI not available: gh");
    set_issue_creator([](Runtime&, std::string, std::string, std::string) -> Task<IssueCreateOutcome> {
        throw std::runtime_error("boom");
        // Never reached, but the co_return makes this lambda a coroutine. The exception therefore
        // comes out while the task is awaited and has to be turned into an error answer there.
        co_return NoForgeDetected();
    });
    EXPECT_EQ(run(commands::promote_todo_to_issue(ctx(), command_args("promote_todo_to_issue", a))).error(),
              "issue create task failed: boom");
    // The title exists but the id does not belong to it, so a matching title alone is not enough.
    Json missing = {{"workspace", ws_}, {"id", "00000000"}, {"title", "A"}};
    EXPECT_EQ(run(commands::promote_todo_to_issue(ctx(), command_args("promote_todo_to_issue", missing))).error(),
              "TODO not found: (id=00000000, title=A)");
    // Checked once for the four failures together: none has changed the file, and the next line
    // shows that none sent an event.
    EXPECT_EQ(read_file(file()), before);
    EXPECT_TRUE(rec_->take().empty());
}

// The key works on the spelling of a path: both kinds of slash are alike, doubled ones and "."
// parts drop out, but letter case and the leading slash count.
TEST(TodosPathKey, SeparatorsAndTrailingSlashesDoNotCount) {
    EXPECT_EQ(path_key("/a/b"), path_key("/a/b/"));
    EXPECT_EQ(path_key("/a/b"), path_key("\\a\\b"));
    EXPECT_EQ(path_key("/a/b"), path_key("/a//./b"));
    EXPECT_NE(path_key("/a/b"), path_key("/a/B"));
    EXPECT_NE(path_key("/a/b"), path_key("a/b"));
}

}  // namespace
}  // namespace vorn
