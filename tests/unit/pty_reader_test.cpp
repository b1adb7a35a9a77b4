/*
 * Checks how terminal output is processed on its way from a program to the page. Most tests build
 * an OutputPipeline from Harness::config, push bytes in with on_read, end it with finish or
 * stop_exit, and then look at the recorded events, the registry, the shared state and the
 * channels, with no thread or terminal involved. The PID marker cases call strip_pid_marker
 * directly. The reader loop tests run the real loop on a thread over a pseudo-terminal, write to
 * its slave end and wait for output events. There, start must come before anything that uses the
 * stop flag, and the flag is set before the wake descriptor is written.
 */
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <thread>

#include "agent/pty_reader.hpp"
#include "agent/pty_session.hpp"
#include "unit/pty_test_support.hpp"

namespace vorn {
namespace {
using test::RecordingEmitter;

// pending and known go in; the other three are what must come out. expect_tail is the end of the
// buffer that was cut off because it may be the beginning of a marker whose rest has not arrived
// yet.
struct MarkerCase {
    const char* name;
    std::string pending;
    std::optional<std::uint32_t> known;
    std::string expect_pending;
    std::optional<std::uint32_t> expect_pid;
    std::optional<std::string> expect_tail;
};

class PidMarker : public ::testing::TestWithParam<MarkerCase> {};

// strip_pid_marker changes both arguments in place, so the case is copied first and the buffer,
// the PID and the returned tail are checked separately.
TEST_P(PidMarker, Strips) {
    const auto& c = GetParam();
    std::string pending = c.pending;
    auto pid = c.known;
    auto tail = strip_pid_marker(pending, pid);
    EXPECT_EQ(pending, c.expect_pending);
    EXPECT_EQ(pid, c.expect_pid);
    EXPECT_EQ(tail, c.expect_tail);
}

// In whole_line the marker, its digits and its line end go, so "before\r\n" joins "after". An
// unfinished "VORN_PID:12" is held back, but eleven digits without a line end are left as ordinary
// text, which bounds how much can be held. 99999999999 exceeds the 32-bit maximum of 4294967295,
// so that line is removed without giving a PID. Once a PID is known the buffer is left alone, even
// a final "V" that could begin a marker.
INSTANTIATE_TEST_SUITE_P(
    Cases, PidMarker,
    ::testing::Values(MarkerCase{"whole_line", "before\r\nVORN_PID:4242\r\nafter", {}, "before\r\nafter", 4242, {}},
                      MarkerCase{"lf_only", "VORN_PID:7\nx", {}, "x", 7, {}},
                      MarkerCase{"stops_after_first_lf", "VORN_PID:7\r\n\r\nx", {}, "\r\nx", 7, {}},
                      MarkerCase{"digits_to_end", "ab VORN_PID:12", {}, "ab ", {}, std::string("VORN_PID:12")},
                      MarkerCase{"marker_at_end", "abVORN_PID:", {}, "ab", {}, std::string("VORN_PID:")},
                      MarkerCase{"prefix_at_end", "abVORN_P", {}, "ab", {}, std::string("VORN_P")},
                      MarkerCase{"one_byte_prefix", "abV", {}, "ab", {}, std::string("V")},
                      MarkerCase{"too_many_digits_at_end", "VORN_PID:12345678901", {}, "VORN_PID:12345678901", {}, {}},
                      MarkerCase{"too_big_removed_without_pid", "VORN_PID:99999999999\nx", {}, "x", {}, {}},
                      MarkerCase{"no_digits", "VORN_PID:\nx", {}, "VORN_PID:\nx", {}, {}},
                      MarkerCase{"other_byte_after_digits", "VORN_PID:12a\n", {}, "VORN_PID:12a\n", {}, {}},
                      MarkerCase{"pid_known", "VORN_PID:5\nV", 9, "VORN_PID:5\nV", 9, {}},
                      MarkerCase{"nothing", "plain", {}, "plain", {}, {}}),
    [](const auto& test) { return std::string(test.param.name); });

// Holds the far ends of a pipeline so a test can inspect them after the config has been moved
// away. Nothing runs io: the channels have buffers of 32 and 64 entries and are read with
// try_receive. io is declared first because the channels are built from its executor, and so it is
// also destroyed last.
struct Harness {
    asio::io_context io;
    std::shared_ptr<RecordingEmitter> emitter = std::make_shared<RecordingEmitter>();
    std::shared_ptr<AgentRegistry> registry = std::make_shared<AgentRegistry>();
    std::shared_ptr<PtyShared> shared = std::make_shared<PtyShared>();
    std::shared_ptr<AgentExitChannel> exits = std::make_shared<AgentExitChannel>(io.get_executor(), 32);
    std::shared_ptr<InputChannel> input = std::make_shared<InputChannel>(io.get_executor(), 64);

