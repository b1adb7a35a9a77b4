#pragma once
// Decisions of the desktop window that need no window system.
#include <cstdint>
#include <string_view>

namespace vorn::window_rules {

// The page of our own, the only one allowed to talk to the bridge.
bool is_own_page(std::string_view uri);

enum class Navigation { Allow, OpenOutside, Refuse };
// Where a navigation of the web view may go: our own pages load, http(s) pages go to the
// desktop's browser, everything else is refused.
Navigation classify_navigation(std::string_view uri);

// Which window edge (or corner) a press at (x, y) in a window of that size grabs, as the
// bits of Edge; 0 when it is not within `border` pixels of an edge.
enum Edge : unsigned { Left = 1, Right = 2, Top = 4, Bottom = 8 };
unsigned edge_at(double x, double y, int width, int height, int border);

// A close request is held back and becomes a question to the page; it closes at once when
// the page never said it is ready (nobody would answer) or when it repeats a held-back
// request within the grace period (the page did not answer).
class CloseGate {
public:
    static constexpr std::int64_t kRepeatWindowMicros = 3'000'000;
    void page_ready(bool ready) { ready_ = ready; }
    bool is_page_ready() const { return ready_; }
    // true: close now; false: ask the page. `now_micros` is a monotonic clock.
    bool request(std::int64_t now_micros);

private:
    bool ready_ = false;
    bool held_ = false;
    std::int64_t held_at_ = 0;
};

}  // namespace vorn::window_rules
