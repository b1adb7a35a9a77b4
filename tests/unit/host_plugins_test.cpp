// The framework commands as both hosts answer them: with a recording desktop in place of
// the window, and without one as the headless host runs them.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "host/grants.hpp"
#include "host/plugins.hpp"
#include "support/core_fixture.hpp"
#include "support/fixtures.hpp"

namespace vorn {
namespace {

// Runs the plugin commands through PluginHost::invoke, once with a recording desktop behind it and
// once with a null desktop as in headless use. A command first has to be granted for its name and
// window; then it is answered by the host itself, passed to DesktopServices, or turned into an
// error. The recorders answer at once, which lets the fixture's call() collect the result before
// invoke returns. Tests then compare the answer with what reached the desktop, the emitter or the
// exit host.
class RecordingDesktop final : public DesktopServices {
public:
    std::optional<CommandResult> window_command(std::string_view command, const Json&) override {
        window_calls.emplace_back(command);
        if (command == "is_maximized") return Json(true);
        // No answer means the desktop does not know the command, and PluginHost turns that into
        // its "not supported on Linux" error.
        return std::nullopt;
    }
    void dialog(std::string_view command, const Json&, Responder respond) override {
        dialogs.emplace_back(command);
        // Responding inside the call matters, because call() looks for the answer as soon as
        // invoke returns.
        respond(Json("/picked"));
    }
    void notify(const std::string& title, const std::string& body, Responder respond) override {
        notes.emplace_back(title, body);
        respond(Json(nullptr));
    }
    void reveal_item(const std::filesystem::path& path, Responder respond) override {
        revealed.push_back(path);
        respond(Json(nullptr));
    }
    CommandResult open_uri(const std::string& uri) override {
        opened.push_back(uri);
        return Json(nullptr);
    }
    CommandResult restart() override { return Json(nullptr); }

    std::vector<std::string> window_calls, dialogs, opened;
    std::vector<std::pair<std::string, std::string>> notes;
    std::vector<std::filesystem::path> revealed;
};

class RecordingEmitter final : public Emitter {
public:
    void emit(std::string_view event, const Json& payload) override {
        // The lock keeps the vector whole if events are emitted from more than one thread.
        std::lock_guard lk(m);
        events.emplace_back(std::string(event), payload);
    }
    std::mutex m;
    std::vector<std::pair<std::string, Json>> events;
};

class ExitHost final : public HostServices {
public:
    void exit_app(int code) override { codes.push_back(code); }
    std::vector<int> codes;
};

class PluginsTest : public ::testing::Test {
protected:
    // The answer of a command that answers at once; nothing when it was not granted.
    std::optional<CommandResult> call(PluginHost& host, const std::string& name, const Json& args = Json::object(),
                                      std::string_view window = "main") {
        // The responder below captures these locals by reference, so this helper suits commands
        // that respond before invoke returns. A later response would write to variables that are
        // gone.
        std::optional<CommandResult> answer;
        int answers = 0;
        const bool granted = host.invoke(
            name, args,
            [&](CommandResult r) {
                ++answers;
                answer = std::move(r);
            },
            window);
        if (!granted) {
            // A refused command returns false and must not touch the responder, so the caller can
            // answer it in its own way.
            EXPECT_EQ(answers, 0) << name;
            return std::nullopt;
        }
        // A granted command responds exactly once; a second response would overwrite the first
        // unnoticed without this count.
        EXPECT_EQ(answers, 1) << name;
        return answer;
    }