    // The config shares the harness's emitter, registry, state and exit channel, but each call
    // makes a stop flag of its own. With selected false the registry's selection is left as it
    // was, not cleared.
    ReaderConfig config(bool selected = true) {
        ReaderConfig c;
        c.emitter = emitter;
        c.owner.id = "ag";
        c.owner.name = "Agent";
        c.registry = registry;
        c.shared = shared;
        c.exit_tx = exits;
        c.stop = std::make_shared<std::atomic<bool>>(false);
        if (selected) registry->set_selected("ag");
        return c;
    }
    std::vector<std::string> outputs(const char* event = "agent-output") {
        std::vector<std::string> out;
        for (auto& p : emitter->payloads(event)) out.push_back(p["data"].get<std::string>());
        return out;
    }
    // Takes everything out of the channel, so a later call returns only what was sent since. The
    // cursor tests count answers per read this way.
    std::vector<std::string> received_input() {
        std::vector<std::string> out;
        while (input->try_receive([&](boost::system::error_code, std::string s) { out.push_back(std::move(s)); })) {
        }
        return out;
    }
    // Empties the exit channel while counting, and checks that each exit names the harness's agent
    // and reports success. A second call would start again from zero.
    int exits_sent() {
        int n = 0;
        while (exits->try_receive([&](boost::system::error_code, AgentExit e) {
            EXPECT_EQ(e.agent_id, "ag");
            EXPECT_TRUE(e.succeeded);
            ++n;
        })) {
        }
        return n;
    }
};

struct Read {
    std::size_t size;
    bool more_waiting;  // whether the terminal already had more output after this read
};

// flushes lists the size of each expected output event in order; left_pending is what must still
// sit in the buffer after the last read.
struct CoalesceCase {
    const char* name;
    std::vector<Read> reads;
    std::vector<std::size_t> flushes;
    std::size_t left_pending;
};

class Coalescing : public ::testing::TestWithParam<CoalesceCase> {};

// Each read is filled with one repeated letter, so sizes alone tell how reads were joined. Every
// flush also gives one activity event, which is why both counts must agree.
TEST_P(Coalescing, FlushesAtThresholdOrWhenNothingMoreWaits) {
    Harness h;
    OutputPipeline p(h.config());
    char c = 'a';
    for (const auto& r : GetParam().reads) p.on_read(std::string(r.size, c++), r.more_waiting);
    std::vector<std::size_t> sizes;
    for (auto& s : h.outputs()) sizes.push_back(s.size());
    EXPECT_EQ(sizes, GetParam().flushes);
    EXPECT_EQ(h.emitter->payloads("agent-activity").size(), GetParam().flushes.size());
    EXPECT_EQ(p.pending_size(), GetParam().left_pending);
}

constexpr bool kMore = true, kDrained = false;

// Four reads of 4096 make 16384 and are flushed although more waits, while 12288 stays pending.
// Four reads of 4095 make 16380, just too little, so the burst goes out only with the fifth read,
// as 20475. A flush takes the whole buffer instead of cutting it at the threshold: 9000 and 9000
// leave as 18000, and a single read of 20000 leaves whole.
INSTANTIATE_TEST_SUITE_P(
    Cases, Coalescing,
    ::testing::Values(
        CoalesceCase{
            "four_reads_with_more_waiting", {{4096, kMore}, {4096, kMore}, {4096, kMore}, {4096, kMore}}, {16384}, 0},
        CoalesceCase{"three_reads_wait_for_more", {{4096, kMore}, {4096, kMore}, {4096, kMore}}, {}, 12288},
        CoalesceCase{"drained_terminal_flushes_all", {{4096, kMore}, {4096, kMore}, {100, kDrained}}, {8292}, 0},
        CoalesceCase{"full_read_then_nothing_flushes", {{4095, kDrained}, {4096, kDrained}}, {4095, 4096}, 0},
        CoalesceCase{"every_read_drained", {{100, kDrained}, {200, kDrained}, {1, kDrained}}, {100, 200, 1}, 0},
        // What a pseudo-terminal hands out here during a burst.
        CoalesceCase{"terminal_sized_reads_of_a_burst",
                     {{4095, kMore}, {4095, kMore}, {4095, kMore}, {4095, kMore}, {4095, kMore}, {10, kDrained}},
                     {20475, 10},
                     0},
        CoalesceCase{"long_read_past_threshold", {{20000, kMore}, {30, kDrained}}, {20000, 30}, 0},
        CoalesceCase{"long_reads_reach_threshold", {{9000, kMore}, {9000, kMore}}, {18000}, 0}),
    [](const auto& test) { return std::string(test.param.name); });

// The command is split over two reads that are flushed separately, "/rev" and "iew". The detector
// must still report one skill, so analysis has to carry text from one flush to the next. The
// colour codes around it stay in the registry but must not hide the command.
TEST(OutputPipeline, EveryFlushReachesTheRegistryAndAnalysis) {
    Harness h;
    auto cfg = h.config();
    cfg.detector = std::make_unique<SkillDetector>(std::set<std::string>{"review"});
    OutputPipeline p(std::move(cfg));
    p.on_read("\x1b[32m> /rev");
    p.on_read("iew\x1b[0m\r\n");
    EXPECT_EQ(h.registry->tail("ag"), "\x1b[32m> /review\x1b[0m\r\n");
    const auto events = h.emitter->payloads("agent-event");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].dump(), R"({"agent_id":"ag","event":{"type":"SkillInvoked","skill":"review"}})");
    EXPECT_EQ(h.emitter->payloads("agent-activity")[0].dump(), R"({"agent_id":"ag"})");
}

