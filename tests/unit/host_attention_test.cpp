// The tray tooltip, the remembered counts and the attention commands, through a recording
// host in place of the window.
#include <gtest/gtest.h>

#include "app/dispatcher.hpp"
#include "commands/attention.hpp"
#include "support/core_fixture.hpp"
#include "commands/tray.hpp"

namespace vorn {
namespace {

// Checks how agent counts turn into tooltip text and a badge, first through the pure functions and
// then through the commands that drive them. The fixture puts a RecordingHost into the core
// context, so whatever a command sends to the window ends up in a vector or counter that the test
// reads back. The total and ready counts are remembered between calls, which is why the fixture
// sets both to zero before a test starts. The remaining tests separate failures of the window,
// which the caller does not see, from bad arguments, which it does.
struct ToolCase {
    std::uint32_t total, ready;
    const char* text;
};

TEST(TrayTooltip, FollowsTheCountsInOrder) {
    // The ready part shows when ready lies strictly between 0 and total: {3, 1} gives "1 ready",
    // while {1, 1}, {3, 3} and {3, 5} leave it out. A total of 0 reads as idle even with a ready
    // count of 4.
    const ToolCase cases[] = {
        {0, 0, "Vorn (idle)"},
        {0, 4, "Vorn (idle)"},
        {1, 0, "Vorn (1 agent \u2014 all working)"},
        {2, 0, "Vorn (2 agents \u2014 all working)"},
        {3, 1, "Vorn (3 agents, 1 ready)"},
        {1, 1, "Vorn (1 agent)"},
        {3, 3, "Vorn (3 agents)"},
        {3, 5, "Vorn (3 agents)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tray_tooltip_text(c.total, c.ready), c.text) << c.total << "/" << c.ready;
    }
}

TEST(OverlayBadge, DigitsUpToNineThenNinePlus) {
    EXPECT_EQ(overlay_badge(0), Badge{});
    for (std::uint32_t n = 1; n <= 9; ++n) EXPECT_EQ(overlay_badge(n), (Badge{Badge::Kind::Digit, n}));
    EXPECT_EQ(overlay_badge(10).kind, Badge::Kind::NinePlus);
    EXPECT_EQ(overlay_badge(250).kind, Badge::Kind::NinePlus);
    EXPECT_EQ(launcher_count(overlay_badge(0)), 0u);
    EXPECT_EQ(launcher_count(overlay_badge(9)), 9u);
    // Counts above nine share one launcher number, and it has to exceed 9 so that it cannot be
    // taken for a digit badge.
    EXPECT_EQ(launcher_count(overlay_badge(10)), launcher_count(overlay_badge(250)));
    EXPECT_GT(launcher_count(overlay_badge(250)), 9u);
}

class RecordingHost final : public HostServices {
public:
    void exit_app(int code) override { exits.push_back(code); }
    void apply_tray_tooltip(std::string text) override { tooltips.push_back(std::move(text)); }
    WindowCallResult set_badge_count(std::uint32_t count) override {
        badges.push_back(count);
        // Recorded before the prepared result is returned, so a call that is made to fail still
        // shows up in badges.
        return badge_result;
    }
    WindowCallResult request_user_attention() override {
        ++flashes;
        return {WindowCall::Done, {}};
    }

    std::vector<int> exits;
    std::vector<std::string> tooltips;
    std::vector<std::uint32_t> badges;
    // A test overwrites this to make the window call fail.
    WindowCallResult badge_result{WindowCall::Done, {}};
    int flashes = 0;
};

class AttentionTest : public ::testing::Test {
protected:
    void SetUp() override {
        f.core().ctx.host = &host;
        // The counts live for the whole process; start each test from (0, 0).
        update_tray_agent_count(f.core().ctx, 0);
        update_tray_ready_count(f.core().ctx, 0);
        // The two resets above may have sent tooltips of their own; dropping them leaves the texts
        // the test itself causes.
        host.tooltips.clear();
    }
    // Members are destroyed in reverse order, so host goes before f. Clearing the pointer here
    // keeps the core from holding a dead host while it shuts down.
    void TearDown() override { f.core().ctx.host = nullptr; }

    test::CoreFixture f;
    RecordingHost host;
};

TEST_F(AttentionTest, SpawnAfterAttentionStateKeepsTheReadyCount) {
    auto r = set_attention_state(f.core().ctx, command_args("set_attention_state", Json{{"total", 4}, {"ready", 2}}));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(r->is_null());
    ASSERT_FALSE(host.tooltips.empty());
    EXPECT_EQ(host.tooltips.back(), "Vorn (4 agents, 2 ready)");

    // Passes a new total alone; the 2 ready agents must come from the remembered counts, not fall
    // back to 0.
    update_tray_agent_count(f.core().ctx, 5);
    EXPECT_EQ(host.tooltips.back(), "Vorn (5 agents, 2 ready)");
    EXPECT_EQ(tray_counts().total, 5u);
    EXPECT_EQ(tray_counts().ready, 2u);
}

TEST_F(AttentionTest, BadgeCountsSentToTheHost) {
    // The counts 0 and 9 arrive unchanged, while 10 and 250 both arrive as 10, the number that
    // stands for nine-plus.
    for (std::uint32_t ready : {0u, 9u, 10u, 250u}) {
        ASSERT_TRUE(set_attention_state(f.core().ctx,
                                        command_args("set_attention_state", Json{{"total", 300}, {"ready", ready}}))
                        .ok());
    }
    ASSERT_EQ(host.badges.size(), 4u);
    EXPECT_EQ(host.badges[0], 0u);
    EXPECT_EQ(host.badges[1], 9u);
    EXPECT_EQ(host.badges[2], 10u);
    EXPECT_EQ(host.badges[3], 10u);
}

TEST_F(AttentionTest, WindowFailuresAreNotTheCallersErrors) {
    // Three ways to have no working window, namely a failed call, no window and no host at all.
    // The command succeeds in all three, since its arguments were good.
    host.badge_result = {HostServices::WindowCall::Failed, "no session bus"};
    EXPECT_TRUE(
        set_attention_state(f.core().ctx, command_args("set_attention_state", Json{{"total", 1}, {"ready", 1}})).ok());
    host.badge_result = {HostServices::WindowCall::NoWindow, {}};
    EXPECT_TRUE(
        set_attention_state(f.core().ctx, command_args("set_attention_state", Json{{"total", 1}, {"ready", 1}})).ok());
    f.core().ctx.host = nullptr;
    EXPECT_TRUE(
        set_attention_state(f.core().ctx, command_args("set_attention_state", Json{{"total", 1}, {"ready", 1}})).ok());
    EXPECT_TRUE(flash_window(f.core().ctx, command_args("flash_window", Json::object())).ok());
}

TEST_F(AttentionTest, ArgumentErrorsReachTheCaller) {
    // An empty object, a missing ready, a negative total and a number given as a string. The error
    // has to name the command so the caller can tell which call was wrong.
    const Json bad[] = {Json::object(), Json{{"total", 1}}, Json{{"total", -1}, {"ready", 0}},
                        Json{{"total", "3"}, {"ready", 0}}};
    for (const auto& args : bad) {
        auto r = set_attention_state(f.core().ctx, command_args("set_attention_state", args));
        ASSERT_FALSE(r.ok()) << args.dump();
        EXPECT_NE(r.error().find("set_attention_state"), std::string::npos) << r.error();
    }
    // Arguments are checked before anything goes out, so a rejected call leaves the badge alone.
    EXPECT_TRUE(host.badges.empty());
}

TEST_F(AttentionTest, FlashAsksTheHost) {
    ASSERT_TRUE(flash_window(f.core().ctx, command_args("flash_window", Json::object())).ok());
    EXPECT_EQ(host.flashes, 1);
}

}  // namespace
}  // namespace vorn
