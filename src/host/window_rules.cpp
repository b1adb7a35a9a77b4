/*
 * Answers from plain values alone, except for the close gate, which remembers when it last held a
 * request back.
 */
#include "host/window_rules.hpp"

namespace vorn::window_rules {

bool is_own_page(std::string_view uri) { return uri.starts_with("vorn://localhost/"); }

Navigation classify_navigation(std::string_view uri) {
    if (is_own_page(uri)) return Navigation::Allow;
    if (uri.starts_with("https://") || uri.starts_with("http://")) return Navigation::OpenOutside;
    return Navigation::Refuse;
}

unsigned edge_at(double x, double y, int width, int height, int border) {
    unsigned e = 0;
    if (x < 0 || y < 0 || x >= width || y >= height) return 0;
    if (x < border) e |= Left;
    // Separate tests let a corner set two bits: with border 5, (2, 3) gives Left | Top.
    if (x >= width - border) e |= Right;
    if (y < border) e |= Top;
    if (y >= height - border) e |= Bottom;
    return e;
}

bool CloseGate::request(std::int64_t now) {
    if (!ready_) return true;
    if (held_ && now - held_at_ < kRepeatWindowMicros) return true;
    held_ = true;
    held_at_ = now;
    return false;
}

}  // namespace vorn::window_rules
