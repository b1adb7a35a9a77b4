// The window's decisions that need no window system.
#include <gtest/gtest.h>

#include "host/window_rules.hpp"

namespace vorn::window_rules {
namespace {

TEST(WindowNavigation, OwnPagesLoadWebPagesGoOutsideTheRestIsRefused) {
    EXPECT_EQ(classify_navigation("vorn://localhost/index.html"), Navigation::Allow);
    EXPECT_EQ(classify_navigation("vorn://localhost/settings"), Navigation::Allow);
    EXPECT_EQ(classify_navigation("https://example.com/"), Navigation::OpenOutside);
    // A loopback address gets no special treatment: plain http on this machine still opens
    // outside, as only the vorn scheme with host localhost loads in the window.
    EXPECT_EQ(classify_navigation("http://127.0.0.1:5173/"), Navigation::OpenOutside);
    // The first two are near misses: a right scheme with a wrong host, and a host that merely
    // begins with localhost. An empty address is refused too.
    for (const char* refused : {"vorn://evil/index.html", "vorn://localhost.evil/", "file:///etc/passwd", "about:blank",
                                "data:text/html,x", "javascript:alert(1)", ""}) {
        EXPECT_EQ(classify_navigation(refused), Navigation::Refuse) << refused;
    }
    EXPECT_FALSE(is_own_page("vorn://localhostx/"));
}

TEST(WindowEdges, PressesNearTheBorderResize) {
    struct Case {
        double x, y;
        unsigned edge;
    };
    // Each band is exactly 5 wide: on the left x = 4 is in and 5 is out; on the right 1195 (1200 -
    // 5) is in and 1194 is out. Corners combine two flags, and points outside the window give 0.
    const Case cases[] = {
        {600, 400, 0},
        {0, 400, Left},
        {4, 400, Left},
        {5, 400, 0},
        {1199, 400, Right},
        {1195, 400, Right},
        {1194, 400, 0},
        {600, 0, Top},
        {600, 799, Bottom},
        {0, 0, Top | Left},
        {1199, 0, Top | Right},
        {0, 799, Bottom | Left},
        {1199, 799, Bottom | Right},
        {-1, 400, 0},
        {1200, 400, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(edge_at(c.x, c.y, 1200, 800, 5), c.edge) << c.x << "," << c.y;
}

TEST(WindowClose, HeldBackOnlyForAReadyPage) {
    CloseGate gate;
    EXPECT_TRUE(gate.request(0)) << "a page that never said ready cannot answer";
    gate.page_ready(true);
    // False holds the close back so that the page can answer first.
    EXPECT_FALSE(gate.request(10'000'000));
    EXPECT_TRUE(gate.request(10'000'000 + CloseGate::kRepeatWindowMicros - 1)) << "a repeated request closes";
}

TEST(WindowClose, ARequestAfterTheGracePeriodAsksAgain) {
    CloseGate gate;
    gate.page_ready(true);
    EXPECT_FALSE(gate.request(1'000'000));
    // The window excludes its end: a gap of exactly kRepeatWindowMicros is no longer a repeat,
    // while one microsecond less still closes.
    EXPECT_FALSE(gate.request(1'000'000 + CloseGate::kRepeatWindowMicros));
    // A reload makes the page unready again.
    gate.page_ready(false);
    EXPECT_TRUE(gate.request(1'000'000 + CloseGate::kRepeatWindowMicros + 1));
}

}  // namespace
}  // namespace vorn::window_rules
