/*
 * Checks how a log filter is parsed from a comma-separated spec and how it decides whether a
 * target may log at a level. A directive is either a bare level, which applies to every target, or
 * a prefix with a level.
 */
#include <gtest/gtest.h>

#include "base/log.hpp"

namespace vorn::log {
namespace {

TEST(LogFilter, LongestMatchingPrefixDecides) {
    struct Case {
        const char* spec;
        const char* target;
        Level level;
        bool enabled;
    };
    // Prefixes are compared as plain text, so "vorn" also covers "vorn_lib::agent". The longest
    // match wins even when it is stricter: "vorn_lib::agent=off" silences errors that "vorn=debug"
    // would let through. A directive with an unknown level is dropped without spoiling its
    // neighbours.
    const Case cases[] = {
        {"vorn=info", "vorn_lib::agent::pty", Level::Info, true},
        {"vorn=info", "vorn_lib::agent::pty", Level::Debug, false},
        {"vorn=info", "hyper::client", Level::Error, false},  // no match: off
        {"vorn=info", "vorn_lib", Level::Warn, true},
        {"warn", "anything", Level::Warn, true},
        {"warn", "anything", Level::Info, false},
        {"info,vorn_lib::agent=trace", "vorn_lib::agent::pty", Level::Trace, true},
        {"info,vorn_lib::agent=trace", "vorn_lib::git_ops", Level::Debug, false},
        {"vorn=debug,vorn_lib::agent=off", "vorn_lib::agent::pty", Level::Error, false},
        {"vorn=debug,vorn_lib::agent=off", "vorn_lib::tray", Level::Debug, true},
        {"VORN=INFO", "VORN", Level::Info, true},  // level names are case-insensitive
        {"vorn=bogus,vorn_lib=error", "vorn_lib::x", Level::Error, true},
        {"vorn=bogus,vorn_lib=error", "vorn_lib::x", Level::Warn, false},
        {"", "vorn_lib", Level::Error, false},
        {" vorn = info , ", "vorn_lib", Level::Info, true},
    };
    for (const auto& c : cases) {
        const Filter f = Filter::parse(c.spec);
        EXPECT_EQ(f.enabled(c.target, c.level), c.enabled) << c.spec << " / " << c.target;
    }
}

// The maximum is taken over all directives, whatever their targets, so "error,vorn_lib::x=trace"
// gives Trace. With no directives it is Off.
TEST(LogFilter, MaxLevelIsTheMostDetailedDirective) {
    EXPECT_EQ(Filter::parse("vorn=info").max_level(), Level::Info);
    EXPECT_EQ(Filter::parse("error,vorn_lib::x=trace").max_level(), Level::Trace);
    EXPECT_EQ(Filter::parse("").max_level(), Level::Off);
}

}  // namespace
}  // namespace vorn::log