// E2 9D AF is one character in three bytes, and the first read ends after two of them. Only "a"
// may leave then; the two bytes wait and go out whole with the next read. The final C3 begins a
// two-byte character that never completes, so finish has to turn it into EF BF BD.
TEST(OutputPipeline, SplitCharacterIsNeverReplaced) {
    Harness h;
    OutputPipeline p(h.config());
    p.on_read("a\xE2\x9D");
    p.on_read("\xAF b\xC3");
    p.finish(std::nullopt);
    const auto out = h.outputs();
    ASSERT_GE(out.size(), 3u);
    EXPECT_EQ(out[0], "a");
    EXPECT_EQ(out[1], "\xE2\x9D\xAF b");
    // At the end a dangling byte is shown as a replacement, before the grey line.
    EXPECT_EQ(out[2], "\xEF\xBF\xBD");
    // The registry keeps the bytes as they came, so the dangling C3 is still there and not its
    // replacement.
    EXPECT_EQ(h.registry->tail_bytes("ag"), "a\xE2\x9D\xAF b\xC3");
}

// One replacement stands for each bad byte here: one for FF, two for C0 80 and three for ED A0 80,
// which would encode a surrogate. The C3 at the end is not bad yet, only unfinished, so it is held
// until A9 completes it in the second read.
TEST(OutputPipeline, InvalidBytesAreReplacedButCharactersAroundThemKept) {
    Harness h;
    OutputPipeline p(h.config());
    p.on_read("ok \xFF \"q\" \xC0\x80 \x1b[1m\xE2\x9D\xAF\xED\xA0\x80 caf\xC3");
    p.on_read("\xA9");
    const auto out = h.outputs();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(
        out[0],
        "ok \xEF\xBF\xBD \"q\" \xEF\xBF\xBD\xEF\xBF\xBD \x1b[1m\xE2\x9D\xAF\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD caf");
    EXPECT_EQ(out[1], "\xC3\xA9");
}

