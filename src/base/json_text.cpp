#include "base/json_text.hpp"

#include <fmt/format.h>

#include <set>
#include <vector>

namespace vorn {

namespace {

class PositionedSax {
public:
    PositionedSax(const TextPos& cur, const RepeatRule& refuse_repeat) : cur_(cur), refuse_repeat_(refuse_repeat) {}
    PositionedJson out;
    std::optional<std::string> error;

    bool null() { return put(Json(nullptr), false); }
    bool boolean(bool b) { return put(Json(b), false); }
    bool number_integer(Json::number_integer_t v) { return put(Json(v), true); }
    bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v), true); }
    bool number_float(Json::number_float_t v, const std::string&) { return put(Json(v), true); }
    bool string(std::string& s) { return put(Json(std::move(s)), false); }
    bool binary(Json::binary_t&) { return put(Json(nullptr), false); }
    bool start_object(std::size_t) { return open(Json::object()); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool key(std::string& k) {
        auto& f = stack_.back();
        if (refuse_repeat_ && refuse_repeat_(f.path, k) && !f.seen.insert(k).second) {
            error = fmt::format("duplicate field `{}` at line {} column {}", k, cur_.line, cur_.column);
            return false;
        }
        f.key = k;
        return true;
    }
    bool end_object() { return close(PositionedJson::Kind::Object); }
    bool end_array() { return close(PositionedJson::Kind::Array); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        if (error) return false;
        std::string what = ex.what();
        // Keep the parser's reason, not its own position prefix.
        if (auto p = what.find(": "); p != std::string::npos) what = what.substr(p + 2);
        error = fmt::format("{} at line {} column {}", what, cur_.line, cur_.column);
        return false;
    }

private:
    struct Frame {
        Json* value;
        std::string path;
        std::string key;
        std::set<std::string, std::less<>> seen;
    };

    std::pair<Json*, std::string> place(Json v) {
        if (stack_.empty()) {
            out.value = std::move(v);
            return {&out.value, ""};
        }
        auto& f = stack_.back();
        if (f.value->is_array()) {
            std::string path = f.path + "/" + std::to_string(f.value->size());
            f.value->push_back(std::move(v));
            return {&f.value->back(), std::move(path)};
        }
        Json& slot = (*f.value)[f.key];
        slot = std::move(v);
        return {&slot, f.path + "/" + f.key};
    }
    bool put(Json v, bool number) {
        auto [slot, path] = place(std::move(v));
        (void)slot;
        // A number is only known to end once the character after it was read.
        out.ends[path] = number ? PositionedJson::End{cur_.prev_line, cur_.prev_column}
                                : PositionedJson::End{cur_.line, cur_.column};
        return true;
    }
    bool open(Json v) {
        if (stack_.size() >= kMaxPositionedDepth) {
            error = fmt::format("nested deeper than {} levels at line {} column {}", kMaxPositionedDepth, cur_.line,
                                cur_.column);
            return false;
        }
        auto [slot, path] = place(std::move(v));
        stack_.push_back({slot, std::move(path), {}, {}});
        return true;
    }
    bool close(PositionedJson::Kind kind) {
        out.ends[stack_.back().path] = {cur_.line, cur_.column, kind};
        stack_.pop_back();
        return true;
    }

    const TextPos& cur_;
    const RepeatRule& refuse_repeat_;
    std::vector<Frame> stack_;
};

}  // namespace

Result<PositionedJson, std::string> read_positioned_json(std::string_view text, const RepeatRule& refuse_repeat) {
    TextPos cur;
    PositionedSax sax(cur, refuse_repeat);
    CountingIter first(text.data(), &cur), last(text.data() + text.size(), nullptr);
    const bool ok = Json::sax_parse(first, last, &sax, nlohmann::detail::input_format_t::json, true, false);
    if (!ok || sax.error) return err_text(sax.error.value_or("invalid JSON"));
    sax.out.text_end = {cur.line, cur.column};
    return std::move(sax.out);
}

}  // namespace vorn
