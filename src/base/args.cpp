/*
 * Builds the error texts for argument reading and does the key lookups behind the templates in
 * Args. The texts name the command and key, and for a bad value also what was found and what was
 * expected.
 */
#include "base/args.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.hpp"

namespace vorn {
namespace args_detail {

std::string describe(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
        case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
        // Kept apart from the signed case because values above the int64 maximum would come out
        // negative there.
        case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
        // dump keeps the fraction of a whole number, so 1.0 is shown as `1.0` and cannot be
        // mistaken for an integer.
        case Json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
        // Quoted as text; bytes that are not UTF-8 (possible from callers inside the program)
        // must not turn an argument error into an exception.
        case Json::value_t::string:
            return fmt::format("string {}", clip_text(v.dump(-1, ' ', false, Json::error_handler_t::replace)));
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        default: return "value";
    }
}

std::string invalid_type(const Json& v, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe(v), expected);
}

std::string invalid_value(const Json& v, std::string_view expected) {
    return fmt::format("invalid value: {}, expected {}", describe(v), expected);
}

}  // namespace args_detail

// Without a key list every key counts as declared.
bool Args::declared(std::string_view key) const {
    return !checked_ || std::find(keys_.begin(), keys_.end(), key) != keys_.end();
}

std::string Args::undeclared(std::string_view key) const {
    return fmt::format("command {} reads key {}, which its entry in the command table does not declare", command_, key);
}

const Json* Args::find(std::string_view key) const {
    // Arguments that are not an object hold no keys, so get reports the key missing and opt gives
    // nothing.
    if (!object_.is_object()) return nullptr;
    auto it = object_.find(key);
    return it == object_.end() ? nullptr : &*it;
}

std::string Args::missing(std::string_view key) const {
    return fmt::format("command {} missing required key {}", command_, key);
}

std::string Args::invalid(std::string_view key, const std::string& why) const {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, why);
}

}  // namespace vorn