// The first marker sets the PID to 4242 and disappears with its line end. After that the same text
// is ordinary output, so "VORN_PID:1" is shown and does not overwrite the PID.
TEST(OutputPipeline, WslMarkerLineIsRemovedAndPidRecordedOnce) {
    Harness h;
    auto cfg = h.config();
    cfg.pid_marker = true;
    OutputPipeline p(std::move(cfg));
    p.on_read("hello\r\nVORN_PID:4242\r\nworld");
    p.on_read("VORN_PID:1\r\nagain");
    EXPECT_EQ(h.shared->wsl_pid, 4242u);
    EXPECT_EQ(h.outputs(), (std::vector<std::string>{"hello\r\nworld", "VORN_PID:1\r\nagain"}));
}

// "VORN_P" could still become a marker, so the first flush is only "abc". The next read turns it
// into "VORN_Package", which is none, and the held bytes must then come out first or text would be
// lost or reordered.
TEST(OutputPipeline, HeldBackMarkerPrefixReappearsInFrontOfTheNextFlush) {
    Harness h;
    auto cfg = h.config();
    cfg.pid_marker = true;
    OutputPipeline p(std::move(cfg));
    p.on_read("abcVORN_P");
    p.on_read("ackage\n");
    EXPECT_EQ(h.outputs(), (std::vector<std::string>{"abc", "VORN_Package\n"}));
    EXPECT_EQ(h.shared->wsl_pid, std::nullopt);
}

// Without pid_marker nothing is held back. Otherwise a prompt ending in "V" would lack its last
// letter until the program printed again.
TEST(OutputPipeline, NativeOutputEndingLikeTheMarkerIsNotHeldBack) {
    Harness h;
    OutputPipeline p(h.config());
    p.on_read("Value: V");
    EXPECT_EQ(h.outputs(), (std::vector<std::string>{"Value: V"}));
    EXPECT_EQ(p.pending_size(), 0u);
}

// The first read ends inside the query, so the pipeline has to remember that end to recognise it
// when "n" arrives. The second read then contains three complete queries but gets a single answer.
TEST(OutputPipeline, CursorQuerySplitAcrossReadsIsAnsweredOnce) {
    Harness h;
    auto cfg = h.config();
    // The sender wraps the harness's input channel, so what the pipeline answers shows up in
    // received_input.
    cfg.cursor_reply = std::make_shared<InputSenderCore>(h.input);
    OutputPipeline p(std::move(cfg));
    p.on_read("ab\x1b[6");
    p.on_read("n\x1b[6n\x1b[6n");  // at most one answer per read
    EXPECT_EQ(h.received_input(), (std::vector<std::string>{"\x1b[1;1R"}));
    // A read without a query must not match the remembered end of the previous read a second time.
    p.on_read("xyz");
    EXPECT_TRUE(h.received_input().empty());
    p.on_read("\x1b[6n");
    EXPECT_EQ(h.received_input(), (std::vector<std::string>{"\x1b[1;1R"}));
    // The query stays in the output.
    EXPECT_EQ(h.registry->tail_bytes("ag"), "ab\x1b[6n\x1b[6n\x1b[6nxyz\x1b[6n");
}