    test::CoreFixture f;
    RecordingDesktop desktop;
    // Both hosts share one context and differ in the desktop pointer alone. They stand after f and
    // desktop because members are initialised in the order of declaration.
    PluginHost window_host{f.core().ctx, &desktop};
    PluginHost headless_host{f.core().ctx, nullptr};
};

TEST_F(PluginsTest, UngrantedNamesAndOtherWindowsAreNotAnswered) {
    EXPECT_FALSE(call(window_host, "plugin:window|maximize").has_value());
    EXPECT_FALSE(call(window_host, "plugin:os|hostname").has_value());
    // Here the name is fine, as minimize is granted to the main window; the window label is what
    // gets it refused.
    EXPECT_FALSE(call(window_host, "plugin:window|minimize", Json::object(), "other").has_value());
    // The grant check comes first, so nothing that was refused reached the desktop.
    EXPECT_TRUE(desktop.window_calls.empty());
}

TEST_F(PluginsTest, OsAndAppFactsOnBothHosts) {
    for (PluginHost* h : {&window_host, &headless_host}) {
        EXPECT_EQ(call(*h, "plugin:os|platform")->value(), "linux");
        EXPECT_EQ(call(*h, "plugin:os|family")->value(), "unix");
        EXPECT_EQ(call(*h, "plugin:os|os_type")->value(), "linux");
        EXPECT_EQ(call(*h, "plugin:os|exe_extension")->value(), "");
        EXPECT_EQ(call(*h, "plugin:app|name")->value(), "Vorn");
        EXPECT_EQ(call(*h, "plugin:app|version")->value(), "0.2.4");
        // The architecture depends on the machine running the test, so it is checked just for
        // being a string with some content.
        const Json arch = call(*h, "plugin:os|arch")->value();
        ASSERT_TRUE(arch.is_string());
        EXPECT_FALSE(arch.get<std::string>().empty());
    }
}

TEST_F(PluginsTest, LocaleFollowsTheEnvironment) {
    test::EnvVar all("LC_ALL", "de_AT.UTF-8");
    // The encoding is cut off and the underscore becomes a hyphen, so de_AT.UTF-8 is reported as
    // de-AT.
    EXPECT_EQ(call(window_host, "plugin:os|locale")->value(), "de-AT");
    test::EnvVar c("LC_ALL", "C");
    // The C locale names no language, so the answer is null and not the text "C".
    EXPECT_TRUE(call(window_host, "plugin:os|locale")->value().is_null());
}

TEST_F(PluginsTest, EventsAreKeptAndRebroadcast) {
    auto rec = std::make_shared<RecordingEmitter>();
    f.core().emitter.attach(rec);
    // The answer is the listener's id, an unsigned number that differs between listeners and is
    // what unlisten takes as eventId.
    const Json a = call(headless_host, "plugin:event|listen", Json{{"event", "x"}, {"handler", 1}})->value();
    const Json b = call(headless_host, "plugin:event|listen", Json{{"event", "y"}, {"handler", 2}})->value();
    ASSERT_TRUE(a.is_number_unsigned());
    EXPECT_NE(a, b);
    EXPECT_EQ(headless_host.listener_count(), 2u);
    EXPECT_TRUE(call(headless_host, "plugin:event|unlisten", Json{{"event", "x"}, {"eventId", a}})->ok());
    EXPECT_EQ(headless_host.listener_count(), 1u);
    // A listen without an event name is granted but fails, and the listener count was checked
    // before it.
    EXPECT_FALSE(call(headless_host, "plugin:event|listen", Json::object())->ok());

    EXPECT_TRUE(call(headless_host, "plugin:event|emit", Json{{"event", "ping"}, {"payload", {{"n", 1}}}})->ok());
    // The target does not appear in the recorded event, and since no payload is given the event
    // goes out with null.
    EXPECT_TRUE(call(headless_host, "plugin:event|emit_to", Json{{"target", "main"}, {"event", "pong"}})->ok());
    // Detached before the checks, because events is read below without taking its mutex.
    f.core().emitter.attach(nullptr);
    ASSERT_EQ(rec->events.size(), 2u);
    EXPECT_EQ(rec->events[0].first, "ping");
    EXPECT_EQ(rec->events[0].second, (Json{{"n", 1}}));
    EXPECT_EQ(rec->events[1].first, "pong");
    EXPECT_TRUE(rec->events[1].second.is_null());
}

TEST_F(PluginsTest, WindowCommandsNeedTheWindow) {
    // Granted in headless use as well, so the caller gets an error that explains the cause and not
    // a refusal.
    auto r = call(headless_host, "plugin:window|minimize");
    ASSERT_FALSE(r->ok());
    EXPECT_EQ(r->error(), "plugin:window|minimize needs the desktop window; this instance runs headless");
    EXPECT_FALSE(call(headless_host, "plugin:dialog|open")->ok());

    EXPECT_EQ(call(window_host, "plugin:window|is_maximized")->value(), true);
    // The command does reach the desktop, which has no answer for it; the host then builds the
    // error with the full plugin name.
    auto unknown = call(window_host, "plugin:window|is_enabled");
    EXPECT_EQ(desktop.window_calls.back(), "is_enabled");
    EXPECT_EQ(unknown->error(), "plugin:window|is_enabled is not supported on Linux");
    EXPECT_EQ(call(window_host, "plugin:dialog|open")->value(), "/picked");
}

TEST_F(PluginsTest, OtherGrantedNamesAreNotSupported) {
    for (const char* name : {"plugin:menu|new", "plugin:tray|set_tooltip", "plugin:path|join", "plugin:image|new",
                             "plugin:webview|get_all_webviews", "plugin:notification|list_channels"}) {
        // If a name were not granted, call() would return nothing and r-> below would have no
        // result to read.
        ASSERT_TRUE(grants::is_allowed(name, "main")) << name;
        auto r = call(window_host, name);
        ASSERT_FALSE(r->ok()) << name;
        EXPECT_EQ(r->error(), std::string(name) + " is not supported on Linux");
    }
}

TEST_F(PluginsTest, NotificationsGoToTheDesktop) {
    // Permission is reported as granted even without a desktop.
    EXPECT_EQ(call(headless_host, "plugin:notification|is_permission_granted")->value(), true);
    EXPECT_TRUE(call(window_host, "plugin:notification|notify",
                     Json{{"options", {{"title", "Done"}, {"body", "agent finished"}}}})
                    ->ok());
    ASSERT_EQ(desktop.notes.size(), 1u);
    EXPECT_EQ(desktop.notes[0], (std::pair<std::string, std::string>{"Done", "agent finished"}));
}

TEST_F(PluginsTest, OpenerChecksBeforeOpening) {
    // The refusal text of the opener check is passed on unchanged as the command's error.
    auto refused = call(window_host, "plugin:opener|open_url", Json{{"url", "file:///etc/passwd"}});
    ASSERT_FALSE(refused->ok());
    EXPECT_EQ(refused->error(), "Not allowed to open url file:///etc/passwd");
    EXPECT_TRUE(call(window_host, "plugin:opener|open_url", Json{{"url", "https://example.com/a"}})->ok());

    test::TempDir dir;
    // The space in the name shows that open_path sends the desktop an escaped file URI and not the
    // raw path.
    const auto doc = dir / "a doc.txt";
    const auto exe = dir / "run-me";
    test::write_file(doc, "text");
    test::write_file(exe, "#!/bin/sh\n");
    ::chmod(exe.c_str(), 0755);
    EXPECT_FALSE(call(window_host, "plugin:opener|open_path", Json{{"path", exe.string()}})->ok());
    EXPECT_TRUE(call(window_host, "plugin:opener|open_path", Json{{"path", doc.string()}})->ok());
    // Comparing the whole list also proves that the refused URL and the executable never got this
    // far.
    EXPECT_EQ(desktop.opened,
              (std::vector<std::string>{"https://example.com/a", "file://" + dir.path().string() + "/a%20doc.txt"}));

    EXPECT_TRUE(call(window_host, "plugin:opener|reveal_item_in_dir", Json{{"path", doc.string()}})->ok());
    // A path that does not exist fails before the desktop is asked, so the single entry below is
    // the document.
    EXPECT_FALSE(call(window_host, "plugin:opener|reveal_item_in_dir", Json{{"path", "/no/such/file"}})->ok());
    ASSERT_EQ(desktop.revealed.size(), 1u);
    EXPECT_EQ(desktop.revealed[0], doc);
}

TEST_F(PluginsTest, ProcessExitGoesToTheHost) {
    ExitHost exits;
    f.core().ctx.host = &exits;
    EXPECT_TRUE(call(headless_host, "plugin:process|exit", Json{{"code", 3}})->ok());
    // Without a code the process exits with 0, the second entry in the list below.
    EXPECT_TRUE(call(headless_host, "plugin:process|exit")->ok());
    // exits is a local and goes away before the fixture's core, so the pointer must be cleared
    // here.
    f.core().ctx.host = nullptr;
    EXPECT_EQ(exits.codes, (std::vector<int>{3, 0}));
}

}  // namespace
}  // namespace vorn
