#pragma once
// Levelled log records with a target per module, filtered by RUST_LOG-style directives:
// the longest matching target prefix decides, a bare level applies to every target, and
// a target that matches nothing is off.
#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::log {

enum class Level : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

struct Directive {
    std::string target;  // empty: every target
    Level level;
};

class Filter {
public:
    static Filter parse(std::string_view spec);
    Level level_for(std::string_view target) const;
    bool enabled(std::string_view target, Level level) const {
        return level != Level::Off && level <= max_ && level <= level_for(target);
    }
    Level max_level() const { return max_; }
    const std::vector<Directive>& directives() const { return directives_; }

private:
    std::vector<Directive> directives_;
    Level max_ = Level::Off;
};

enum class ColorMode { Auto, Always, Never };

// Installs the process-wide logger; a second call is fatal.
void init(std::optional<std::string_view> filter_spec, ColorMode color);
// From RUST_LOG (default "vorn=info") and RUST_LOG_STYLE.
void init_from_env();

bool enabled(std::string_view target, Level level);
void write(std::string_view target, Level level, std::string_view message);

template <class... Args>
void record(std::string_view target, Level level, fmt::format_string<Args...> f, Args&&... args) {
    if (!enabled(target, level)) return;
    write(target, level, fmt::format(f, std::forward<Args>(args)...));
}

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    record(target, Level::Error, f, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    record(target, Level::Warn, f, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    record(target, Level::Info, f, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    record(target, Level::Debug, f, std::forward<Args>(args)...);
}
template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    record(target, Level::Trace, f, std::forward<Args>(args)...);
}

}  // namespace vorn::log
