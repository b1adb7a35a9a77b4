/*
 * Checks the commands sent to wsl.exe and how their outcomes become results. The fixture puts a
 * directory of fakes first on PATH and steers it through environment variables; the arguments it
 * records in a file are read back and compared. The WslWrap tests need no fixture: they inspect
 * the generated bash script and run its quoted arguments through a real bash.
 */
#include <gtest/gtest.h>

#include "support/fixtures.hpp"
#include "wsl/wsl.hpp"

namespace vorn {
namespace {

class WslProbe : public ::testing::Test {
protected:
    Runtime rt{1, 2};
    // Declared before argv_file because members initialise in declaration order and that one
    // builds its value from this path.
    test::TempDir dir;
    test::EnvVar path{"PATH", std::string(VORN_FAKES_DIR) + ":/usr/bin:/bin"};
    test::EnvVar argv_file{"VORN_FAKE_WSL_ARGV", (dir / "argv").string()};
    // The body runs before any member is destroyed, so the runtime shuts down while the directory
    // and environment settings still exist.
    ~WslProbe() override { rt.shutdown(); }

    // Splits the file at newlines, one argument per line. An empty line counts as an empty
    // argument, and text after the last newline is dropped: "a\nb" gives only "a".
    std::vector<std::string> recorded_args() {
        std::vector<std::string> out;
        std::string all = test::read_file(dir / "argv"), line;
        for (char c : all) {
            if (c == '\n') {
                out.push_back(line);
                line.clear();
            } else {
                line += c;
            }
        }
        return out;
    }
};

TEST_F(WslProbe, EnsureDistroRunningPassesAndReportsTheTrimmedError) {
    {
        test::EnvVar exit_code("VORN_FAKE_WSL_EXIT", "0");
        auto ok = test::await(rt, ensure_distro_running(rt.blocking(), "Ubuntu"));
        EXPECT_TRUE(ok.ok());
        EXPECT_EQ(recorded_args(), (std::vector<std::string>{"-d", "Ubuntu", "--", "echo", "ok"}));
    }
    test::EnvVar exit_code("VORN_FAKE_WSL_EXIT", "1");
    // Whitespace surrounds the message on both sides, including a carriage return, so the expected
    // text below proves that both ends are trimmed.
    test::EnvVar err("VORN_FAKE_WSL_STDERR", "\n  There is no distribution with the supplied name.  \r\n");
    auto r = test::await(rt, ensure_distro_running(rt.blocking(), "Nope"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(),
              "WSL distro not running: WSL distro 'Nope' failed to start: There is no distribution with the "
              "supplied name.");
}

TEST_F(WslProbe, CheckCliInWsl) {
    {
        auto ok = test::await(rt, check_cli_in_wsl(rt.blocking(), "claude", "Ubuntu"));
        EXPECT_TRUE(ok.ok());
        // The lookup is a single argument to bash -lc, a login shell, so PATH changes made in the
        // profile apply to it.
        EXPECT_EQ(recorded_args(), (std::vector<std::string>{"-d", "Ubuntu", "--", "bash", "-lc", "which claude"}));
    }
    // A non-zero exit from the lookup is reported as BinaryNotFound, unlike a wsl.exe that cannot
    // be found at all.
    test::EnvVar exit_code("VORN_FAKE_WSL_EXIT", "1");
    auto r = test::await(rt, check_cli_in_wsl(rt.blocking(), "kimi", "Ubuntu"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::BinaryNotFound);
    EXPECT_EQ(r.error().to_string(),
              "Agent binary not found: kimi CLI not found in WSL (Ubuntu). Install it in your WSL distro.");
}

TEST_F(WslProbe, MissingWslExeMeansNotInstalled) {
    // Replaces the fixture's PATH with a single directory that this test never creates, so no
    // wsl.exe can be found there.
    test::EnvVar no_wsl("PATH", (dir / "empty").string());
    auto a = test::await(rt, ensure_distro_running(rt.blocking(), "Ubuntu"));
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error().to_string(), "WSL2 is not installed");
    auto b = test::await(rt, check_cli_in_wsl(rt.blocking(), "claude", "Ubuntu"));
    ASSERT_FALSE(b.ok());
    EXPECT_EQ(b.error().kind(), ErrorKind::WslNotInstalled);
    test::await(rt, kill_in_wsl(rt.blocking(), "Ubuntu", 7));  // only logs
}

TEST_F(WslProbe, KillRunsKillNineWithThePid) {
    test::await(rt, kill_in_wsl(rt.blocking(), "Debian", 4242));
    EXPECT_EQ(recorded_args(), (std::vector<std::string>{"-d", "Debian", "--", "kill", "-9", "4242"}));
}

// Bash prints its own process id through $$, and exec then replaces that shell, so the printed id
// stays that of the agent. A quote inside an argument closes the string, adds an escaped quote and
// reopens it. With no arguments the script still ends in a space.
TEST(WslWrap, ScriptReportsThePidAndQuotesForBash) {
    const auto cmd = wsl_wrap_command("claude", {"--continue", "it's"}, "/home/me/repo", "Ubuntu");
    EXPECT_EQ(cmd.program, "wsl.exe");
    EXPECT_EQ(cmd.args, (std::vector<std::string>{"-d", "Ubuntu", "--cd", "/home/me/repo", "--", "bash", "-lc",
                                                  "echo VORN_PID:$$; exec claude '--continue' 'it'\\''s'"}));
    EXPECT_EQ(wsl_wrap_command("kimi", {}, "/", "D").args.back(), "echo VORN_PID:$$; exec kimi ");
}

TEST(WslWrap, BashReadsTheQuotedArgumentsBack) {
    const std::vector<std::string> args{"it's", "a \"b\" $HOME `x`", "", "back\\slash", "new\nline"};
    auto cmd = wsl_wrap_command("printf", {}, "/", "D");
    std::string script = cmd.args.back();
    // Run the same script with printf printing each argument on its own line.
    auto quoted = wsl_wrap_command("printf", args, "/", "D").args.back();
    // Both scripts share everything up to the space after the program name, so cutting off the
    // length of the argument-free one leaves just the quoted arguments, without the line that
    // prints the process id.
    const std::string tail = quoted.substr(script.size());
    // printf repeats its format for each argument, so the brackets show where every one begins and
    // ends: the empty argument prints as [] and the one with a newline spans two lines.
    const auto r = test::run_cmd({"bash", "-c", "exec printf '[%s]\\n' " + tail});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::string expect;
    for (const auto& a : args) expect += "[" + a + "]\n";
    EXPECT_EQ(r.out, expect);
}

}  // namespace
}  // namespace vorn