// The query is placed at every offset from 1 to the full length, so a search that advances in
// steps cannot skip one position unnoticed. The colour codes offer many ESC bytes that begin
// something else.
TEST(OutputPipeline, CursorQueryAnywhereInALongColourReadIsAnsweredAndNearMissesAreNot) {
    Harness h;
    auto cfg = h.config();
    cfg.cursor_reply = std::make_shared<InputSenderCore>(h.input);
    OutputPipeline p(std::move(cfg));
    const std::string colour = "x\x1b[32m> \x1b[0mline 16 of output \xE2\x9D\xAF \x1b[1;34mbold\x1b[0m\r\n";
    // At every offset of a read long enough for the search's steps, and at its very end.
    for (std::size_t at = 1; at <= colour.size(); ++at) {
        std::string read = colour;
        read.insert(at, "\x1b[6n");
        p.on_read(read);
        // received_input empties the channel, so each round sees only the answer to its own read.
        EXPECT_EQ(h.received_input(), (std::vector<std::string>{"\x1b[1;1R"})) << "at " << at;
    }
    // These differ from the query in one respect each: the final letter, the number, the byte
    // after ESC, the order, an added space, or a missing end.
    for (const std::string near : {"\x1b[6m", "\x1b[16n", "\x1b]6n", "[6n\x1b", "\x1b[6 n", "\x1b[6"}) {
        for (std::size_t at = 1; at <= colour.size(); at += 7) {
            std::string read = colour;
            read.insert(at, near);
            read += "x";  // nothing the next read could complete
            p.on_read(read);
            EXPECT_TRUE(h.received_input().empty()) << testing::PrintToString(near) << " at " << at;
        }
    }
}

TEST(OutputPipeline, FreshSpawnDoesNotAnswerTheCursorQuery) {
    Harness h;
    OutputPipeline p(h.config());
    p.on_read("\x1b[6n");
    EXPECT_TRUE(h.received_input().empty());
}

// Selection only decides about live output events. Activity is still announced and the registry
// still stores the bytes, so the text is there when the agent is selected later.
TEST(OutputPipeline, UnselectedAgentGetsActivityButNoLiveOutput) {
    Harness h;
    OutputPipeline p(h.config(false));
    h.registry->set_selected("other");
    p.on_read("quiet");
    EXPECT_TRUE(h.outputs().empty());
    EXPECT_EQ(h.emitter->payloads("agent-activity").size(), 1u);
    EXPECT_EQ(h.registry->tail("ag"), "quiet");
    p.finish(std::nullopt);
    // Nothing of ours is written into the terminal when the output ends.
    EXPECT_TRUE(h.outputs().empty());
    EXPECT_EQ(h.registry->tail("ag"), "quiet");
}

// finish with no error moves the shared state to 1, which is idle, and sends one state event and
// one exit. The event takes its count of changed files from the shared state, hence the 4.
TEST(OutputPipeline, EndOfOutputMarksIdleAnnouncesAndNotifiesOnce) {
    Harness h;
    OutputPipeline p(h.config());
    h.shared->files_changed = 4;
    p.on_read("bye\n");
    p.finish(std::nullopt);
    EXPECT_EQ(h.shared->state, 1);
    const auto changed = h.emitter->payloads("agent-state-changed");
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0]["id"], "ag");
    EXPECT_EQ(changed[0]["state"].dump(), R"({"type":"Idle"})");
    EXPECT_EQ(changed[0]["files_changed"], 4);
    EXPECT_EQ(changed[0]["git_status"], "None");
    EXPECT_EQ(h.exits_sent(), 1);
}

// Once input has been written, output goes out with now set to true for a short time, so "k" and
// the "[k]" right after it both leave at once. The pipeline clears input_written itself; activity
// events stay batched throughout.
TEST(OutputPipeline, TheOutputAfterInputLeavesAtOnceTheRestInBatches) {
    Harness h;
    OutputPipeline p(h.config());
    p.on_read("banner\r\n");
    h.shared->input_written = true;  // what the input writer marks as it writes a keystroke
    p.on_read("k");
    // A redraw around the key, written right after it, is part of its echo.
    p.on_read("[k]");
    // Long enough for the echo time to run out, so the next read counts as ordinary output again.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    p.on_read("more output\r\n");
    std::vector<std::pair<std::string, bool>> got;
    for (const auto& e : h.emitter->events()) {
        if (e.event == "agent-output") got.emplace_back(e.payload["data"].get<std::string>(), e.now);
        if (e.event == "agent-activity") {
            EXPECT_FALSE(e.now);
        }
    }
    const std::vector<std::pair<std::string, bool>> want = {
        {"banner\r\n", false}, {"k", true}, {"[k]", true}, {"more output\r\n", false}};
    EXPECT_EQ(got, want);
    EXPECT_FALSE(h.shared->input_written);
}

