/*
 * Filters log records by target and level and writes them to stderr through spdlog. init() parses
 * the directives, builds the logger and publishes both behind one atomic pointer; enabled() and
 * write() read that pointer without a lock. Until it is set, nothing is enabled and writes are
 * dropped. The filter is applied by enabled(), not by write(), so callers ask first, as record()
 * does.
 */
#include "base/log.hpp"

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "base/fatal.hpp"
#include "base/text.hpp"

namespace vorn::log {
namespace {

// Ignores case. Nothing means the word is no level, which Filter::parse() takes as a target name
// when it stands alone.
std::optional<Level> parse_level(std::string_view s) {
    std::string l;
    for (char c : s) l += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (l == "off") return Level::Off;
    if (l == "error") return Level::Error;
    if (l == "warn") return Level::Warn;
    if (l == "info") return Level::Info;
    if (l == "debug") return Level::Debug;
    if (l == "trace") return Level::Trace;
    return std::nullopt;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

struct Installed {
    Filter filter;
    std::shared_ptr<spdlog::logger> logger;
};

// Set once and never replaced or freed, so a reader may keep using the loaded pointer.
std::atomic<Installed*> g_installed{nullptr};

spdlog::level::level_enum to_spd(Level l) {
    switch (l) {
        case Level::Error: return spdlog::level::err;
        case Level::Warn: return spdlog::level::warn;
        case Level::Info: return spdlog::level::info;
        case Level::Debug: return spdlog::level::debug;
        case Level::Trace: return spdlog::level::trace;
        case Level::Off: break;
    }
    return spdlog::level::off;
}

}  // namespace

// Given "info,vorn::a=debug,b=loud", this keeps Info for every target and Debug for vorn::a, drops
// the last entry because "loud" is no level, and sets max_ to Debug.
Filter Filter::parse(std::string_view spec) {
    Filter f;
    while (!spec.empty()) {
        const auto comma = spec.find(',');
        std::string_view entry = trim(spec.substr(0, comma));
        spec = comma == std::string_view::npos ? std::string_view{} : spec.substr(comma + 1);
        if (entry.empty()) continue;
        const auto eq = entry.find('=');
        if (eq == std::string_view::npos) {
            // A bare word is a level for every target, or else a target enabled at every level.
            if (auto lvl = parse_level(entry)) {
                f.directives_.push_back({"", *lvl});
            } else {
                f.directives_.push_back({std::string(entry), Level::Trace});
            }
            continue;
        }
        auto lvl = parse_level(trim(entry.substr(eq + 1)));
        if (!lvl) continue;  // malformed directive: ignored
        f.directives_.push_back({std::string(trim(entry.substr(0, eq))), *lvl});
    }
    // The most verbose level of any directive lets enabled() turn down a record before it compares
    // targets.
    for (const auto& d : f.directives_) f.max_ = std::max(f.max_, d.level);
    return f;
}

Level Filter::level_for(std::string_view target) const {
    const Directive* best = nullptr;
    for (const auto& d : directives_) {
        // A plain prefix test with no regard for "::", so "vorn" also covers "vorn_lib". The empty
        // target matches everything but loses to any longer match.
        if (target.substr(0, d.target.size()) != d.target) continue;
        // Later directives for the same target win, as with env filters.
        if (!best || d.target.size() >= best->target.size()) best = &d;
    }
    return best ? best->level : Level::Off;
}

void init(std::optional<std::string_view> filter_spec, ColorMode color) {
    auto* inst = new Installed;
    inst->filter = Filter::parse(filter_spec.value_or("vorn=info"));
    const auto mode = color == ColorMode::Always  ? spdlog::color_mode::always
                      : color == ColorMode::Never ? spdlog::color_mode::never
                                                  : spdlog::color_mode::automatic;
    auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(mode);
    inst->logger = std::make_shared<spdlog::logger>("vorn", sink);
    inst->logger->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%-5l%$ %v", spdlog::pattern_time_type::utc);
    // spdlog has a single threshold for all targets, so it gets the most verbose one; a stricter
    // level would swallow records that a directive allows.
    inst->logger->set_level(to_spd(inst->filter.max_level()));
    // Every record is flushed at once, since a fatal error ends the process without flushing
    // buffers.
    inst->logger->flush_on(spdlog::level::trace);
    Installed* expected = nullptr;
    // Only the first caller swaps the null pointer. A later one frees its own copy, and the fatal
    // message goes through the logger already installed.
    if (!g_installed.compare_exchange_strong(expected, inst)) {
        delete inst;
        fatal("attempted to set a logger after the logging system was already initialized");
    }
}

void init_from_env() {
    const char* spec = std::getenv("RUST_LOG");
    const char* style = std::getenv("RUST_LOG_STYLE");
    ColorMode mode = ColorMode::Auto;
    if (style && std::string_view(style) == "always") mode = ColorMode::Always;
    if (style && std::string_view(style) == "never") mode = ColorMode::Never;
    // Unset and empty differ: without RUST_LOG the default applies, while an empty one yields no
    // directives and turns everything off.
    init(spec ? std::optional<std::string_view>(spec) : std::nullopt, mode);
}

bool enabled(std::string_view target, Level level) {
    // Pairs with the exchange in init(), so a thread that sees the pointer also sees the finished
    // filter and logger.
    const Installed* inst = g_installed.load(std::memory_order_acquire);
    return inst && inst->filter.enabled(target, level);
}

void write(std::string_view target, Level level, std::string_view message) {
    const Installed* inst = g_installed.load(std::memory_order_acquire);
    if (!inst) return;
    // One record stays readable however long the values it quotes.
    constexpr std::size_t kMaxRecordBytes = 4096;
    if (message.size() > kMaxRecordBytes) {
        inst->logger->log(to_spd(level), "{}: {}", target, clip_text(message, kMaxRecordBytes));
        return;
    }
    // The message is passed as an argument, so braces in it are not read as format fields.
    inst->logger->log(to_spd(level), "{}: {}", target, message);
}

}  // namespace vorn::log
