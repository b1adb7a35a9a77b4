/*
 * Checks how the output of many agents is held in memory within limits, and the commands that
 * expose it. Each agent's bytes go into a growing ring that is trimmed from the front to that
 * agent's limit. When the registry as a whole holds too much, the buffer touched longest ago is
 * cut to a smaller limit, unless it is the selected one. Appending and reading a tail both count
 * as a touch, so the order of calls and the short waits between them decide which buffer is cut.
 * The fixture near the end runs the commands against the registry inside a Core.
 */
#include <gtest/gtest.h>

#include <random>

#include <thread>

#include "app/dispatcher.hpp"
#include "agent/registry.hpp"
#include "app/core.hpp"
#include "commands/agent_output.hpp"
#include "support/fixtures.hpp"

namespace vorn {
namespace {

// Builds lines of 99 equal letters and a line feed, with the letter changing from line to line so
// that a wrongly placed cut shows in comparisons. The result is cut to exactly `total` bytes and
// may end inside a line: 250 gives a line of a, a line of b and 50 times c with no line feed.
std::string lines_of_100(std::size_t total) {
    std::string out;
    while (out.size() < total) {
        out.append(99, 'a' + static_cast<char>(out.size() / 100 % 26));
        out.push_back('\n');
    }
    out.resize(total);
    return out;
}

// Later appends must look strictly newer than earlier ones.
void tick() { std::this_thread::sleep_for(std::chrono::microseconds(50)); }

TEST(Registry, TrimKeepsAtMostTheLimitStartingAfterALineFeed) {
    AgentRegistry r;
    const std::string data = lines_of_100(600 * 1024);
    r.append("a", data);
    const std::string kept = r.tail_bytes("a");
    EXPECT_LE(kept.size(), AGENT_BUFFER_MAX_BYTES);
    // Moving the cut forward to the next line start costs less than one 100-byte line, so nearly
    // the whole limit must still be in use.
    EXPECT_GT(kept.size(), AGENT_BUFFER_MAX_BYTES - 100);
    // It is the end of what was written and starts right after a line feed.
    EXPECT_EQ(data.substr(data.size() - kept.size()), kept);
    EXPECT_EQ(data[data.size() - kept.size() - 1], '\n');
    EXPECT_EQ(r.total_bytes(), kept.size());
}

TEST(Registry, TrimWithoutLineFeedCutsAtACharacterBoundary) {
    AgentRegistry r;
    std::string data;
    while (data.size() < 600 * 1024) data += "\xC3\xA9\xE2\x82\xAC";  // 2- and 3-byte characters
    r.append("a", data);
    const std::string kept = r.tail_bytes("a");
    ASSERT_FALSE(kept.empty());
    EXPECT_LE(kept.size(), AGENT_BUFFER_MAX_BYTES);
    // A UTF-8 continuation byte has the form 10xxxxxx. Finding one at the front would mean the cut
    // had split a character, which tail() would then show as U+FFFD.
    EXPECT_NE(static_cast<unsigned char>(kept[0]) & 0xC0, 0x80);
    EXPECT_EQ(r.tail("a").find("\xEF\xBF\xBD"), std::string::npos);
}

// The answer decides whether the chunk is also sent live; it must be the selection the chunk
// went in under, so a selection made later finds it in the tail instead.
TEST(Registry, AppendTellsWhetherTheAgentWasSelectedAsItsBytesWentIn) {
    AgentRegistry r;
    EXPECT_FALSE(r.append("a", "one"));
    r.set_selected("b");
    EXPECT_FALSE(r.append("a", "two"));
    r.set_selected("a");
    EXPECT_TRUE(r.append("a", "three"));
    EXPECT_FALSE(r.append("b", "x"));
    r.set_selected(std::nullopt);
    EXPECT_FALSE(r.append("a", "four"));
    EXPECT_EQ(r.tail("a"), "onetwothreefour");
}

TEST(Registry, ManySmallAppendsStayBounded) {
    AgentRegistry r;
    for (int i = 0; i < 3000; ++i) r.append("a", lines_of_100(300));
    EXPECT_LE(r.agent_bytes("a"), AGENT_BUFFER_MAX_BYTES);
    // With a single agent the registry's running total must equal that agent's bytes, so trimmed
    // bytes have to be subtracted as well as new ones added.
    EXPECT_EQ(r.total_bytes(), r.agent_bytes("a"));
}

TEST(Registry, AFullBufferHoldsLittleMoreThanItsLimitInMemory) {
    AgentBuffer b;
    std::string written;
    for (int i = 0; i < 100; ++i) {
        // The number at the end makes each flush different, so the suffix comparison below would
        // notice a lost or repeated flush. Trimming is a separate step after each append here,
        // since no registry does it.
        const std::string flush = lines_of_100(16384) + std::to_string(i) + "\n";
        b.data.append(flush);
        b.trim();
        written += flush;
    }
    EXPECT_LE(b.data.size(), AGENT_BUFFER_MAX_BYTES);
    EXPECT_LE(b.data.capacity(), AGENT_BUFFER_MAX_BYTES + AGENT_BUFFER_APPEND_SLACK);
    const std::string kept = b.data.to_string();
    EXPECT_EQ(written.substr(written.size() - kept.size()), kept);
}

TEST(Registry, AFullBufferTakesFlushesOfEverySizeWithoutGrowingAgain) {
    AgentBuffer b;
    std::mt19937 rng(7);
    std::size_t full_capacity = 0;
    int growths_once_full = 0;
    std::string written;
    for (int i = 0; i < 300; ++i) {
        // Up to the largest flush a reader makes: a long read on top of nearly a threshold.
        const std::size_t size = 1 + rng() % (16383 + 65536);
        const std::string flush = lines_of_100(size);
        b.data.append(flush);
        b.trim();
        written += flush;
        // The comparison has to come before full_capacity is updated on the next line, or a change
        // would never be seen. Because the value is then replaced, each growth is counted once.
        if (full_capacity != 0 && b.data.capacity() != full_capacity) ++growths_once_full;
        if (b.data.size() > AGENT_BUFFER_MAX_BYTES - 100000) full_capacity = b.data.capacity();
    }
    // At most the one step up to the limit: a buffer that grew at every flush would copy
    // the whole of it each time.
    EXPECT_LE(growths_once_full, 1);
    EXPECT_LE(full_capacity, AGENT_BUFFER_MAX_BYTES + AGENT_BUFFER_APPEND_SLACK);
    const std::string kept = b.data.to_string();
    EXPECT_EQ(written.substr(written.size() - kept.size()), kept);
}

TEST(Registry, RingGrowthStopsAtItsLimitUnlessOneAppendNeedsMore) {
    ByteRing r(16, 100);
    std::string all;
    for (int i = 0; i < 3; ++i) {
        const std::string part(30, static_cast<char>('a' + i));
        r.append(part);
        all += part;
    }
    EXPECT_EQ(r.capacity(), 100u);  // 16, 32, 64, then the limit rather than 128
    // Dropping 50 of the 90 bytes leaves 40. Adding 150 needs 190, which is above the limit of
    // 100, so the ring grows to exactly that need and does not double.
    r.drop_front(50);
    r.append(std::string(150, 'z'));
    EXPECT_EQ(r.capacity(), 190u);
    EXPECT_EQ(r.to_string(), all.substr(50) + std::string(150, 'z'));
}

// A search over a ring whose bytes wrap past the end of its memory finds the first byte in
// range on either side of the wrap, and says "none" with the range's end.
TEST(Registry, RingFindLooksAcrossTheWrap) {
    ByteRing r(16, 16);
    r.append("0123456789ab");
    r.drop_front(10);        // "ab" left near the end of memory
    r.append("cd\nef\ngh");  // runs past the end of memory and on from its start
    ASSERT_EQ(r.to_string(), "abcd\nef\ngh");
    struct Case {
        std::size_t from, to, want;
    };
    // Positions count from the first held byte and `to` is exclusive. The line feeds are at 4 and
    // 7, on either side of the wrap. The range 0 to 4 therefore finds nothing and returns 4, an
    // end of 99 is clamped to the 10 bytes held, and the empty range 3 to 3 returns 3.
    for (const Case c :
         {Case{0, 10, 4}, Case{5, 10, 7}, Case{0, 4, 4}, Case{8, 10, 10}, Case{0, 99, 4}, Case{3, 3, 3}}) {
        EXPECT_EQ(r.find('\n', c.from, c.to), c.want) << c.from << ".." << c.to;
    }
    EXPECT_EQ(r.find('a', 0, 10), 0u);
    EXPECT_EQ(r.find('h', 1, 10), 9u);
    EXPECT_EQ(r.find('x', 0, 99), 10u);  // none: the end of what it holds
}

TEST(Registry, ABuffersMemoryFollowsItsContent) {
    AgentRegistry r;
    r.append("short", "one line of output\r\n");
    EXPECT_LE(r.held_bytes(), 64u) << "a buffer costs what it holds, not a fixed ring";
    for (int i = 0; i < 200; ++i) r.append("long", lines_of_100(1000));
    const std::size_t content = r.agent_bytes("long") + r.agent_bytes("short");
    EXPECT_GE(r.held_bytes(), content);
    // Room above the content is allowed while a buffer is still growing, but no more than doubling
    // would leave.
    EXPECT_LE(r.held_bytes(), 2 * content);
    r.release("long");
    r.release("short");
    // Releasing an unknown id must do nothing; the count of two agents below shows that no entry
    // was created for it.
    r.release("nobody");
    EXPECT_EQ(r.held_bytes(), content);
    EXPECT_EQ(r.total_bytes(), content);
    EXPECT_EQ(r.tail("short"), "one line of output\r\n");
    EXPECT_EQ(r.agent_count(), 2u);
}

TEST(Registry, ManyEndedAgentsCostTheirContentOnly) {
    AgentRegistry r;
    for (int i = 0; i < 300; ++i) {
        const std::string id = "agent-" + std::to_string(i);
        r.append(id, "started\r\n");
        r.append(id, lines_of_100(300));
        r.release(id);
    }
    EXPECT_EQ(r.held_bytes(), r.total_bytes());
    EXPECT_EQ(r.total_bytes(), 300u * (9 + 300));
}

// Leaves the registry exactly at its total limit, so that one more byte forces a cut. The wait
// after each append makes agent-0 the one touched longest ago. A failed ASSERT here returns only
// from this helper, not from the test that called it.
void fill_sixteen(AgentRegistry& r) {
    for (int i = 0; i < 16; ++i) {
        r.append("agent-" + std::to_string(i), std::string(AGENT_BUFFER_MAX_BYTES, 'x'));
        tick();
    }
    ASSERT_EQ(r.total_bytes(), REGISTRY_MAX_TOTAL_BYTES);
}

TEST(Registry, OverTheTotalTheLeastRecentlyTouchedBufferIsCut) {
    AgentRegistry r;
    fill_sixteen(r);
    r.append("new", "z");
    EXPECT_LE(r.agent_bytes("agent-0"), EVICTED_BUFFER_MAX_BYTES);
    // Eviction lowers the buffer's own limit as well as its content, so later output cannot fill
    // it up again.
    EXPECT_EQ(r.max_bytes_of("agent-0"), EVICTED_BUFFER_MAX_BYTES);
    for (int i = 1; i < 16; ++i) EXPECT_EQ(r.agent_bytes("agent-" + std::to_string(i)), AGENT_BUFFER_MAX_BYTES) << i;
    EXPECT_EQ(r.agent_bytes("new"), 1u);
    EXPECT_LE(r.total_bytes(), REGISTRY_MAX_TOTAL_BYTES);
    EXPECT_EQ(r.agent_count(), 17u);
}

TEST(Registry, ReadingATailProtectsThatBufferAndSelectionIsNeverCut) {
    AgentRegistry r;
    fill_sixteen(r);
    r.set_selected("agent-1");
    // This read is part of the setup as well as a check. It makes agent-0 recent, and agent-1 is
    // protected by being selected, so the next in line to be cut is agent-2.
    EXPECT_EQ(r.tail_bytes("agent-0").size(), AGENT_BUFFER_MAX_BYTES);  // touches agent-0
    tick();
    r.append("new", "z");
    EXPECT_EQ(r.agent_bytes("agent-0"), AGENT_BUFFER_MAX_BYTES);
    EXPECT_EQ(r.agent_bytes("agent-1"), AGENT_BUFFER_MAX_BYTES);
    EXPECT_LE(r.agent_bytes("agent-2"), EVICTED_BUFFER_MAX_BYTES);
}

TEST(Registry, TheTotalLimitCountsTheRoomBuffersTake) {
    AgentRegistry r;
    // Full buffers that took one more flush keep room above their content for the next.
    constexpr int kBuffers = 15;
    for (int i = 0; i < kBuffers; ++i) {
        const std::string id = "agent-" + std::to_string(i);
        r.append(id, lines_of_100(AGENT_BUFFER_MAX_BYTES));
        // The first append fills the buffer to its limit; this one needs extra room before
        // trimming, and that room stays allocated. Fifteen buffers stay under the total by content
        // alone, so a cut can only come from counting their capacity.
        r.append(id, lines_of_100(80000));
        tick();
    }
    ASSERT_LT(r.total_bytes(), REGISTRY_MAX_TOTAL_BYTES) << "the bytes alone stay under the limit";
    EXPECT_LE(r.held_bytes(), REGISTRY_MAX_TOTAL_BYTES);
    EXPECT_LE(r.agent_bytes("agent-0"), EVICTED_BUFFER_MAX_BYTES) << "the least recently touched went first";
    EXPECT_GT(r.agent_bytes("agent-" + std::to_string(kBuffers - 1)), AGENT_BUFFER_MAX_BYTES - 1000);
}

TEST(Registry, AnEvictedBufferStaysSmallInMemoryAsItsOutputGoesOn) {
    AgentRegistry r;
    fill_sixteen(r);
    r.append("new", "z");
    ASSERT_EQ(r.max_bytes_of("agent-0"), EVICTED_BUFFER_MAX_BYTES);
    std::mt19937 rng(11);
    for (int i = 0; i < 200; ++i) r.append("agent-0", lines_of_100(1 + rng() % (16383 + 65536)));
    EXPECT_LE(r.agent_bytes("agent-0"), EVICTED_BUFFER_MAX_BYTES);
    // Takes the content of the other buffers away from all held memory, which leaves the memory of
    // agent-0. Any spare room in the others counts against it too, so the bound is strict.
    EXPECT_LE(r.held_bytes() - (r.total_bytes() - r.agent_bytes("agent-0")),
              EVICTED_BUFFER_MAX_BYTES + AGENT_BUFFER_APPEND_SLACK);
}

TEST(Registry, AnEvictedBufferKeepsItsLowLimit) {
    AgentRegistry r;
    fill_sixteen(r);
    r.append("new", "z");
    r.append("agent-0", std::string(100000, 'y'));
    EXPECT_LE(r.agent_bytes("agent-0"), EVICTED_BUFFER_MAX_BYTES);
}

TEST(Registry, OnlySelectedBuffersAboveTheSmallLimitLeavesTheTotalHigh) {
    AgentRegistry r;
    r.set_selected("big");
    r.append("small", std::string(EVICTED_BUFFER_MAX_BYTES, 's'));  // exactly 8192: never a candidate
    // Each append is as large as the limit by itself, so it replaces what was there: twenty of
    // them leave one limit's worth of bytes.
    for (int i = 0; i < 20; ++i) r.append("big", std::string(AGENT_BUFFER_MAX_BYTES, 'b'));
    EXPECT_EQ(r.agent_bytes("small"), EVICTED_BUFFER_MAX_BYTES);
    EXPECT_EQ(r.agent_bytes("big"), AGENT_BUFFER_MAX_BYTES);
    EXPECT_EQ(r.total_bytes(), AGENT_BUFFER_MAX_BYTES + EVICTED_BUFFER_MAX_BYTES);
}

TEST(Registry, UnknownTailIsEmptyAndCreatesNothing) {
    AgentRegistry r;
    EXPECT_EQ(r.tail("nobody"), "");
    EXPECT_EQ(r.agent_count(), 0u);
}

TEST(Registry, SelectionReplacesAndReturnsTheFormerValue) {
    AgentRegistry r;
    EXPECT_EQ(r.set_selected("a"), std::nullopt);
    EXPECT_TRUE(r.is_selected("a"));
    EXPECT_EQ(r.set_selected(std::nullopt), std::optional<std::string>("a"));
    EXPECT_FALSE(r.is_selected("a"));
}

class AgentOutputCommands : public ::testing::Test {
protected:
    // The folder is declared before the core because the core's session manager is built from its
    // path; destruction runs the other way round. The destructor body shuts the runtime down
    // before either member goes.
    test::TempDir dir;
    Core core{SessionManager{dir.path()}, 2};
    ~AgentOutputCommands() override { core.runtime.shutdown(); }
    CommandResult run(Task<CommandResult> t) { return test::await(core.runtime, std::move(t)); }
};

TEST_F(AgentOutputCommands, TailStatsAndSelection) {
    ASSERT_TRUE(core.ctx.registry);
    core.ctx.registry->append("a1", "hello \xFF world");
    core.ctx.registry->append("a2", "xy");
    auto tail = run(commands::get_agent_tail(core.ctx, command_args("get_agent_tail", Json{{"agentId", "a1"}})));
    ASSERT_TRUE(tail.ok());
    EXPECT_EQ(*tail, Json("hello \xEF\xBF\xBD world"));
    EXPECT_EQ(*run(commands::get_agent_tail(core.ctx, command_args("get_agent_tail", Json{{"agentId", "zz"}}))),
              Json(""));

    auto stats = run(
        commands::get_agent_buffer_stats(core.ctx, command_args("get_agent_buffer_stats", Json{{"agentId", "a2"}})));
    ASSERT_TRUE(stats.ok());
    // Sizes count raw bytes, not decoded text: 13 for a1 and 2 for a2 make 15, although the tail
    // shows the bad byte as the three-byte U+FFFD. The earlier read of zz added no agent.
    EXPECT_EQ(stats->dump(), R"({"agent_bytes":2,"total_bytes":15,"agent_count":2})");

    EXPECT_EQ(*run(commands::set_selected_agent(core.ctx, command_args("set_selected_agent", Json{{"agentId", "a2"}}))),
              Json(nullptr));
    EXPECT_TRUE(core.ctx.registry->is_selected("a2"));
    EXPECT_TRUE(
        run(commands::set_selected_agent(core.ctx, command_args("set_selected_agent", Json{{"agentId", nullptr}})))
            .ok());
    EXPECT_EQ(core.ctx.registry->selected(), std::nullopt);
    // Selects an agent again so that the next call has something to clear; a missing agentId must
    // act like an explicit null.
    core.ctx.registry->set_selected("a1");
    EXPECT_TRUE(run(commands::set_selected_agent(core.ctx, command_args("set_selected_agent", Json::object()))).ok());
    EXPECT_EQ(core.ctx.registry->selected(), std::nullopt);

    auto bad = run(commands::get_agent_tail(core.ctx, command_args("get_agent_tail", Json::object())));
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), "command get_agent_tail missing required key agentId");
}

}  // namespace
}  // namespace vorn