struct ReleaseCase {
    const char* name;
    bool stopped;  // ended by the stop flag rather than the end of output
};
class ReleaseAtEnd : public ::testing::TestWithParam<ReleaseCase> {};

// held_bytes counts the room a buffer occupies and agent_bytes the bytes in it. Both ways of
// ending a pipeline must bring the two together without losing any text.
TEST_P(ReleaseAtEnd, TheBufferKeepsItsBytesButNoSpareRoom) {
    Harness h;
    OutputPipeline p(h.config());
    std::string all;
    for (int i = 0; i < 40; ++i) {
        const std::string line = "line " + std::to_string(i) + " of output\r\n";
        p.on_read(line);
        all += line;
    }
    // If the forty appends left no spare room, the equality checked below would hold without
    // anything being released.
    ASSERT_GT(h.registry->held_bytes(), h.registry->agent_bytes("ag")) << "a growing buffer keeps room to grow";
    if (GetParam().stopped) {
        p.stop_exit();
    } else {
        p.finish(std::nullopt);
    }
    EXPECT_EQ(h.registry->held_bytes(), h.registry->agent_bytes("ag"));
    EXPECT_EQ(h.registry->tail("ag"), all);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReleaseAtEnd,
                         ::testing::Values(ReleaseCase{"end_of_output", false}, ReleaseCase{"stopped", true}),
                         [](const auto& test) { return std::string(test.param.name); });

// Each case sets one of the three conditions, to show that any of them alone is enough to silence
// the end.
struct StoppedCase {
    const char* name;
    bool already_idle;
    bool stopping;
    bool older_generation;
};
class EndAfterStop : public ::testing::TestWithParam<StoppedCase> {};

TEST_P(EndAfterStop, SendsNoEndEventAndNoExit) {
    Harness h;
    auto cfg = h.config();
    h.shared->generation = 1;
    // The shared state is at generation 1. A config with 0 belongs to an earlier program of the
    // same agent, whose end must not be taken for the end of its successor.
    cfg.generation = GetParam().older_generation ? 0 : 1;
    h.shared->state = GetParam().already_idle ? 1 : 0;
    h.shared->stopping = GetParam().stopping;
    OutputPipeline p(std::move(cfg));
    p.finish(std::nullopt);
    EXPECT_TRUE(h.outputs().empty());  // nothing of ours in the terminal
    EXPECT_TRUE(h.emitter->payloads("agent-state-changed").empty());
    EXPECT_EQ(h.exits_sent(), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, EndAfterStop,
                         ::testing::Values(StoppedCase{"shutdown_set_idle", true, false, false},
                                           StoppedCase{"stopping", false, true, false},
                                           StoppedCase{"replaced", false, false, true}),
                         [](const auto& test) { return std::string(test.param.name); });

// With is_agent false the output is live even though another agent is selected. The end is
// announced by the configured exit event, and a null exit_tx means that no exit is sent.
TEST(OutputPipeline, ShellOutputIsAlwaysLiveAndEndsWithShellExited) {
    Harness h;
    auto cfg = h.config(false);
    h.registry->set_selected("someone-else");
    cfg.output_event = "shell-output";
    cfg.exit_event = "shell-exited";
    cfg.exit_tx = nullptr;
    cfg.is_agent = false;
    OutputPipeline p(std::move(cfg));
    p.on_read("$ ");
    p.finish(5);
    const auto out = h.outputs("shell-output");
    // The read error is logged, not printed into the shell's terminal.
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], "$ ");
    EXPECT_EQ(h.emitter->payloads("shell-exited").size(), 1u);
    EXPECT_EQ(h.exits_sent(), 0);
}

// A reader loop on a raw pseudo-terminal of its own; the test writes to the slave end.
struct LoopOnTerminal {
    Harness h;
    // Empty until start copies it from the config, so a test may only touch it after that.
    std::shared_ptr<std::atomic<bool>> stop;
    platform::UniqueFd slave;
    // Shared with the reader thread. The slave end above belongs to the test alone, so resetting
    // it closes the terminal and ends the output.
    std::shared_ptr<platform::UniqueFd> master, wake;
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
    std::thread reader;

    LoopOnTerminal() {
        auto pair = platform::open_pty(30, 120);
        EXPECT_TRUE(pair.ok());
        // In its default mode the terminal would turn "\n" into "\r\n" on output. Raw mode passes
        // bytes unchanged, so the tests can compare sizes and contents exactly.
        termios raw{};
        EXPECT_EQ(::tcgetattr(pair.value().slave.get(), &raw), 0);
        ::cfmakeraw(&raw);
        EXPECT_EQ(::tcsetattr(pair.value().slave.get(), TCSANOW, &raw), 0);
        slave = std::move(pair.value().slave);
        master = std::make_shared<platform::UniqueFd>(std::move(pair.value().master));
        wake = std::make_shared<platform::UniqueFd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    }
    void start(std::unique_ptr<EventDetector> detector = nullptr) {
        auto cfg = h.config();
        if (detector) cfg.detector = std::move(detector);
        // Taken before the config is moved into the thread; afterwards the test has no other way
        // to reach the flag.
        stop = cfg.stop;
        reader = std::thread(pty_reader_loop, std::move(cfg), master, wake, done);
    }
    // Waits until the output events add up to exactly this many bytes. More than that also counts
    // as a failure, once the ten seconds have passed.
    bool output_reaches(std::size_t size) {
        return h.emitter->wait_until(
            [&](const std::vector<test::Emitted>& evs) {
                std::size_t got = 0;
                for (const auto& e : evs)
                    if (e.event == "agent-output") got += e.payload.at("data").get<std::string>().size();
                return got == size;
            },
            std::chrono::seconds(10));
    }
    ~LoopOnTerminal() {
        // Nothing to join if start was never called or the test has already joined the thread
        // itself.
        if (!reader.joinable()) return;
        // The flag comes before the wake-up. In the other order the reader could wake, see no stop
        // and go back to waiting. An eventfd takes a write of eight bytes, hence the 64-bit one.
        stop->store(true);
        const std::uint64_t one = 1;
        EXPECT_EQ(::write(wake->get(), &one, sizeof one), static_cast<ssize_t>(sizeof one));
        reader.join();
        EXPECT_TRUE(done->load());
    }
};

// Output that then stops, as a program that draws a screen and waits for the user does:
// it must reach the page now, not when the program next prints.
TEST(PtyReaderLoop, OutputThatStopsIsSentWithoutWaitingForMore) {
    // 4096, 8192 and 12288 are multiples of a full read, where the size of the last read does not
    // tell whether more follows. They also stay below the 16384 at which a flush happens anyway,
    // so only noticing the quiet terminal can send them.
    for (const std::size_t size : {std::size_t{5}, std::size_t{4096}, std::size_t{8192}, std::size_t{12288}}) {
        SCOPED_TRACE(size);
        LoopOnTerminal t;
        t.start();
        const std::string screen(size, 'x');
        ASSERT_EQ(::write(t.slave.get(), screen.data(), screen.size()), static_cast<ssize_t>(size));
        // The terminal stays open and quiet; only the end of the test stops the reader.
        EXPECT_TRUE(t.output_reaches(size));
        EXPECT_EQ(t.h.emitter->data_of("agent-output"), screen);
    }
}

// A burst already waiting in the terminal: it hands out at most about 4 KiB per read, and
// the reads are gathered into few flushes (events) rather than one each.
TEST(PtyReaderLoop, OutputAlreadyWaitingIsGatheredIntoFewFlushes) {
    LoopOnTerminal t;
    const std::string burst(20000, 'y');
    // Written before the reader starts; a write the terminal cannot take at once finishes
    // as the reader drains it.
    std::thread writer([&] { EXPECT_EQ(::write(t.slave.get(), burst.data(), burst.size()), ssize_t{20000}); });
    // Gives the writer time to fill the terminal, so that the reader finds output waiting from its
    // first read.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    t.start();
    ASSERT_TRUE(t.output_reaches(burst.size()));
    writer.join();
    EXPECT_EQ(t.h.emitter->data_of("agent-output"), burst);
    // At about 4 KiB per read, 20000 bytes need at least five reads. Each flush gives one activity
    // event, so at most three means that reads were joined.
    EXPECT_LE(t.h.emitter->payloads("agent-activity").size(), 3u);
}

// What the reader holds includes channels of the core's runtime, which may not outlive it:
// whoever waits for the reader to be done may end that runtime at once, so by then the
// reader must have let go of all of it.
TEST(PtyReaderLoop, LetsGoOfWhatItHoldsBeforeSayingItIsDone) {
    // The config owns the detector, so the moment this destructor runs shows when the reader lets
    // go of its config. The flags are shared pointers because the object dies on the reader's side
    // while the test still reads seen.
    struct Watch final : EventDetector {
        std::shared_ptr<std::atomic<bool>> done;
        std::shared_ptr<std::atomic<int>> seen;  // 1: released before done, 2: after
        std::vector<PtyEvent> detect(std::string_view) override { return {}; }
        ~Watch() override { seen->store(done->load() ? 2 : 1); }
    };
    for (const bool by_stop : {true, false}) {
        SCOPED_TRACE(by_stop ? "stopped" : "end of output");
        LoopOnTerminal t;
        auto watch = std::make_unique<Watch>();
        auto seen = std::make_shared<std::atomic<int>>(0);
        watch->done = t.done;
        watch->seen = seen;
        t.start(std::move(watch));
        ASSERT_EQ(::write(t.slave.get(), "hi", 2), 2);
        ASSERT_TRUE(t.output_reaches(2));
        if (by_stop) {
            t.stop->store(true);
            const std::uint64_t one = 1;
            ASSERT_EQ(::write(t.wake->get(), &one, sizeof one), static_cast<ssize_t>(sizeof one));
        } else {
            // Closing the only slave end lets the reader run into the end of output without the
            // stop flag.
            t.slave.reset();
        }
        t.reader.join();
        EXPECT_TRUE(t.done->load());
        EXPECT_EQ(seen->load(), 1);
    }
}

// Before a runtime ends, the readers it started are told to stop and awaited; readers of
// another runtime go on.
TEST(PtyReaderLoop, EndingARuntimesReadersLeavesOthersRunning) {
    // Only the addresses serve as keys to tell the runtimes apart; the values are not used.
    int ending = 0, other = 0;  // two runtimes, by address
    LoopOnTerminal mine, theirs;
    mine.start();
    theirs.start();
    auto task = [](LoopOnTerminal& t) {
        auto r = std::make_shared<ReaderTask>();
        r->done = t.done;
        r->wake = t.wake;
        return r;
    };
    track_reader(&ending, task(mine), mine.stop);
    track_reader(&other, task(theirs), theirs.stop);
    // True means that the tracked readers of this key were done within the time given, so done
    // must already be set on the next line.
    EXPECT_TRUE(end_readers(&ending, std::chrono::seconds(10)));
    EXPECT_TRUE(mine.done->load());
    EXPECT_FALSE(theirs.done->load());
    // The other reader still reads.
    ASSERT_EQ(::write(theirs.slave.get(), "go on", 5), 5);
    EXPECT_TRUE(theirs.output_reaches(5));
    EXPECT_TRUE(end_readers(&other, std::chrono::seconds(10)));
    EXPECT_TRUE(theirs.done->load());
}

}  // namespace
}  // namespace vorn
